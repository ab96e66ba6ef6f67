/*
 * qmc5883l: driver of the QMC5883L magnetometer on I2C.
 *
 * Owns one chip at one address. After a soft reset it sets the chip measuring continuously at
 * 50 Hz in its +-2 G range and reads it every 20 ms, publishing sensor_mag through
 * VyrMagnetometer in gauss (1/12000 per count) in the board frame (-R). The chip's data-ready flag
 * is not trusted: a reading equal in all three axes to the one before is stale and counts as a
 * failure; an overflowing reading is not published either.
 *
 * Runs on the work queue of its I2C bus; failures, the register check and the resets are those of
 * the IST8310 driver.
 */
#pragma once

#include "QST_QMC5883L_registers.hpp"

#include <drivers/magnetometer/common/TableDrivenMagnetometer.hpp>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

class QMC5883L : public TableDrivenMagnetometer<QMC5883L>
{
public:
	explicit QMC5883L(const I2CSPIDriverConfig &config);

	static void print_usage();

	void RunImpl() { RunMachine(); }

private:
	friend class TableDrivenMagnetometer<QMC5883L>;

	int probe() override;

	void WriteReset();
	bool ResetComplete();
	bool Configure();
	bool Read(hrt_abstime now);

	VyrMagnetometer _vyr_mag;

	int16_t _prev_data[3] {};
};
