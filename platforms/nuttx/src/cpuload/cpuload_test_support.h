// A synthetic task table for the CPU-load accounting, on the test clock.
#pragma once

#include <vyr_platform/cpuload.h>

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/sched_sampler.h>
#include <vyr/tim.h>

#include <gtest/gtest.h>

#include <string.h>

namespace cpuload_test
{

// Drives the accounting from a made-up task table and a test clock, so that a test decides how
// much time each task used. Tests fill the one shared table, run_for() raises the tasks' processor
// times and advances the clock, and the next cpuload_sample() reads the table through
// table_source(). The fixture installs that source before a test and removes it afterwards.
struct Table {
	cpuload_task_info tasks[80];
	int count;
};

inline Table table;

inline int table_source(cpuload_task_info *out, int max)
{
	for (int i = 0; i < table.count && i < max; i++) {
		out[i] = table.tasks[i];
	}

	// This may exceed max: with 70 tasks and a max of 64, 64 are copied and 70 is returned, so the
	// caller has to clamp it.
	return table.count;
}

inline cpuload_task_info &add_task(int pid, const char *name, int priority = 100, int stack_size = 2048,
				   uint8_t state = CPULOAD_TSTATE_RUNNING, int stack_free = -1, int fd_count = -1)
{
	cpuload_task_info &t = table.tasks[table.count++];
	t = cpuload_task_info{};
	t.pid = pid;
	strncpy(t.name, name, sizeof(t.name) - 1);
	t.priority = priority;
	t.base_priority = priority;
	t.state = state;
	t.stack_size = stack_size;
	t.stack_free = stack_free;
	t.fd_count = fd_count;
	return t;
}

inline cpuload_task_info *task(int pid)
{
	for (int i = 0; i < table.count; i++) {
		if (table.tasks[i].pid == pid) {
			return &table.tasks[i];
		}
	}

	return nullptr;
}

inline void remove_task(int pid)
{
	for (int i = 0; i < table.count; i++) {
		if (table.tasks[i].pid == pid) {
			// The last entry fills the gap, so the order changes and a reference from add_task()
			// may now name another task.
			table.tasks[i] = table.tasks[--table.count];
			return;
		}
	}
}

// Lets time pass in which the given tasks used the given processor time.
inline void run_for(uint64_t elapsed_us, std::initializer_list<std::pair<int, uint64_t>> used)
{
	for (const auto &u : used) {
		// The pid must have been added before, as task() returns null for an unknown one.
		task(u.first)->cpu_time_us += u.second;
	}

	vyr_test_clock_advance(elapsed_us);
}

class CpuloadFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
		table.count = 0;
		cpuload_set_task_source(table_source);
		cpuload_initialize_once();

		// cpuload_initialize_once() leaves the monitor count alone, so users left over are removed
		// here.
		while (cpuload_monitor_count() > 0) {
			cpuload_monitor_stop();
		}
	}

	void TearDown() override
	{
		while (cpuload_monitor_count() > 0) {
			cpuload_monitor_stop();
		}

		cpuload_set_task_source(nullptr);
		cpuload_sampler_set_processors(0);
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}
};

} // namespace cpuload_test
