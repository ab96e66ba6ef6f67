/*
 * ms5525dso: driver of the MS5525DSO differential-pressure (airspeed) sensor on I2C.
 *
 * Owns one chip. At start it resets the chip and reads and checks its calibration PROM. Then,
 * every 10 ms on the work queue of its bus, it reads the conversion started 10 ms before and
 * starts the next one: ten pressure conversions, then one temperature conversion. Every pressure
 * conversion is compensated with the latest temperature and published on differential_pressure
 * (Pa, degC; the sign turned by SENS_DPRES_REV). Failures count "ms5525dso: communication
 * errors" (the published error count); the driver never stops on its own.
 */
#pragma once

#include "../DifferentialPressurePublisher.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>

class MS5525DSO : public device::I2C, public I2CSPIDriver<MS5525DSO>
{
public:
	static constexpr uint8_t DEVTYPE = 0x49;
	static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x76;
	static constexpr uint32_t I2C_SPEED = 100 * 1000;

	explicit MS5525DSO(const I2CSPIDriverConfig &config);
	~MS5525DSO() override;

	static void print_usage();

	int init() override;
	void print_status() override;

	void RunImpl();

	/* CRC-4 of the 8 PROM words (word 7's low byte left out), which word 7's low four bits hold. */
	static uint8_t prom_crc4(const uint16_t prom[8]);

private:
	static constexpr uint8_t CMD_RESET = 0x1E;
	static constexpr uint8_t CMD_ADC_READ = 0x00;
	static constexpr uint8_t CMD_PROM_START = 0xA0;
	static constexpr uint8_t CMD_CONVERT_PRES = 0x48; // oversampling 4096
	static constexpr uint8_t CMD_CONVERT_TEMP = 0x58;

	// Exponents of the compensation of the 1 psi part.
	static constexpr uint8_t Q1 = 15;
	static constexpr uint8_t Q2 = 17;
	static constexpr uint8_t Q3 = 7;
	static constexpr uint8_t Q4 = 5;
	static constexpr uint8_t Q5 = 7;
	static constexpr uint8_t Q6 = 21;

	int probe() override;

	bool init_ms5525dso();
	int measure();
	int collect();

	uint8_t _current_cmd{CMD_CONVERT_PRES};
	unsigned _pressure_count{0};

	uint16_t C1{0};
	uint16_t C2{0};
	uint16_t C3{0};
	uint16_t C4{0};
	uint16_t C5{0};
	uint16_t C6{0};
	int64_t Tref{0};

	uint32_t D1{0};
	uint32_t D2{0};

	bool _inited{false};
	unsigned _measure_interval{10000};
	unsigned _conversion_interval{10000};
	bool _sensor_ok{false};
	bool _collect_phase{false};

	DifferentialPressurePublisher _differential_pressure_pub;

	perf_counter_t _sample_perf;
	perf_counter_t _comms_errors;
};
