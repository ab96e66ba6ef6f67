/*
 * tf02pro: Benewake TF02 Pro range finder on I2C (address 0x10).
 *
 * Asks for a measurement in millimetres with a 5-byte command, reads the 9-byte answer 100 ms
 * later and publishes distance_sensor through VyrRangefinder (device type 0xE0, 0.1 to 35 m,
 * field of view 3 degrees, orientation from -R, downward by default) when the signal is strong
 * enough (above 59) and the distance is not the chip's "no target" value (45,000 mm).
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

class TF02PRO : public device::I2C, public I2CSPIDriver<TF02PRO>
{
public:
	static constexpr uint8_t DEVTYPE = 0xE0;
	static constexpr uint8_t DEFAULT_ADDRESS = 0x10;
	static constexpr int DEFAULT_FREQUENCY = 400000;

	explicit TF02PRO(const I2CSPIDriverConfig &config);
	~TF02PRO() override;

	static void print_usage();

	int init() override;
	void print_status() override;
	void RunImpl();

private:
	int measure();
	int collect();

	VyrRangefinder _vyr_rangefinder;
	int _interval{100000};
	bool _collect_phase{false};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "tf02pro: com_err")};
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "tf02pro: read")};
};
