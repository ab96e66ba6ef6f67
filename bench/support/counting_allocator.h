/*
 * Counting every heap allocation of the benchmark process (all threads) while counting is on,
 * to show that measured cycles allocate nothing. Link counting_allocator.cpp into the program:
 * it replaces malloc, calloc, realloc, aligned_alloc and posix_memalign.
 */
#pragma once

#include <stdint.h>

namespace vyr_bench
{

/* Starts counting from zero. */
void counting_allocator_start();
/* Stops counting; the allocations counted since the start. */
uint64_t counting_allocator_stop();

} // namespace vyr_bench
