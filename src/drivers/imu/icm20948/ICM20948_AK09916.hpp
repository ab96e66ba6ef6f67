/*
 * The AK09916 magnetometer inside the ICM20948 package, read through the ICM20948's I2C master:
 * a work item of its own on the IMU's bus queue that resets the magnetometer, checks its
 * identity, sets it to 50 Hz and then every 20 ms takes the block the master keeps reading into
 * the IMU's external sensor registers, publishing sensor_mag through VyrMagnetometer (the IMU's
 * device id with device type 0x09, the IMU's rotation, 0.0015 gauss per count).
 *
 * Its failures reset only itself; the IMU resets it whenever its own configuration succeeds.
 */
#pragma once

#include "InvenSense_ICM20948_registers.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>
#include <lib/perf/perf_counter.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>

class ICM20948;

class ICM20948_AK09916 : public vyr::ScheduledWorkItem
{
public:
	ICM20948_AK09916(ICM20948 &icm20948, enum Rotation rotation);
	~ICM20948_AK09916() override;

	void Reset();
	void PrintInfo();

private:
	void Run() override;

	ICM20948 &_icm20948;

	VyrMagnetometer _vyr_mag;

	perf_counter_t _bad_transfer_perf{perf_alloc(PC_COUNT, "icm20948_ak09916: bad transfer")};
	perf_counter_t _magnetic_sensor_overflow_perf{perf_alloc(PC_COUNT, "icm20948_ak09916: magnetic sensor overflow")};

	hrt_abstime _reset_timestamp{0};
	int32_t _failure_count{0};

	enum class STATE : uint8_t {
		RESET = 0,
		READ_WHO_AM_I = 1,
		WAIT_FOR_RESET = 2,
		READ = 3,
	} _state{STATE::RESET};
};
