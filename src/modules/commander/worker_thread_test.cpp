/*
 * Tests the commander's worker thread with real jobs, and the factory calibration storage with a
 * real file. The worker tests start a job, poll until it has a result and judge by parameter
 * values whether it ran. The storage tests give the platform a temporary directory as its file
 * system root and search the bytes of the calibration file for parameter names. Parameters are
 * global, so both fixtures reset them before each test.
 */
#include "worker_thread.hpp"
#include "accelerometer_calibration.hpp"
#include "factory_calibration_storage.hpp"

#include <lib/parameters/param_persistence.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <vyr/fs.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

float param_float(const char *name)
{
	// Starting from NaN makes a read that stores nothing fail the comparison, as NaN equals no
	// number.
	float value = NAN;
	param_get(param_find(name), &value);
	return value;
}

int32_t param_int(const char *name)
{
	// A value that no test sets, so a read that stores nothing cannot pass for a real one.
	int32_t value = -12345;
	param_get(param_find(name), &value);
	return value;
}

bool task_exists(const char *name)
{
	vyr_task_info tasks[VYR_TASK_MAX];
	const int n = vyr_task_list(tasks, VYR_TASK_MAX);

	// Both bounds are needed: the loop must stay inside the array even if the reported number of
	// tasks is larger than its size.
	for (int i = 0; i < n && i < VYR_TASK_MAX; i++) {
		if (strcmp(tasks[i].name, name) == 0) {
			return true;
		}
	}

	return false;
}

class WorkerThreadTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { vyr_log_initialize(); }
	void SetUp() override { param_reset_all(); }
};

TEST_F(WorkerThreadTest, OneJobAtATimeAndItsResultOnce)
{
	WorkerThread worker;
	EXPECT_FALSE(worker.isBusy());

	// The trim calibration waits 400 ms of the test clock for stick input: busy until time moves.
	worker.startTask(WorkerThread::Request::RCTrimCalibration);
	EXPECT_TRUE(worker.isBusy());
	// The busy state is set before the thread exists, so it proves nothing about the thread; the
	// task list shows that it is really there.
	ASSERT_TRUE(vyr_test::wait_for([] { return task_exists("commander_low_prio"); }));

	// The marker for the second request: a ParamResetAll that ran would put TRIM_YAW back to its
	// default, and 0.3 would be gone.
	vyr_test::set_params({{"TRIM_YAW", 0.3f}});
	worker.startTask(WorkerThread::Request::ParamResetAll); // ignored: the worker is busy
	EXPECT_FALSE(worker.hasResult());

	// Each poll moves the test clock by 50 ms, so the 400 ms wait for the sticks is over after
	// about eight polls.
	ASSERT_TRUE(vyr_test::wait_for([&] {
		vyr_test_clock_advance(50'000);
		return worker.hasResult();
	}));
	EXPECT_EQ(worker.getResultAndReset(), -1) << "no stick input";
	EXPECT_FALSE(worker.isBusy());
	EXPECT_FLOAT_EQ(param_float("TRIM_YAW"), 0.3f) << "the second job never ran";
}

TEST_F(WorkerThreadTest, AConfigurationResetKeepsTheFlightStatistics)
{
	// Three different values show a mix-up between the kept parameters, and TRIM_YAW shows that
	// the reset took place at all.
	vyr_test::set_params({{"LND_FLIGHT_T_HI", 3}, {"LND_FLIGHT_T_LO", 4}, {"COM_FLIGHT_UUID", 7}, {"TRIM_YAW", 0.3f}});
	WorkerThread worker;
	worker.startTask(WorkerThread::Request::ParamResetAllConfig);
	ASSERT_TRUE(vyr_test::wait_for([&] { return worker.hasResult(); }));
	EXPECT_EQ(worker.getResultAndReset(), 0);

	EXPECT_EQ(param_int("LND_FLIGHT_T_HI"), 3);
	EXPECT_EQ(param_int("LND_FLIGHT_T_LO"), 4);
	EXPECT_EQ(param_int("COM_FLIGHT_UUID"), 7);
	EXPECT_FLOAT_EQ(param_float("TRIM_YAW"), 0.f);
}

// Given to the worker in place of vyr_task_spawn_cmd, it fails the way a system short of resources
// does. EAGAIN is 11 on Linux, hence the -11 in the expected text.
vyr_task_t refuse_spawn(const char *, int, int, int, vyr_main_t, char *const[])
{
	return -EAGAIN;
}

TEST_F(WorkerThreadTest, AThreadThatCannotStartFinishesTheJobWithItsCode)
{
	vyr_test::LogLines console;
	WorkerThread worker{refuse_spawn};
	worker.startTask(WorkerThread::Request::GyroCalibration);
	// No waiting here: startTask() itself has moved the worker to Finished before it returns.
	EXPECT_TRUE(worker.hasResult());
	EXPECT_EQ(worker.getResultAndReset(), -EAGAIN);
	EXPECT_FALSE(worker.isBusy());
	EXPECT_TRUE(console.contains("Failed to start thread (-11)")) << console.text();
}

// Factory calibration storage: what goes into the board's calibration file.
TEST(FactoryCalibrationFilter, WhatEachModeExports)
{
	struct Case {
		const char *name;
		bool mode1;
		bool mode2;
	};
	// Mode 1 takes accelerometer, gyro, compass and thermal (TC_) values; mode 2 takes the same
	// without the compass. Sensor priorities and CAL_MAG_SIDES stay out in both, although their
	// names begin like calibration values.
	const Case cases[] = {
		{"CAL_ACC0_XOFF", true, true},
		{"CAL_GYRO1_ID", true, true},
		{"CAL_MAG0_XOFF", true, false},
		{"CAL_GYRO0_PRIO", false, false},
		{"CAL_MAG_SIDES", false, false},
		{"TC_A0_X0_0", true, true},
		{"SENS_BOARD_X_OFF", false, false},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(filter_calibration_param_name(c.name, 1), c.mode1) << c.name;
		EXPECT_EQ(filter_calibration_param_name(c.name, 2), c.mode2) << c.name;
	}
}

class FactoryCalibrationStorageTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { vyr_log_initialize(); }

	void SetUp() override
	{
		param_reset_all();
		// mkdtemp() writes the unique name over the X characters, so this has to be a writable
		// array and not a pointer to a literal.
		char dir_template[] = "/tmp/factory_cal_XXXXXX";
		ASSERT_NE(mkdtemp(dir_template), nullptr);
		_root = dir_template;
		// Only the directory is made, not mtd_caldata in it, so a test starts as a board without
		// the file unless it creates one.
		ASSERT_EQ(mkdir((_root + "/fs").c_str(), 0755), 0);
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
	}

	void TearDown() override
	{
		vyr_fs_set_root(nullptr);
		const std::string cmd = "rm -rf " + _root;
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	// A missing file and an empty one both give an empty string. Appending by length keeps zero
	// bytes, so a name behind binary data is still found.
	std::string file_bytes() const
	{
		std::string bytes;
		FILE *f = fopen((_root + "/fs/mtd_caldata").c_str(), "rb");

		if (f != nullptr) {
			char buf[4096];
			size_t n;

			while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
				bytes.append(buf, n);
			}

			fclose(f);
		}

		return bytes;
	}

	std::string _root;
};

TEST_F(FactoryCalibrationStorageTest, ABoardWithoutTheFileFailsACalibrationThatSaves)
{
	vyr_test::set_params({{"SYS_FAC_CAL_MODE", 1}});
	FactoryCalibrationStorage storage;
	EXPECT_EQ(storage.open(), -ENOENT);

	vyr_test::LogLines console;
	orb_advert_t log_pub = nullptr;
	{
		vyr_test::TestClockDriver clock; // the failure's text pauses for the link
		EXPECT_EQ(do_accel_calibration_quick(&log_pub), -1);
	}
	EXPECT_TRUE(console.contains("ERROR: cannot open calibration storage")) << console.text();

	vyr_test::set_params({{"SYS_FAC_CAL_MODE", 0}});
	FactoryCalibrationStorage disabled;
	EXPECT_EQ(disabled.open(), 0) << "disabled: nothing to open";
}

TEST_F(FactoryCalibrationStorageTest, ModeTwoExportsTheCalibrationWithoutTheCompass)
{
	// An empty file is enough to make the storage available; without it open() returns -ENOENT, as
	// in the test above.
	FILE *f = fopen((_root + "/fs/mtd_caldata").c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);

	// One parameter for each outcome: the accelerometer offset is exported, the compass offset is
	// dropped by mode 2, the priority by either mode, and TRIM_ROLL is no sensor calibration.
	vyr_test::set_params({{"SYS_FAC_CAL_MODE", 2}, {"CAL_ACC0_XOFF", 0.5f}, {"CAL_MAG0_XOFF", 0.3f},
		{"CAL_GYRO0_PRIO", 75}, {"TRIM_ROLL", 0.1f}});
	FactoryCalibrationStorage storage;
	ASSERT_EQ(storage.open(), 0);
	ASSERT_EQ(storage.store(), 0);
	storage.cleanup();

	const std::string bytes = file_bytes();
	EXPECT_NE(bytes.find("CAL_ACC0_XOFF"), std::string::npos);
	EXPECT_EQ(bytes.find("CAL_MAG0_XOFF"), std::string::npos);
	EXPECT_EQ(bytes.find("CAL_GYRO0_PRIO"), std::string::npos);
	EXPECT_EQ(bytes.find("TRIM_ROLL"), std::string::npos);
}

} // namespace
