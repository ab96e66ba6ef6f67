/*
 * Test bench of the range-finder drivers: the IMU drivers' bench (platform on the test clock,
 * shell commands while test time moves, queue settling, topics, counters) on the external I2C
 * bus 1's queue, with parameters, console log lines and the distance_sensor records published
 * since the last look.
 *
 * Include it from one test source per program: it registers the program's environment.
 */
#pragma once

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/log_message.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyr_test
{

class RangeTestBench : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		_wq = &vyr::wq_configurations::I2C1;
		vyr_log_initialize();
		take_log();
		take_records();
	}

	void TearDown() override
	{
		param_reset_all();
		ImuTestBench::TearDown();
	}

	static void set_param(const char *name, int32_t value)
	{
		const param_t handle = param_find(name);
		ASSERT_NE(handle, PARAM_INVALID) << name;
		ASSERT_EQ(param_set(handle, &value), 0) << name;
	}

	/* Records of distance_sensor instance 0 published since the last call (the topic keeps the
	 * latest only: a look after each publication sees each). */
	std::vector<distance_sensor_s> take_records() { return take_all<distance_sensor_s>(_distance_sub); }

	/* Runs us of test time in 1 ms steps and collects every record published meanwhile. */
	std::vector<distance_sensor_s> records_over(uint64_t us)
	{
		return ImuTestBench::records_over<distance_sensor_s>(_distance_sub, us);
	}

	/* Runs until a new record comes (at most limit_us); false when none came. */
	bool next_record(distance_sensor_s *record, uint64_t limit_us = 500000)
	{
		for (uint64_t t = 0; t < limit_us; t += 1000) {
			run_for(1000);

			if (_distance_sub.update(record)) {
				return true;
			}
		}

		return false;
	}

	/* The console log lines since the last call ("[module] text" each). */
	std::string take_log() { return take_log_lines(_log_sub); }

private:
	vEDO::Subscription _distance_sub{ORB_ID(distance_sensor)};
	vEDO::Subscription _log_sub{ORB_ID(log_message)};
};

} // namespace vyr_test
