/*
 * vl53l0x: ST VL53L0X time-of-flight range finder on I2C (address 0x29).
 *
 * At start the chip is initialised (reference SPADs, the chip maker's tuning, the two reference
 * calibrations); each of its waits gives up after 500 ms and fails the start. Then it runs single
 * measurements: start one, poll every 1 ms until it is done, read it, and begin the next 50 ms
 * later. Publishes distance_sensor through VyrRangefinder (device type 0x76, 0 to 2 m, field of
 * view 25 degrees, orientation from -R, downward by default).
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

class VL53L0X : public device::I2C, public I2CSPIDriver<VL53L0X>
{
public:
	static constexpr uint8_t DEVTYPE = 0x76;
	static constexpr uint8_t DEFAULT_ADDRESS = 0x29;
	static constexpr int DEFAULT_FREQUENCY = 400000;
	/* How long the start waits for the chip at each step. */
	static constexpr hrt_abstime kWaitLimitUs = 500000;

	explicit VL53L0X(const I2CSPIDriverConfig &config);
	~VL53L0X() override;

	static void print_usage();

	int init() override;
	void print_status() override;
	void RunImpl();

private:
	int probe() override;
	int read_register(uint8_t reg, uint8_t &value);
	int write_register(uint8_t reg, uint8_t value);
	int write_regs(const uint8_t (*pairs)[2], unsigned count);
	/* Waits (1 ms polls) until (reg & mask) != 0 is want; -ETIMEDOUT after kWaitLimitUs. */
	int wait_for(uint8_t reg, uint8_t mask, bool want);
	int spad_setup();
	int single_ref_calibration(uint8_t vhv_init_byte);
	int sensor_init();
	/* true once a measurement is finished and its result pointer set. */
	bool measure();
	int collect();

	VyrRangefinder _vyr_rangefinder;
	bool _collect_phase{false};
	bool _measurement_started{false};
	bool _new_measurement{true};
	uint8_t _stop_variable{0};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "vl53l0x: com_err")};
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "vl53l0x: read")};
};
