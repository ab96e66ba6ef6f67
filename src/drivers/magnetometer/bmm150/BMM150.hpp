/*
 * bmm150: driver of the BMM150 magnetometer on I2C.
 *
 * Owns one chip at one address. After a soft reset it runs the chip's self test, reads the trim
 * coefficients, writes and checks its register table (normal mode, 20 Hz) and reads the chip
 * every 50 ms, compensating each sample with the trim coefficients and the hall resistance and
 * publishing sensor_mag through VyrMagnetometer in gauss (0.01 per microtesla) in the board frame
 * (-R). Overflowing samples are counted and not published.
 *
 * Runs on the work queue of its I2C bus. The failure score and the register check are those of
 * the IST8310 driver; a failing self test resets the chip (four times; from the fifth failure the
 * driver measures anyway), zero trim coefficients count a bad register and reset.
 */
#pragma once

#include "Bosch_BMM150_registers.hpp"

#include <drivers/magnetometer/common/RegisterTableDevice.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

class BMM150 : public RegisterTableDevice, public I2CSPIDriver<BMM150>
{
public:
	explicit BMM150(const I2CSPIDriverConfig &config);
	~BMM150() override;

	static void print_usage();

	void RunImpl();

	void print_status() override;

private:
	int probe() override;
	bool Reset() override;
	bool ReadTrim();
	bool Read(hrt_abstime now);

	float compensate_x(int16_t x, uint16_t rhall) const;
	float compensate_y(int16_t y, uint16_t rhall) const;
	float compensate_z(int16_t z, uint16_t rhall) const;

	Bosch_BMM150::trim_registers _trim_data{};

	VyrMagnetometer _vyr_mag;

	perf_counter_t _reset_perf{perf_alloc(PC_COUNT, "bmm150: reset")};
	perf_counter_t _overflow_perf{perf_alloc(PC_COUNT, "bmm150: overflow")};
	perf_counter_t _self_test_failed_perf{perf_alloc(PC_COUNT, "bmm150: self test failed")};

	enum class STATE : uint8_t {
		RESET = 0,
		WAIT_FOR_RESET = 1,
		SELF_TEST_CHECK = 2,
		READ_TRIM = 3,
		CONFIGURE = 4,
		READ = 5,
	} _state{STATE::RESET};
};
