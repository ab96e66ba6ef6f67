// The logger's watchdog on a synthetic task table and the test clock: the ready and cycle
// triggers, the boost and its end, a manual trigger, and the cases that keep it off.
#include "watchdog.h"

#include "../../../platforms/nuttx/src/cpuload/cpuload_test_support.h"

#include <support/stdout_capture.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace vyr::logger;
using cpuload_test::add_task;
using cpuload_test::table;

constexpr int kLoggerPid = 11;
constexpr int kWriterPid = 12;
constexpr uint64_t kTickUs = 100000;

// The scheduler as the synthetic table tells it.
bool table_task_state(int pid, uint8_t *state, int *priority)
{
	const cpuload_task_info *t = cpuload_test::task(pid);

	if (t == nullptr) { return false; }

	*state = t->state;
	*priority = t->priority;
	return true;
}

// Writes the same entry that table_task_state and the fixture's priority() read, so a boost is
// visible to the watchdog and the test alike.
void table_set_priority(int pid, int priority)
{
	cpuload_task_info *t = cpuload_test::task(pid);

	if (t != nullptr) { t->priority = priority; }
}

const WatchdogScheduler kTableScheduler{table_task_state, table_set_priority};

// The tasks start at priorities 230 and 60, different from each other and from the boost of 234,
// so a boost, a restore and a mix-up of the two can be told apart.
class WatchdogTest : public cpuload_test::CpuloadFixture
{
protected:
	void SetUp() override
	{
		CpuloadFixture::SetUp();
		add_task(kLoggerPid, "logger", 230);
		add_task(kWriterPid, "log_writer_file", 60);
		// The load monitor runs, so the tasks' switches are accounted.
		cpuload_monitor_start();
		cpuload_sample(nullptr, 0); // enters both in the load monitor's slots
		vyr_test_clock_advance(1000000);
	}

	// Not part of SetUp, so that a test can set the writer's state first. A failed ASSERT here
	// leaves only this helper; the calling test goes on.
	void init()
	{
		watchdog_initialize(kLoggerPid, kWriterPid, _data, kTableScheduler);
		ASSERT_GE(_data.logger_writer_task_index, 0);
	}

	// Ticks every kTickUs up to duration_us after the first; the time of the first tick that
	// triggered (0: none). runs: the writer gets some processor time in every interval.
	uint64_t tick_for(uint64_t duration_us, bool saturated, bool runs = false)
	{
		const uint64_t start = hrt_absolute_time();
		uint64_t fired_at = 0;

		// The first check comes before the clock moves. It starts the ready time, since the state
		// before it was running.
		for (uint64_t t = 0; t <= duration_us; t += kTickUs) {
			if (t > 0) {
				if (runs) {
					// 1000 us of processor time in each 100 ms interval is enough to keep moving
					// the start of the ready time, so it never reaches 1 s.
					cpuload_test::run_for(kTickUs, {{kWriterPid, 1000}});
					cpuload_sample(nullptr, 0);

				} else {
					vyr_test_clock_advance(kTickUs);
				}
			}

			// Checks go on after a trigger, but only the first time is kept.
			if (watchdog_update(_data, saturated) && fired_at == 0) {
				fired_at = hrt_absolute_time() - start;
			}
		}

		return fired_at;
	}

	// The task must still be in the table; after removing the writer, the tests ask only for the
	// logger.
	int priority(int pid) { return cpuload_test::task(pid)->priority; }

	// SetUp does not clear this; init() resets the trigger time and flags, which is what lets one
	// test run several rows.
	watchdog_data_t _data{};
};

// The durations lie just around the limits: 0.9 and 1.2 s for the ready time, 4.9 and 5.1 s for
// the semaphore. The rows that fire end within 1.5 s of the trigger, so the boost is still in
// force when the priorities are compared.
TEST_F(WatchdogTest, TriggersOnAWriterReadyTooLongOrASaturatedSemaphoreOnly)
{
	const struct {
		const char *name;
		uint8_t writer_state;
		bool saturated;
		bool writer_runs;
		uint64_t duration_us;
		bool fires;
		bool by_ready;
		bool by_cycle;
	} rows[] = {
		{"writer ready 1.2 s", CPULOAD_TSTATE_READY, false, false, 1200000, true, true, false},
		{"writer ready 0.9 s", CPULOAD_TSTATE_READY, false, false, 900000, false, false, false},
		{"writer ready but running now and then", CPULOAD_TSTATE_READY, false, true, 3000000, false, false, false},
		{"writer waiting 3 s", CPULOAD_TSTATE_WAIT_SEM, false, false, 3000000, false, false, false},
		{"semaphore saturated 5.1 s", CPULOAD_TSTATE_WAIT_SEM, true, false, 5100000, true, false, true},
		{"semaphore saturated 4.9 s", CPULOAD_TSTATE_WAIT_SEM, true, false, 4900000, false, false, false},
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);

		// The framework has already run SetUp for the first row; the later rows need a new task
		// table with the original priorities.
		if (&row != &rows[0]) {
			TearDown();
			SetUp();
		}

		cpuload_test::task(kWriterPid)->state = row.writer_state;
		init();

		const uint64_t fired_at = tick_for(row.duration_us, row.saturated, row.writer_runs);
		EXPECT_EQ(fired_at != 0, row.fires) << "fired at " << fired_at;

		if (row.fires) {
			// The limit itself is excluded, as watchdog_update asks for more than the limit.
			EXPECT_GT(fired_at, row.by_ready ? kWatchdogReadyTriggerUs : kWatchdogCycleTriggerUs) << "early";
		}

		EXPECT_EQ(_data.triggered_by_ready_delay, row.by_ready);
		EXPECT_EQ(_data.triggered_by_cycle_delay, row.by_cycle);
		EXPECT_EQ(priority(kLoggerPid), row.fires ? kWatchdogBoostPriority : 230);
		EXPECT_EQ(priority(kWriterPid), row.fires ? kWatchdogBoostPriority : 60);
	}
}

TEST_F(WatchdogTest, AManualTriggerBoostsBothFor1500MsAndFiresOncePerRun)
{
	init();
	EXPECT_FALSE(watchdog_update(_data, false));
	_data.manual_watchdog_trigger.store(true);
	// The clock has not moved since the previous check, so neither timer can be the cause and both
	// flags must stay false.
	EXPECT_TRUE(watchdog_update(_data, false)) << "at the next tick";
	EXPECT_FALSE(_data.triggered_by_cycle_delay);
	EXPECT_FALSE(_data.triggered_by_ready_delay);
	EXPECT_EQ(priority(kLoggerPid), kWatchdogBoostPriority);
	EXPECT_EQ(priority(kWriterPid), kWatchdogBoostPriority);

	EXPECT_EQ(tick_for(1400000, true), 0u) << "no second trigger while boosted";
	EXPECT_EQ(priority(kWriterPid), kWatchdogBoostPriority) << "still boosted at 1.4 s";
	// 1.4 s plus 100001 us is 1 us past the 1.5 s of the boost; the extra 1 is needed because the
	// comparison is strict.
	vyr_test_clock_advance(kTickUs + 1);
	EXPECT_FALSE(watchdog_update(_data, false));
	EXPECT_EQ(priority(kLoggerPid), 230) << "restored after 1.5 s";
	EXPECT_EQ(priority(kWriterPid), 60);

	_data.manual_watchdog_trigger.store(true);
	cpuload_test::task(kWriterPid)->state = CPULOAD_TSTATE_READY;
	// All three causes are present for 6 s, longer than either limit, and still nothing fires.
	EXPECT_EQ(tick_for(6000000, true), 0u) << "off until the logger starts again";
	EXPECT_EQ(priority(kWriterPid), 60);
}

TEST_F(WatchdogTest, StaysOffWithoutItsTasksInTheLoadMonitorsTable)
{
	// The writer ends: its slot is no longer in use.
	init();
	cpuload_test::remove_task(kWriterPid);
	// The monitor has to sample again before its slot shows that the writer has gone.
	cpuload_sample(nullptr, 0);
	_data.manual_watchdog_trigger.store(true);
	EXPECT_FALSE(watchdog_update(_data, true));
	EXPECT_EQ(_data.logger_writer_task_index, -1) << "disabled";
	EXPECT_EQ(priority(kLoggerPid), 230);

	// A thread the table never had.
	vyr_test::StdoutCapture out;
	watchdog_data_t missing{};
	// The logger is in the table and only pid 99 is not; one missing task is enough to keep the
	// watchdog off.
	watchdog_initialize(kLoggerPid, 99, missing, kTableScheduler);
	EXPECT_NE(out.text().find("watchdog init failed"), std::string::npos) << out.text();
	missing.manual_watchdog_trigger.store(true);
	EXPECT_FALSE(watchdog_update(missing, true));
	EXPECT_EQ(priority(kLoggerPid), 230);
}

} // namespace
