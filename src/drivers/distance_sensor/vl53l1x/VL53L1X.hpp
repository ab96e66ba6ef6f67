/*
 * vl53l1x: ST VL53L1X time-of-flight range finder on I2C (address 0x29; 16-bit register numbers,
 * high byte first, multi-byte values big-endian).
 *
 * At start the chip gets the chip maker's default configuration, one ranging to settle it (given
 * up after 500 ms, which fails the start), long distance mode, a 200 ms timing budget and
 * inter-measurement period, then ranges on its own. Every 50 ms the driver collects a ready
 * result and moves the region of interest to the next of 15 centres. Results with the range
 * status "minimum range fail" (13) are dropped and counted as errors. Publishes distance_sensor
 * through VyrRangefinder (device type 0x91, 0 to 4 m, field of view 27 degrees, orientation from
 * -R, downward by default).
 *
 * Runs on the work queue of its I2C bus.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/drivers/rangefinder/VyrRangefinder.hpp>
#include <lib/perf/perf_counter.h>

#include <stdint.h>

class VL53L1X : public device::I2C, public I2CSPIDriver<VL53L1X>
{
public:
	static constexpr uint8_t DEVTYPE = 0x91;
	static constexpr uint8_t DEFAULT_ADDRESS = 0x29;
	static constexpr int DEFAULT_FREQUENCY = 400000;
	static constexpr hrt_abstime kWaitLimitUs = 500000;

	/* Range status of the chip (its low five bits index this) as the driver reads it; 255 for
	 * codes without a meaning. */
	static constexpr uint8_t status_rtn[24] = {255, 255, 255, 5, 2, 4, 1, 7, 3, 0, 255, 255, 9, 13, 255, 255, 255,
						   255, 10, 6, 255, 255, 11, 12
						  };
	static constexpr uint8_t roi_center[15] = {247, 215, 183, 167, 151, 10, 42, 74, 90, 106, 243, 211, 179, 163, 147};

	explicit VL53L1X(const I2CSPIDriverConfig &config);
	~VL53L1X() override;

	static void print_usage();

	int init() override;
	void print_status() override;
	void RunImpl();

private:
	int probe() override;
	int read8(uint16_t reg, uint8_t &value);
	int read16(uint16_t reg, uint16_t &value);
	int write_block(uint16_t reg, const uint8_t *data, unsigned len);
	int write8(uint16_t reg, uint8_t value);
	int write16(uint16_t reg, uint16_t value);
	int write32(uint16_t reg, uint32_t value);
	int data_ready(bool &ready);
	int sensor_init();
	int collect();

	static constexpr uint8_t _distance_mode{2}; // long, the only mode sensor_init() sets up
	uint8_t _zone_index{0};
	uint8_t _zone_limit{15};
	VyrRangefinder _vyr_rangefinder;
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "vl53l1x: com_err")};
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "vl53l1x: read")};
};
