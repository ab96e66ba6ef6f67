/*
 * Test bench of the magnetometer drivers: the IMU drivers' bench (platform on the test clock,
 * shell commands while test time moves, queue settling, topics, counters) with the queue of the
 * magnetometer's bus, and helpers for sensor_mag.
 *
 * The bench's board has the board's I2C buses (1 external, 2 internal) and, for the chips that
 * also speak SPI, a board variant with a magnetometer chip select on SPI4 for each of them
 * (spi_board_variant.cpp, linked into the magnetometer test programs).
 *
 * Include it from one test source per program: it registers the program's environment.
 */
#pragma once

#include "spi_board_variant.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/sensor_mag.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <string>

namespace vyr_test
{

class MagnetometerTestBench : public ImuTestBench
{
protected:
	/* The queue of the bus the driver under test sits on. */
	void use_i2c(int bus) { _wq = bus == 1 ? &vyr::wq_configurations::I2C1 : &vyr::wq_configurations::I2C2; }
	void use_spi4() { _wq = &vyr::wq_configurations::SPI4; }

	/* The latest sensor_mag record of an instance; false when there is none. */
	bool latest_mag(sensor_mag_s *record, uint8_t instance = 0) { return latest(ORB_ID::sensor_mag, record, instance); }

	/* Whether a sample newer than `after` (its timestamp) came in the last run. */
	bool published_after(hrt_abstime after, uint8_t instance = 0)
	{
		sensor_mag_s mag{};
		return latest_mag(&mag, instance) && mag.timestamp > after;
	}

	/* Time stamp of the latest sample (0 when none). */
	hrt_abstime last_sample_time(uint8_t instance = 0)
	{
		sensor_mag_s mag{};
		return latest_mag(&mag, instance) ? mag.timestamp : 0;
	}

	/* Runs until a sample newer than the latest is published (at most limit_us); its time, or 0
	 * when none came. */
	hrt_abstime next_sample(uint64_t limit_us = 1500000)
	{
		const hrt_abstime last = last_sample_time();

		for (uint64_t t = 0; t < limit_us; t += 250) {
			run_for(250);

			if (last_sample_time() != last) {
				return last_sample_time();
			}
		}

		return 0;
	}

	/* The console log lines of every thread since the last call ("[module] text" each; the topic
	 * keeps the latest four, so take them after each step that logs). */
	std::string take_log()
	{
		std::string lines;
		log_message_s msg{};

		while (_log_sub.update(&msg)) {
			lines += msg.text;
			lines += '\n';
		}

		return lines;
	}

	void SetUp() override
	{
		ImuTestBench::SetUp();
		vyr_log_initialize();
		take_log();
	}

private:
	vEDO::Subscription _log_sub{ORB_ID(log_message)};
};

/* One chip model and its command: attached on a bus, stopped at the end of each test. */
template<class Model>
class ChipTestBench : public MagnetometerTestBench
{
protected:
	explicit ChipTestBench(const char *command) : _command(command) {}

	void TearDown() override
	{
		command(_command + " stop");
		MagnetometerTestBench::TearDown();
	}

	void attach_i2c(int bus, uint8_t address)
	{
		use_i2c(bus);
		ASSERT_EQ(vyr_i2c_model_attach(bus, address, &_chip), 0);
	}

	void attach_spi4(uint32_t pin)
	{
		use_spi4();
		ASSERT_EQ(vyr_spi_model_attach(4, pin, &_chip), 0);
	}

	/* Runs the command line (a start) and then until the first sample: its time, 0 when none
	 * came within limit_us. */
	hrt_abstime start(const std::string &line, uint64_t limit_us = 1500000)
	{
		EXPECT_EQ(start_command(line), 0) << _out;
		return next_sample(limit_us);
	}

	/* The latest sample (all zero when there is none). */
	sensor_mag_s mag()
	{
		sensor_mag_s record{};
		latest_mag(&record);
		return record;
	}

	const std::string _command;
	Model _chip;
};

} // namespace vyr_test
