/*
 * ist8308: driver of the IST8308 magnetometer on I2C.
 *
 * Owns one chip at one address. After a soft reset it writes and checks its register table,
 * which sets the chip measuring continuously, and reads it every 20 ms, publishing sensor_mag
 * through VyrMagnetometer in gauss (1/1320 per count) in the board frame (-R).
 *
 * Runs on the work queue of its I2C bus; failures, the register check and the resets are those
 * of the IST8310 driver.
 */
#pragma once

#include "iSentek_IST8308_registers.hpp"

#include <drivers/magnetometer/common/TableDrivenMagnetometer.hpp>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

class IST8308 : public TableDrivenMagnetometer<IST8308>
{
public:
	explicit IST8308(const I2CSPIDriverConfig &config);

	static void print_usage();

	void RunImpl() { RunMachine(); }

private:
	friend class TableDrivenMagnetometer<IST8308>;

	int probe() override;

	void WriteReset();
	bool ResetComplete();
	bool Configure();
	bool Read(hrt_abstime now);

	VyrMagnetometer _vyr_mag;
};
