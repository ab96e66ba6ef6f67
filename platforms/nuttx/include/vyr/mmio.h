/*
 * Memory-mapped peripheral registers, by their address on the processor's bus: on the board a
 * 32-bit volatile access at that address.
 */
#pragma once

#include <stdint.h>

static inline uint32_t vyr_getreg32(uint32_t addr)
{
	return *(volatile uint32_t *)(uintptr_t)addr;
}

static inline void vyr_putreg32(uint32_t addr, uint32_t value)
{
	*(volatile uint32_t *)(uintptr_t)addr = value;
}

/* register = (register & ~clear) | set (two accesses: not atomic). */
static inline void vyr_modifyreg32(uint32_t addr, uint32_t clear, uint32_t set)
{
	vyr_putreg32(addr, (vyr_getreg32(addr) & ~clear) | set);
}
