/*
 * lsm303agr: driver of the magnetometer of the LSM303AGR on SPI.
 *
 * Owns one chip at one chip select. At start it checks the chip with its self test (the verdict
 * is logged and does not stop the driver), then asks for one measurement at a time at 100 Hz and
 * collects it 10 ms later, publishing sensor_mag through VyrMagnetometer in gauss (0.0015 per
 * count) in the board frame (-R). Saturated samples are counted and not published.
 *
 * Runs on the work queue of its SPI bus.
 */
#pragma once

#include "lsm303agr_registers.hpp"

#include <lib/drivers/device/SPI.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>
#include <lib/perf/perf_counter.h>

class LSM303AGR : public device::SPI, public I2CSPIDriver<LSM303AGR>
{
public:
	explicit LSM303AGR(const I2CSPIDriverConfig &config);
	~LSM303AGR() override;

	static void print_usage();

	void RunImpl();

	int init() override;
	void print_status() override;

	uint8_t read_reg(unsigned reg) override;
	int write_reg(unsigned reg, uint8_t value) override;

private:
	int probe() override;

	void reset();
	void self_test();
	void measure();
	int collect();

	/* The mean of n readings of the three outputs (counts). */
	void average_outputs(int n, float mean[3]);

	VyrMagnetometer _vyr_mag;

	bool _collect_phase{false};
	uint32_t _measure_interval{0};
	uint32_t _call_mag_interval{0};
	int _mag_samplerate{100};

	perf_counter_t _mag_sample_perf{perf_alloc(PC_ELAPSED, "lsm303agr: mag_read")};
	perf_counter_t _bad_registers{perf_alloc(PC_COUNT, "lsm303agr: bad_reg")};
	perf_counter_t _bad_values{perf_alloc(PC_COUNT, "lsm303agr: bad_val")};

	static constexpr float _mag_range_ga{49.152f};
};
