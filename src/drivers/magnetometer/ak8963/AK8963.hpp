/*
 * ak8963: driver of the AK8963 magnetometer on I2C.
 *
 * Owns one chip at one address. After a soft reset it reads the chip's sensitivity adjustments
 * from its fuse ROM (once; an adjustment byte of 0x00 or 0xFF is not believed and read again
 * after the next reset), sets the chip measuring continuously in 16-bit mode at 100 Hz and reads
 * it every 10 ms. Each chip axis is multiplied by its own adjustment, then the axes are turned
 * into the published x = HY, y = -HX, z = HZ; sensor_mag goes out through VyrMagnetometer in
 * gauss (0.0015 per count) in the board frame (-R). Overflowing samples are not published.
 *
 * Runs on the work queue of its I2C bus. More than 10 consecutive failed reads, or its register
 * found changed, reset the chip.
 */
#pragma once

#include "AKM_AK8963_registers.hpp"

#include <drivers/magnetometer/common/RegisterTableDevice.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

class AK8963 : public RegisterTableDevice, public I2CSPIDriver<AK8963>
{
public:
	explicit AK8963(const I2CSPIDriverConfig &config);
	~AK8963() override;

	static void print_usage();

	void RunImpl();

	void print_status() override;

private:
	int probe() override;
	bool Reset() override;
	bool Configure();
	bool CheckRegister(hrt_abstime timestamp_sample);

	VyrMagnetometer _vyr_mag;

	perf_counter_t _transfer_perf{perf_alloc(PC_ELAPSED, "ak8963: transfer")};
	perf_counter_t _magnetic_sensor_overflow_perf{perf_alloc(PC_COUNT, "ak8963: magnetic sensor overflow")};

	uint32_t _consecutive_failures{0};
	bool _sensitivity_adjustments_loaded{false};
	float _sensitivity[3] {1.f, 1.f, 1.f}; // ASAX, ASAY, ASAZ

	enum class STATE : uint8_t {
		RESET = 0,
		WAIT_FOR_RESET = 1,
		READ_SENSITIVITY_ADJUSTMENTS = 2,
		CONFIGURE = 3,
		READ = 4,
	} _state{STATE::RESET};
};
