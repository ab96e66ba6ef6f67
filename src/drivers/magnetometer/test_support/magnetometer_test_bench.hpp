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
#include <vEDO/topics/sensor_mag.h>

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
};

} // namespace vyr_test
