/*
 * iis2mdc: driver of the IIS2MDC magnetometer on I2C.
 *
 * Owns one chip through its I2C interface object. It sets the chip measuring continuously at
 * 100 Hz with temperature compensation and reads it every 10 ms when its status shows new data,
 * publishing sensor_mag through VyrMagnetometer in gauss (0.0015259022 per count) with the
 * chip's temperature, in the board frame (-R). A status without new data counts a comms error.
 *
 * Runs on the work queue of its bus.
 */
#pragma once

#include "iis2mdc_registers.hpp"

#include <drivers/magnetometer/common/InterfaceDriver.hpp>
#include <drivers/magnetometer/common/MagnetometerInterface.hpp>
#include <lib/perf/perf_counter.h>

class IIS2MDC_I2C : public MagnetometerI2C
{
public:
	explicit IIS2MDC_I2C(const I2CSPIDriverConfig &config);
};

class IIS2MDC : public InterfaceDriver<IIS2MDC, IIS2MDC_I2C, void>
{
public:
	IIS2MDC(device::Device *interface, const I2CSPIDriverConfig &config);
	~IIS2MDC() override;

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
		uint8_t tout0;
		uint8_t tout1;
	};


	perf_counter_t _sample_count{perf_alloc(PC_COUNT, "iis2mdc_read")};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "iis2mdc_comms_errors")};
};
