/*
 * Host address decoder of the memory-mapped peripheral models.
 */
#include <vyr/mmio.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{
// Routes 32-bit register reads and writes to the peripheral model whose address range holds the
// address. Models add their region to a small table under one lock; each access finds its region
// there and, with the lock released, calls the model with its context and the offset from the
// region's base. An address in no region, or one not a multiple of four, aborts the process.
constexpr int kMaxRegions = 8;

pthread_mutex_t g_mmio_lock = PTHREAD_MUTEX_INITIALIZER;
const vyr_mmio_region *g_regions[kMaxRegions] {};

[[noreturn]] void mmio_fault(const char *what, uint32_t addr)
{
	fprintf(stderr, "bus mmio_fault: %s at 0x%08x (no modelled peripheral there)\n", what, static_cast<unsigned>(addr));
	abort();
}

// The region holding addr; the table only grows while models start, and a region stays valid
// while mapped, so it is used after the lock is released.
const vyr_mmio_region *find_region(uint32_t addr)
{
	pthread_mutex_lock(&g_mmio_lock);
	const vyr_mmio_region *found = nullptr;

	for (const vyr_mmio_region *r : g_regions) {
		// The first comparison keeps the unsigned subtraction from wrapping. With base 0x1000 and
		// size 0x100, 0x10ff matches and 0x1100 does not.
		if (r != nullptr && addr >= r->base && addr - r->base < r->size) {
			found = r;
			break;
		}
	}

	pthread_mutex_unlock(&g_mmio_lock);
	return found;
}
} // namespace

uint32_t vyr_getreg32(uint32_t addr)
{
	const vyr_mmio_region *r = find_region(addr);

	if (r == nullptr || (addr & 3u) != 0) {
		mmio_fault("read", addr);
	}

	return r->read(r->ctx, addr - r->base);
}

void vyr_putreg32(uint32_t addr, uint32_t value)
{
	const vyr_mmio_region *r = find_region(addr);

	if (r == nullptr || (addr & 3u) != 0) {
		mmio_fault("write", addr);
	}

	r->write(r->ctx, addr - r->base, value);
}

int vyr_mmio_map(const vyr_mmio_region *region)
{
	pthread_mutex_lock(&g_mmio_lock);
	int ret = -ENOSPC;

	for (const vyr_mmio_region *r : g_regions) {
		if (r == region) {
			pthread_mutex_unlock(&g_mmio_lock);
			return 0;
		}

		// Ranges exclude their end, so regions that merely touch are accepted.
		if (r != nullptr && region->base < r->base + r->size && r->base < region->base + region->size) {
			pthread_mutex_unlock(&g_mmio_lock);
			return -EEXIST;
		}
	}

	for (const vyr_mmio_region *&r : g_regions) {
		if (r == nullptr) {
			// Stores the pointer, not a copy.
			r = region;
			ret = 0;
			break;
		}
	}

	pthread_mutex_unlock(&g_mmio_lock);
	return ret;
}

void vyr_mmio_unmap(const vyr_mmio_region *region)
{
	pthread_mutex_lock(&g_mmio_lock);

	for (const vyr_mmio_region *&r : g_regions) {
		if (r == region) {
			r = nullptr;
		}
	}

	pthread_mutex_unlock(&g_mmio_lock);
}
