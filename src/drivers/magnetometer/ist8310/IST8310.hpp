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

#include <drivers/magnetometer/common/TableDrivenMagnetometer.hpp>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

class IST8310 : public TableDrivenMagnetometer<IST8310>
{
public:
	explicit IST8310(const I2CSPIDriverConfig &config);

	static void print_usage();

	void RunImpl() { RunMachine(); }

private:
	friend class TableDrivenMagnetometer<IST8310>;

	int probe() override;

	void WriteReset();
	bool ResetComplete();
	bool Configure();
	void StartMeasurement();
	bool Read(hrt_abstime now);

	VyrMagnetometer _vyr_mag;
};
