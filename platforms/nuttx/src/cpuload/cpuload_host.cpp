/*
 * Heap statistics of the host's allocator (the sanitizer's allocator when it replaces it).
 */
#include <vyr_platform/cpuload.h>

#include <errno.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (its header is not always installed).
extern "C" size_t __sanitizer_get_heap_size(void);
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

int cpuload_heap_usage(size_t *total, size_t *used)
{
#if defined(__SANITIZE_ADDRESS__)
	*total = __sanitizer_get_heap_size();
	*used = __sanitizer_get_current_allocated_bytes();
#else
	const struct mallinfo2 info = mallinfo2();
	*total = info.arena + info.hblkhd;
	*used = info.uordblks + info.hblkhd;
#endif
	return *total > 0 ? 0 : -ENOSYS;
}
