/*
 * Stands in for glibc's allocation functions: while a shared flag is on, each call adds one to an
 * atomic counter, then goes on to glibc's own allocator, so free() needs no replacement.
 */
#include "counting_allocator.h"

#include <atomic>
#include <stddef.h>

namespace
{
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

void count_allocation()
{
	if (g_counting.load(std::memory_order_relaxed)) {
		g_allocations++;
	}
}
} // namespace

namespace vyr_bench
{

void counting_allocator_start()
{
	// Zeroed before the flag goes up, or a count from another thread could be wiped.
	g_allocations = 0;
	g_counting = true;
}

uint64_t counting_allocator_stop()
{
	g_counting = false;
	return g_allocations.load();
}

} // namespace vyr_bench

extern "C" {
// Forwarding to these names keeps the replacements from calling themselves.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);

void *malloc(size_t size)
{
	count_allocation();
	return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
	count_allocation();
	return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
	// One per call, even if the block shrinks or stays in place.
	count_allocation();
	return __libc_realloc(ptr, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
	count_allocation();
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **ptr, size_t alignment, size_t size)
{
	count_allocation();
	*ptr = __libc_memalign(alignment, size);
	return *ptr != nullptr ? 0 : 12; // ENOMEM
}
}
