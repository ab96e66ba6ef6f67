/*
 * The host's register accesses (the calls: vyr/mmio.h) reach the models of the peripherals.
 */
#pragma once

#include <stdint.h>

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
