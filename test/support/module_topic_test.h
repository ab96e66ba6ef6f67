/*
 * Fixture of a work-queue module driven through its topics on the test clock: the work-queue
 * manager, the log and a probe of the module's queue live for the whole program (also across
 * --gtest_repeat); each test starts from reset parameters and 2 s of clock, and stops the module
 * at its end. The test class brings drain(), which start() calls to forget what the module
 * published while starting.
 *
 *     constexpr char kName[] = "mydrv";
 *     class MyTest : public vyr_test::ModuleTopicTest<mydrv_main, kName,
 *                                                    vyr::wq_configurations::rate_ctrl> { ... };
 */
#pragma once

#include <support/command.h>
#include <support/test_clock_driver.h>
#include <support/work_queue_probe.h>

#include <lib/parameters/param.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <gtest/gtest.h>

namespace vyr_test
{

template<int (*Main)(int, char *[]), const char *Name, const vyr::wq_config_t &Queue>
class ModuleTopicTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}

		static WorkQueueProbe probe{Queue};
		_probe = &probe;
	}

	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(2'000'000);
	}

	void TearDown() override
	{
		EXPECT_EQ(stop(), 0);
		param_reset_all();
	}

	void start(const char *args = "start")
	{
		const CommandResult result = run_entry(Main, Name, args);
		ASSERT_EQ(result.status, 0) << result.out;
		drain();
	}

	// Stops the module (0, also when it was not running); the stop command waits in sleeps of
	// the test clock, which another thread moves on meanwhile.
	static int stop()
	{
		TestClockDriver clock;
		return run_entry(Main, Name, "stop").status;
	}

	// Forgets what the module published so far.
	virtual void drain() = 0;

	static WorkQueueProbe *_probe;
};

template<int (*Main)(int, char *[]), const char *Name, const vyr::wq_config_t &Queue>
WorkQueueProbe *ModuleTopicTest<Main, Name, Queue>::_probe = nullptr;

} // namespace vyr_test
