/*
 * Heap statistics of the host's allocator (vyr/heap.h).
 */
#include <vyr/heap.h>

#include <errno.h>
#include <stdint.h>

// Under AddressSanitizer malloc is the sanitizer's allocator, which glibc's statistics do not see.
// GCC tells with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VYR_HEAP_OF_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYR_HEAP_OF_SANITIZER 1
#endif
#endif

#if defined(VYR_HEAP_OF_SANITIZER)
// The sanitizer's allocator interface (its header is not always installed).
extern "C" size_t __sanitizer_get_heap_size(void);
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

int vyr_heap_get_stats(vyr_heap_stats *stats)
{
#if defined(VYR_HEAP_OF_SANITIZER)
	stats->total = __sanitizer_get_heap_size();
	stats->used = __sanitizer_get_current_allocated_bytes();
#else
	const struct mallinfo2 info = mallinfo2();
	stats->total = info.arena + info.hblkhd;
	stats->used = info.uordblks + info.hblkhd;
#endif

	// The two figures are read one after the other while other threads allocate.
	if (stats->used > stats->total) {
		stats->used = stats->total;
	}

	stats->free = stats->total - stats->used;

	if (stats->total == 0) {
		*stats = vyr_heap_stats{};
		return -ENOSYS;
	}

	return 0;
}

size_t vyr_heap_largest_free_block(void)
{
	return SIZE_MAX / 2;
}

// Files compiled after this one in the same batch (unity build) do not see it.
#undef VYR_HEAP_OF_SANITIZER
