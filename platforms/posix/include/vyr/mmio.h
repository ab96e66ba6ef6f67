/*
 * Memory-mapped peripheral registers, by their address on the processor's bus.
 *
 * Drivers that reach a peripheral directly (the CAN controller and its message RAM) read and
 * write 32-bit words by address, as on the chip. On the host every address must belong to a
 * modelled peripheral; any other access aborts with a message naming the address (on the chip it
 * would read garbage or fault).
 */
#pragma once

#include <stdint.h>

uint32_t vyr_getreg32(uint32_t addr);
void vyr_putreg32(uint32_t addr, uint32_t value);

/* register = (register & ~clear) | set (two accesses, as on the chip: not atomic). */
static inline void vyr_modifyreg32(uint32_t addr, uint32_t clear, uint32_t set)
{
	vyr_putreg32(addr, (vyr_getreg32(addr) & ~clear) | set);
}

/*
 * Host models only: a region of addresses a model answers. read and write get the offset from
 * base (a multiple of 4). The region is used by reference and must stay alive.
 */
struct vyr_mmio_region {
	const char *name;
	uint32_t base;
	uint32_t size;
	uint32_t (*read)(void *ctx, uint32_t offset);
	void (*write)(void *ctx, uint32_t offset, uint32_t value);
	void *ctx;
};

/* 0, -EEXIST when it overlaps a mapped region, -ENOSPC when the table is full. */
int vyr_mmio_map(const struct vyr_mmio_region *region);
void vyr_mmio_unmap(const struct vyr_mmio_region *region);
