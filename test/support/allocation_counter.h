/*
 * Counting heap allocations made by one thread, to show that a work item allocates nothing once
 * it runs: a test names the thread (for a work item: its queue's thread, found by running a
 * single-shot item there), runs the workload, and reads the count.
 *
 * The counting replaces the global operator new (allocation_counter.cpp, linked into the test
 * program that uses this); allocations of other threads are not counted. The same operator new
 * can refuse allocations of one size, to reach what code does when its memory is not there.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

namespace vyr_test
{

/* Counts the allocations of `thread` from now on (one thread at a time). */
void allocation_counter_watch(pthread_t thread);
/* Stops counting. */
void allocation_counter_stop();
/* Allocations of the watched thread since allocation_counter_watch(). */
uint64_t allocation_counter_count();

/* From now on every nothrow allocation of exactly `size` bytes, by any thread, fails as when
 * memory runs out; 0 ends it. */
void allocation_refuse_nothrow(size_t size);

} // namespace vyr_test
