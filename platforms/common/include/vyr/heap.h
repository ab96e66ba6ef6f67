/*
 * Statistics of the heap, as the operating system's allocator keeps them (the load monitor's
 * RAM usage and the shell's `free`).
 *
 * On the host the heap is the host allocator's (the sanitizer's allocator when one replaces it):
 * total is what it holds from the system, used what the program has allocated, free the rest.
 * Cheap enough for a 2 Hz monitor; callable from tasks.
 */
#pragma once

#include <stddef.h>

struct vyr_heap_stats {
	size_t total; /* bytes the heap holds */
	size_t used;  /* bytes allocated */
	size_t free;  /* total - used */
};

/* 0, or -ENOSYS when the allocator gives no statistics (*stats is then all zero). */
int vyr_heap_get_stats(vyr_heap_stats *stats);

/* The largest block the heap could hand out now (the chip's allocator reports its largest free
 * chunk). On the host the heap grows from the system on demand, so this is SIZE_MAX / 2. */
size_t vyr_heap_largest_free_block(void);
