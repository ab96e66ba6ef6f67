/*
 * What the module benchmarks share around the module under measurement: a repeatable sequence
 * of inputs, a module's command, a work queue waited on until idle, and the split of a run into
 * warm-up and counted cycles.
 */
#pragma once

#include "counting_allocator.h"

#include <valgrind/callgrind.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>

#include <stdint.h>

namespace vyr_bench
{

/* A deterministic sequence of values, the same in every run. */
struct Sequence {
	uint32_t state{12345};

	float next(float lo, float hi)
	{
		state = state * 1664525u + 1013904223u;
		return lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.f;
	}
};

/* A module's command line "<name> <verb> [<arg>]"; the command's result. */
inline int run_command(int (*entry)(int, char *[]), const char *name, const char *verb, const char *arg = nullptr)
{
	char *argv[] = {const_cast<char *>(name), const_cast<char *>(verb), const_cast<char *>(arg), nullptr};
	return entry(arg != nullptr ? 3 : 2, argv);
}

/* Waits until everything queued on a work queue before the call has run. */
class QueueSettler
{
public:
	explicit QueueSettler(const vyr::wq_config_t &config) : _marker(config, [](void *) {}, nullptr) {}

	void settle()
	{
		_marker.ScheduleNow();
		_marker.wait();
	}

private:
	vyr::WorkItemSingleShot _marker;
};

/* Runs the warm-up cycles, then the counted ones (callgrind's counters zeroed and the heap
 * watched from there); the counter the cycles keep restarts with the counted part. The heap
 * allocations in the counted cycles. */
template<typename Cycle>
uint64_t measure(int warm_up_cycles, int counted_cycles, Cycle &&cycle, int &counter)
{
	for (int i = 0; i < warm_up_cycles; i++) {
		cycle();
	}

	counter = 0;
	CALLGRIND_ZERO_STATS;
	counting_allocator_start();

	for (int i = 0; i < counted_cycles; i++) {
		cycle();
	}

	return counting_allocator_stop();
}

} // namespace vyr_bench
