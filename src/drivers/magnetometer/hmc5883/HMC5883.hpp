/*
 * hmc5883: driver of the HMC5883 magnetometer on I2C or SPI.
 *
 * Owns one chip through its bus-interface object. It starts a single measurement, collects it
 * 6666 us later and starts the next one at once (150 Hz), publishing sensor_mag through
 * VyrMagnetometer in gauss (by the range, 1/820 per count at the default +-1.9 Ga) in the board
 * frame (-R). Samples beyond +-2048 counts are dropped. With -T the chip compensates its
 * temperature, which is read every 11 samples and published; ten failed temperature reads turn
 * the compensation off. The range and configuration registers are repaired every 256 samples.
 *
 * On a bus inside the board the chip sits turned: x and y are negated before the axes are
 * turned into the published (-y, x, z). Runs on the work queue of its bus.
 */
#pragma once

#include "hmc5883_registers.hpp"

#include <drivers/magnetometer/common/InterfaceDriver.hpp>
#include <drivers/magnetometer/common/MagnetometerInterface.hpp>
#include <lib/perf/perf_counter.h>

class HMC5883_I2C : public MagnetometerI2C
{
public:
	explicit HMC5883_I2C(const I2CSPIDriverConfig &config);
};

class HMC5883_SPI : public MagnetometerSPI
{
public:
	explicit HMC5883_SPI(const I2CSPIDriverConfig &config);
};

class HMC5883 : public InterfaceDriver<HMC5883, HMC5883_I2C, HMC5883_SPI>
{
public:
	HMC5883(device::Device *interface, const I2CSPIDriverConfig &config);
	~HMC5883() override;

	static I2CSPIDriverBase *instantiate(const I2CSPIDriverConfig &config, int runtime_instance);
	static void print_usage();

	void RunImpl();

	int init();
	void print_status() override;

	/* Turns the chip's temperature compensation on or off: whether the register took it, or
	 * -EIO after a failed transfer. */
	int set_temperature_compensation(bool enable);

	/* Picks the range for a request (0 0.88, 1 1.3, 2 1.9, 3 2.5, 4 4.0, 5 5.6, 6 and more 8.1 Ga)
	 * and the publisher's scale; whether the chip's register differs from what was written. */
	bool set_range(unsigned range);

private:
	int reset();
	void check_range();
	void check_conf();
	int measure();
	int collect();
	void start();


	uint32_t _measure_interval{0};
	float _range_ga{1.9f};
	bool _collect_phase{false};

	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "hmc5883: read")};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "hmc5883: com_err")};
	perf_counter_t _range_errors{perf_alloc(PC_COUNT, "hmc5883: rng_err")};
	perf_counter_t _conf_errors{perf_alloc(PC_COUNT, "hmc5883: conf_err")};

	uint8_t _range_bits{0};
	uint8_t _conf_reg{0};
	uint8_t _temperature_counter{0};
	uint8_t _temperature_error_count{0};
};
