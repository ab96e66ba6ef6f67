/*
 * ist8310: driver of the IST8310 magnetometer on I2C.
 *
 * Owns one chip at one address. After a soft reset it writes and checks its register table,
 * then starts a single measurement every 20 ms and reads it 20 ms later (50 Hz), publishing
 * sensor_mag through VyrMagnetometer in gauss (1/1320 per count) in the board frame (-R).
 *
 * Runs on the work queue of its I2C bus. Failed transfers and reads without new data raise a
 * failure score (more than 10 reset the chip); one register of the table is checked again at
 * most every 100 ms and after every failure, and a register found changed resets the chip.
 */
#pragma once

#include "iSentek_IST8310_registers.hpp"

#include <drivers/magnetometer/common/RegisterTableDevice.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

class IST8310 : public RegisterTableDevice, public I2CSPIDriver<IST8310>
{
public:
	explicit IST8310(const I2CSPIDriverConfig &config);
	~IST8310() override;

	static void print_usage();

	void RunImpl();

	void print_status() override;

private:
	int probe() override;
	bool Reset() override;

	VyrMagnetometer _vyr_mag;

	perf_counter_t _reset_perf{perf_alloc(PC_COUNT, "ist8310: reset")};

	enum class STATE : uint8_t {
		RESET = 0,
		WAIT_FOR_RESET = 1,
		CONFIGURE = 2,
		MEASURE = 3,
		READ = 4,
	} _state{STATE::RESET};
};
