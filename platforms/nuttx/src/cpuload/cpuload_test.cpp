// CPU-load accounting fed from a synthetic task table.

#include "cpuload_test_support.h"

#include <vyr/irq.h>

using namespace cpuload_test;

namespace
{

system_load_taskinfo_s slot_of(int pid)
{
	vyr::IrqGuard guard;
	const int slot = cpuload_find_slot(pid);
	EXPECT_GE(slot, 0) << "pid " << pid;
	return slot >= 0 ? system_load.tasks[slot] : system_load_taskinfo_s{};
}

using CpuloadTest = CpuloadFixture;

TEST_F(CpuloadTest, TheIdleTaskGetsTheTimeNoTaskUsedAndTasksCountOnlyWhileMonitored)
{
	add_task(5, "commander");
	add_task(6, "navigator");
	cpuload_sample(nullptr, 0); // the first sample only learns the tasks

	run_for(1000, {{5, 300}, {6, 100}});
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(slot_of(0).total_runtime, 600u);
	EXPECT_EQ(slot_of(0).curr_start_time, hrt_absolute_time()) << "idle stays switched in";
	EXPECT_EQ(slot_of(5).total_runtime, 0u) << "nobody monitors";

	cpuload_monitor_start();
	run_for(1000, {{5, 200}});
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(slot_of(5).total_runtime, 200u);
	EXPECT_EQ(slot_of(6).total_runtime, 0u);
	EXPECT_EQ(slot_of(0).total_runtime, 1400u);

	// The tasks used more than the elapsed time (several host processors): idle gets nothing
	// and its switch-in time stays where it was.
	const hrt_abstime idle_in = slot_of(0).curr_start_time;
	run_for(1000, {{5, 900}, {6, 900}});
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(slot_of(0).total_runtime, 1400u);
	EXPECT_EQ(slot_of(0).curr_start_time, idle_in);
	EXPECT_EQ(slot_of(5).total_runtime, 1100u);
}

TEST_F(CpuloadTest, TasksSharingSeveralProcessorsLeaveTheIdleTaskItsShare)
{
	add_task(5, "commander");
	add_task(6, "navigator");
	cpuload_sampler_set_processors(2);
	cpuload_sample(nullptr, 0);

	// Each step: elapsed time, each task's processor time in it, and the idle time it leaves on
	// two processors: the tasks' time over two against the elapsed time.
	struct Step {
		uint64_t elapsed, commander, navigator, idle;
	};
	const Step steps[] = {
		{1000, 300, 100, 800},   // a light load
		{1000, 700, 500, 400},   // more than one processor's worth: a busy host, not a full one
		{1000, 1000, 1000, 0},   // both processors full
	};
	uint64_t idle_total = 0;

	for (const Step &s : steps) {
		const hrt_abstime idle_in = slot_of(0).curr_start_time;
		run_for(s.elapsed, {{5, s.commander}, {6, s.navigator}});
		cpuload_sample(nullptr, 0);
		idle_total += s.idle;
		EXPECT_EQ(slot_of(0).total_runtime, idle_total) << s.commander << " + " << s.navigator;

		if (s.idle == 0) {
			EXPECT_EQ(slot_of(0).curr_start_time, idle_in) << "the idle task never ran";
		}
	}
}

TEST_F(CpuloadTest, TasksAreEnteredWhenTheyAppearAndClearedWhenTheyEnd)
{
	add_task(5, "commander");
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(system_load.total_count, 2);
	cpuload_monitor_start();

	add_task(9, "logger").cpu_time_us = 0;
	run_for(1000, {{9, 400}});
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(system_load.total_count, 3);
	EXPECT_EQ(slot_of(9).total_runtime, 400u) << "a new task ran since the previous sample";

	remove_task(5);
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(system_load.total_count, 2);
	vyr::IrqGuard guard;
	EXPECT_EQ(cpuload_find_slot(5), -1);
}

TEST_F(CpuloadTest, TasksBeyondTheSlotsAreIgnored)
{
	for (int pid = 1; pid <= 70; pid++) {
		add_task(pid, "worker");
	}

	cpuload_sample(nullptr, 0);
	EXPECT_EQ(system_load.total_count, CPULOAD_MAX_TASKS);
	vyr::IrqGuard guard;
	EXPECT_GE(cpuload_find_slot(63), 0);
	EXPECT_EQ(cpuload_find_slot(64), -1);
}

TEST_F(CpuloadTest, TwoMonitorsStoppingOneKeepsAccountingAndExtraStopsNeverGoBelowZero)
{
	add_task(5, "commander");
	cpuload_sample(nullptr, 0);
	cpuload_monitor_start();
	cpuload_monitor_start();
	cpuload_monitor_stop();
	EXPECT_EQ(cpuload_monitor_count(), 1);

	run_for(1000, {{5, 250}});
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(slot_of(5).total_runtime, 250u);

	cpuload_monitor_stop();
	cpuload_monitor_stop();
	EXPECT_EQ(cpuload_monitor_count(), 0);
	run_for(1000, {{5, 250}});
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(slot_of(5).total_runtime, 250u) << "no monitor: not counted";

	cpuload_monitor_start();
	EXPECT_EQ(cpuload_monitor_count(), 1) << "the count did not go negative";
}

TEST_F(CpuloadTest, TheFirstMonitorRestartsTheTasksTimesButNotTheIdleTime)
{
	add_task(5, "commander");
	cpuload_sample(nullptr, 0);
	cpuload_monitor_start();
	run_for(1000, {{5, 500}});
	cpuload_sample(nullptr, 0);
	cpuload_monitor_stop();
	ASSERT_EQ(slot_of(5).total_runtime, 500u);

	vyr_test_clock_advance(2000);
	cpuload_monitor_start();
	EXPECT_EQ(system_load.start_time, hrt_absolute_time());
	EXPECT_EQ(slot_of(5).total_runtime, 0u);
	EXPECT_EQ(slot_of(5).curr_start_time, 0u);
	EXPECT_EQ(slot_of(0).total_runtime, 500u);

	const hrt_abstime started = system_load.start_time;
	run_for(1000, {{5, 100}});
	cpuload_sample(nullptr, 0);
	cpuload_monitor_start(); // a second user restarts nothing
	EXPECT_EQ(system_load.start_time, started);
	EXPECT_EQ(slot_of(5).total_runtime, 100u);
}

TEST_F(CpuloadTest, ASwitchOutWithoutASwitchInOrBackwardsInTimeAddsNothing)
{
	add_task(5, "commander");
	cpuload_sample(nullptr, 0);
	cpuload_monitor_start();

	sched_note_suspend(5, 1000); // switched in before monitoring began
	EXPECT_EQ(slot_of(5).total_runtime, 0u);

	sched_note_resume(5, 5000);
	sched_note_suspend(5, 4000);
	EXPECT_EQ(slot_of(5).total_runtime, 0u);
	sched_note_suspend(5, 5300);
	EXPECT_EQ(slot_of(5).total_runtime, 300u);
}

TEST_F(CpuloadTest, NotificationsBeforeInitialisationAreIgnored)
{
	memset(&system_load, 0, sizeof(system_load));
	sched_note_start(5);
	EXPECT_EQ(system_load.total_count, 0);
	EXPECT_FALSE(system_load.tasks[1].valid);
}

// The host's samples before the accounting starts note nothing, and its start makes the sampler
// forget what they saw: the first sample after it only learns the tasks, as at any start.
TEST_F(CpuloadTest, SamplesBeforeInitialisationLeaveNoTrace)
{
	add_task(5, "commander");
	memset(&system_load, 0, sizeof(system_load));
	cpuload_sample(nullptr, 0);
	run_for(1000, {{5, 300}});
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(system_load.total_count, 0);
	EXPECT_EQ(system_load.tasks[0].total_runtime, 0u);

	cpuload_initialize_once();
	cpuload_monitor_start();
	run_for(1000, {{5, 200}});
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(slot_of(5).total_runtime, 0u);
	EXPECT_EQ(slot_of(0).total_runtime, 0u);

	run_for(1000, {{5, 400}});
	cpuload_sample(nullptr, 0);
	EXPECT_EQ(slot_of(5).total_runtime, 400u);
	EXPECT_EQ(slot_of(0).total_runtime, 600u);
}

} // namespace
