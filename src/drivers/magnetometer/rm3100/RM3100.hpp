/*
 * rm3100: driver of the RM3100 magnetometer on I2C or SPI.
 *
 * Owns one chip through its bus-interface object. At start it runs the chip's built-in self
 * test (a failure is logged, not fatal), then sets the chip measuring continuously with 200
 * cycle counts and reads it every 13 ms, publishing sensor_mag through VyrMagnetometer in gauss
 * (1/7500 per count) in the board frame (-R). A failed read, a value beyond the chip's 800 uT or
 * a reading equal in all three axes to the one before raises a failure score; above 10 the chip
 * is configured again.
 *
 * Runs on the work queue of its bus.
 */
#pragma once

#include "rm3100_registers.hpp"

#include <drivers/magnetometer/common/InterfaceDriver.hpp>
#include <drivers/magnetometer/common/MagnetometerInterface.hpp>
#include <lib/perf/perf_counter.h>

class RM3100_I2C : public MagnetometerI2C
{
public:
	explicit RM3100_I2C(const I2CSPIDriverConfig &config);
};

class RM3100_SPI : public MagnetometerSPI
{
public:
	explicit RM3100_SPI(const I2CSPIDriverConfig &config);
};

class RM3100 : public InterfaceDriver<RM3100, RM3100_I2C, RM3100_SPI>
{
public:
	RM3100(device::Device *interface, const I2CSPIDriverConfig &config);
	~RM3100() override;

	static void print_usage();

	void RunImpl();

	int init();
	void print_status() override;

private:
	/* 0, or the error of the step that failed (logged). */
	int self_test();
	void set_default_register_values();
	int write(uint8_t reg, uint8_t value);


	perf_counter_t _reset_perf{perf_alloc(PC_COUNT, "rm3100: reset")};
	perf_counter_t _range_error_perf{perf_alloc(PC_COUNT, "rm3100: range error")};
	perf_counter_t _bad_transfer_perf{perf_alloc(PC_COUNT, "rm3100: bad transfer")};

	int32_t _raw_data_prev[3] {};
	int32_t _failure_count{0};
};
