/*
 * mmc5983ma: driver of the MMC5983MA magnetometer on I2C or SPI.
 *
 * Owns one chip through its bus-interface object. It measures after a SET pulse, then after a
 * RESET pulse (5 ms each; a measurement not done after four polls is given up), and publishes
 * half the difference of the pair, which cancels the sensor's offset, as sensor_mag through
 * VyrMagnetometer in gauss in the board frame (-R).
 *
 * Runs on the work queue of its bus.
 */
#pragma once

#include "mmc5983ma_registers.hpp"

#include <drivers/magnetometer/common/InterfaceDriver.hpp>
#include <drivers/magnetometer/common/MagnetometerInterface.hpp>
#include <lib/perf/perf_counter.h>

class MMC5983MA_I2C : public MagnetometerI2C
{
public:
	explicit MMC5983MA_I2C(const I2CSPIDriverConfig &config);
};

class MMC5983MA_SPI : public MagnetometerSPI
{
public:
	explicit MMC5983MA_SPI(const I2CSPIDriverConfig &config);
};

class MMC5983MA : public InterfaceDriver<MMC5983MA, MMC5983MA_I2C, MMC5983MA_SPI>
{
public:
	MMC5983MA(device::Device *interface, const I2CSPIDriverConfig &config);
	~MMC5983MA() override;

	static void print_usage();

	void RunImpl();

	int init();
	void print_status() override;

private:
	struct SensorData {
		uint8_t xout0;
		uint8_t xout1;
		uint8_t yout0;
		uint8_t yout1;
		uint8_t zout0;
		uint8_t zout1;
		uint8_t xyzout2;
		uint8_t tout;
	};

	enum class State : uint8_t {
		Measure = 0,
		Collect = 1,
	};

	void publish();


	State _state{State::Measure};
	uint8_t _sample_index{0};
	uint8_t _collect_retries{0};
	SensorData _measurements[2] {};

	perf_counter_t _sample_count{perf_alloc(PC_COUNT, "mmc5983ma_read")};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "mmc5983ma_comms_errors")};
};
