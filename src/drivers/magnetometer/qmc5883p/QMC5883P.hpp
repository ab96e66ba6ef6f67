/*
 * qmc5883p: driver of the QMC5883P magnetometer on I2C.
 *
 * Owns one chip at one address. After a reset it sets the chip measuring continuously at 50 Hz
 * in its +-2 G range and reads it every 20 ms, publishing sensor_mag through VyrMagnetometer in
 * gauss (1/12000 per count) in the board frame (-R). A register check that fails says which bits
 * were lost.
 *
 * Runs on the work queue of its I2C bus; failures, the register check and the resets are those of
 * the IST8310 driver.
 */
#pragma once

#include "QST_QMC5883P_registers.hpp"

#include <drivers/magnetometer/common/TableDrivenMagnetometer.hpp>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

class QMC5883P : public TableDrivenMagnetometer<QMC5883P>
{
public:
	explicit QMC5883P(const I2CSPIDriverConfig &config);

	static void print_usage();

	void RunImpl() { RunMachine(); }

private:
	friend class TableDrivenMagnetometer<QMC5883P>;

	int probe() override;
	bool RegisterCheck(const register_config_t &reg_cfg) override;

	void WriteReset();
	bool ResetComplete();
	bool Configure();
	bool Read(hrt_abstime now);

	VyrMagnetometer _vyr_mag;
};
