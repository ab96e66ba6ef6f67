/*
 * DMA-capable memory pool: a static block handed out in granules, so that drivers and the file
 * system get buffers the DMA controllers can reach.
 */
#include "board_common.h"
#include "board_config.h"

#include <lib/perf/perf_counter.h>
#include <vyr/sem.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>

namespace
{

// Hands out runs of 128-byte granules from one static array and keeps their state in a 64-bit map.
// board_dma_alloc_init() must run first: until it sets the ready flag, allocation returns null and
// freeing does nothing. Allocation and freeing change the map and the usage figures under one
// mutex. No size is stored with a block, so the caller must give board_dma_free() the size it
// asked for. The fat_dma functions forward to the same pool.
constexpr size_t kGranuleLog2 = 7;
constexpr size_t kGranuleSize = size_t{1} << kGranuleLog2;
constexpr size_t kAlignment = 64;
constexpr size_t kGranules = BOARD_DMA_ALLOC_POOL_SIZE / kGranuleSize;
static_assert(BOARD_DMA_ALLOC_POOL_SIZE % kGranuleSize == 0, "the pool is a whole number of granules");
static_assert(kGranules <= 64, "one 64-bit map covers the pool");

alignas(kAlignment) uint8_t dma_pool[BOARD_DMA_ALLOC_POOL_SIZE];

struct Pool {
	vyr_mutex_t lock;
	uint64_t used_map;       // bit n: granule n is allocated
	// Sum of the requested sizes, not of whole granules: a 100-byte block adds 100 although it
	// occupies 128 bytes.
	uint16_t dma_heap_inuse;
	uint16_t dma_heap_peak_use;
	perf_counter_t dma_alloc_perf;
	bool ready;
};

Pool pool{};

uint64_t run_mask(size_t first, size_t count)
{
	// Shifting a 64-bit value by 64 is undefined, hence the separate case for a full map. With
	// first 2 and count 3 the ones are 0b111 and the mask is 0b11100.
	const uint64_t ones = count >= 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1);
	return ones << first;
}

size_t granules_for(size_t size)
{
	// Rounds up to whole granules: 1 and 128 bytes need one, 129 bytes need two, 0 bytes need
	// none.
	return (size + kGranuleSize - 1) >> kGranuleLog2;
}

} // namespace

int board_dma_alloc_init(void)
{
	if (pool.ready) {
		return 0;
	}

	if (vyr_mutex_init(&pool.lock) != 0) {
		return -ENOMEM;
	}

	pool.dma_alloc_perf = perf_alloc(PC_COUNT, "dma_alloc");
	pool.used_map = 0;
	pool.dma_heap_inuse = 0;
	pool.dma_heap_peak_use = 0;
	// Set only after the mutex exists, since the other functions lock it once they see this flag.
	pool.ready = true;
	return 0;
}

void *board_dma_alloc(size_t size)
{
	if (!pool.ready) {
		return nullptr;
	}

	// Counts attempts, so requests refused below are included.
	perf_count(pool.dma_alloc_perf);

	const size_t need = granules_for(size);

	if (size == 0 || need > kGranules) {
		return nullptr;
	}

	void *result = nullptr;
	vyr_mutex_lock(&pool.lock);

	// First fit over the granule map.
	for (size_t first = 0; first + need <= kGranules; first++) {
		const uint64_t mask = run_mask(first, need);

		if ((pool.used_map & mask) == 0) {
			pool.used_map |= mask;
			result = &dma_pool[first * kGranuleSize];
			pool.dma_heap_inuse = static_cast<uint16_t>(pool.dma_heap_inuse + size);

			if (pool.dma_heap_inuse > pool.dma_heap_peak_use) {
				pool.dma_heap_peak_use = pool.dma_heap_inuse;
			}

			break;
		}
	}

	vyr_mutex_unlock(&pool.lock);
	return result;
}

void board_dma_free(void *ptr, size_t size)
{
	if (ptr == nullptr || !pool.ready) {
		return;
	}

	const uint8_t *p = static_cast<const uint8_t *>(ptr);

	// Memory that is not the pool's would corrupt the map: refuse it.
	if (p < dma_pool || p >= dma_pool + sizeof(dma_pool) || (p - dma_pool) % kGranuleSize != 0) {
		return;
	}

	const size_t first = static_cast<size_t>(p - dma_pool) / kGranuleSize;
	size_t count = granules_for(size);

	if (count == 0 || first + count > kGranules) {
		return;
	}

	vyr_mutex_lock(&pool.lock);
	pool.used_map &= ~run_mask(first, count);
	// Stops at zero, because the unsigned figure would otherwise wrap to a large value.
	pool.dma_heap_inuse = size > pool.dma_heap_inuse ? 0 : static_cast<uint16_t>(pool.dma_heap_inuse - size);
	vyr_mutex_unlock(&pool.lock);
}

int board_get_dma_usage(uint16_t *dma_total, uint16_t *dma_used, uint16_t *dma_peak_used)
{
	if (pool.ready) {
		vyr_mutex_lock(&pool.lock);
	}

	if (dma_total != nullptr) {
		*dma_total = BOARD_DMA_ALLOC_POOL_SIZE;
	}

	if (dma_used != nullptr) {
		*dma_used = pool.dma_heap_inuse;
	}

	if (dma_peak_used != nullptr) {
		*dma_peak_used = pool.dma_heap_peak_use;
	}

	if (pool.ready) {
		vyr_mutex_unlock(&pool.lock);
	}

	return 0;
}

void *fat_dma_alloc(size_t size)
{
	return board_dma_alloc(size);
}

void fat_dma_free(void *memory, size_t size)
{
	board_dma_free(memory, size);
}
