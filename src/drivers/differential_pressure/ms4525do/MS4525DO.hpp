/*
 * ms4525do: driver of the MS4525DO differential-pressure (airspeed) sensor on I2C.
 *
 * Owns one chip. On the work queue of its bus it requests a measurement, reads the result twice
 * 2 ms later and publishes on differential_pressure (Pa, degC; the sign turned by
 * SENS_DPRES_REV) when the two reads show one fresh sample: the first read fresh, the second
 * stale with the same pressure and temperature, less than 20 ms after the request. A cycle takes
 * 12 ms. Failed transfers count "ms4525do: communication errors" (the published error count),
 * the chip's fault status "ms4525do: fault detected"; the driver never stops on its own.
 */
#pragma once

#include "../DifferentialPressurePublisher.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>

class MS4525DO : public device::I2C, public I2CSPIDriver<MS4525DO>
{
public:
	static constexpr uint8_t DEVTYPE = 0x48;
	static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x28;
	static constexpr uint32_t I2C_SPEED = 100 * 1000;

	explicit MS4525DO(const I2CSPIDriverConfig &config);
	~MS4525DO() override;

	static void print_usage();

	int init() override;
	void print_status() override;

	void RunImpl();

	/* Differential pressure (Pa) of a 14-bit pressure count, temperature (degC) of an 11-bit
	 * temperature count. */
	static float pressure_pa(int16_t raw);
	static float temperature_degc(uint16_t raw);

private:
	enum class STATE : uint8_t {
		MEASURE = 0,
		READ = 1,
	};

	enum STATUS : uint8_t {
		Normal_Operation = 0,
		Reserved = 1,
		Stale_Data = 2,
		Fault_Detected = 3,
	};

	int probe() override;

	STATE _state{STATE::MEASURE};
	hrt_abstime _timestamp_sample{0};

	DifferentialPressurePublisher _differential_pressure_pub;

	perf_counter_t _sample_perf;
	perf_counter_t _comms_errors;
	perf_counter_t _fault_perf;
};
