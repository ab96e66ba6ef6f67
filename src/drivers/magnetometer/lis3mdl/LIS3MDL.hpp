/*
 * lis3mdl: driver of the LIS3MDL magnetometer on I2C or SPI.
 *
 * Owns one chip through its bus-interface object. It sets the chip measuring continuously at
 * 80 Hz in its +-4 G range and reads it every 12.5 ms with its temperature, publishing
 * sensor_mag through VyrMagnetometer in gauss (1/6842 per count) in the board frame (-R). A
 * failed read writes the chip's default configuration again and reads again at once. The verb
 * `reset` writes the configuration again on the instance's work queue.
 *
 * Runs on the work queue of its bus.
 */
#pragma once

#include "lis3mdl_registers.hpp"

#include <drivers/magnetometer/common/InterfaceDriver.hpp>
#include <drivers/magnetometer/common/MagnetometerInterface.hpp>
#include <lib/perf/perf_counter.h>

class LIS3MDL_I2C : public MagnetometerI2C
{
public:
	explicit LIS3MDL_I2C(const I2CSPIDriverConfig &config);
};

class LIS3MDL_SPI : public MagnetometerSPI
{
public:
	explicit LIS3MDL_SPI(const I2CSPIDriverConfig &config);
};

class LIS3MDL : public InterfaceDriver<LIS3MDL, LIS3MDL_I2C, LIS3MDL_SPI>
{
public:
	LIS3MDL(device::Device *interface, const I2CSPIDriverConfig &config);
	~LIS3MDL() override;

	static void print_usage();

	void RunImpl();

	virtual int init();
	void print_status() override;
	void custom_method(const BusCLIArguments &cli) override;

	/* The default configuration and the range written again: 0, or -1 when the range failed. */
	int reset();

private:
	enum class OPERATING_MODE : uint8_t {
		CONTINUOUS = 0,
		SINGLE = 1,
	};

	int write_defaults();
	int set_range(unsigned range_ga);
	int measure();
	int collect();


	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "lis3mdl: comms_errors")};
	perf_counter_t _conf_errors{perf_alloc(PC_COUNT, "lis3mdl: conf_errors")};
	perf_counter_t _range_errors{perf_alloc(PC_COUNT, "lis3mdl: range_errors")};
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "lis3mdl: read")};

	bool _continuous_mode_set{false};
	OPERATING_MODE _mode{OPERATING_MODE::CONTINUOUS};
	uint32_t _measure_interval{0};
	float _range_ga{4.f};

	uint8_t _cntl_reg1{0xFC}; // temperature on, ultra-high performance x and y, 80 Hz
	uint8_t _cntl_reg2{0x00}; // +-4 G
	uint8_t _cntl_reg3{0x00}; // continuous
	uint8_t _cntl_reg4{0x0C}; // ultra-high performance z
	uint8_t _cntl_reg5{0x00};
	uint8_t _range_bits{0};
};
