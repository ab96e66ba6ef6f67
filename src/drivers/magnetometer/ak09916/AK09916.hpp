/*
 * ak09916: driver of the AK09916 magnetometer (and its AK09918 and AK09915 relatives) on I2C.
 *
 * Owns one chip at one address. After a soft reset it sets the chip measuring continuously at
 * 50 Hz and reads it every 20 ms, publishing sensor_mag through VyrMagnetometer in gauss
 * (0.0015 per count) in the board frame (-R). A sample whose magnetic sensor overflowed is
 * counted and not published.
 *
 * Runs on the work queue of its I2C bus; the failure score and the register check are those of
 * the IST8310 driver; a reset or configuration that keeps failing for 30 s starts over.
 */
#pragma once

#include <drivers/magnetometer/common/TableDrivenMagnetometer.hpp>
#include <lib/drivers/magnetometer/AKM_AK09916_registers.hpp>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

class AK09916 : public TableDrivenMagnetometer<AK09916>
{
public:
	explicit AK09916(const I2CSPIDriverConfig &config);
	~AK09916() override;

	static void print_usage();

	void RunImpl() { RunMachine(); }

	void print_status() override;

private:
	friend class TableDrivenMagnetometer<AK09916>;

	int probe() override;

	void WriteReset();
	bool ResetComplete();
	bool Configure();
	bool Read(hrt_abstime now);

	VyrMagnetometer _vyr_mag;

	perf_counter_t _magnetic_sensor_overflow_perf{perf_alloc(PC_COUNT, "ak09916: magnetic sensor overflow")};

	AKM_AK09916::AKTYPE _device{AKM_AK09916::AKTYPE::AK09916};
};
