/*
 * VyrAccelerometer: publishes one accelerometer as sensor_accel and its raw FIFO bursts as
 * sensor_accel_fifo, in the board frame and in m/s^2 (device/imu_publisher.hpp has the rules).
 *
 * A driver creates one per sensor with the device id and the mounting rotation (-R), sets the
 * range and the scale (m/s^2 per raw count; default range 16 g, scale 1), the temperature and
 * its error count, and hands it raw samples with update() or updateFIFO().
 */
#pragma once

#include <lib/drivers/device/imu_publisher.hpp>

#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_accel_fifo.h>

class VyrAccelerometer : public device::imu::Publisher<sensor_accel_s, sensor_accel_fifo_s>
{
public:
	/* Full scale by default: 16 g. */
	static constexpr float kDefaultRange = 16.f * 9.80665f;

	explicit VyrAccelerometer(uint32_t device_id, enum Rotation rotation = ROTATION_NONE) :
		Publisher(ORB_ID::sensor_accel, ORB_ID::sensor_accel_fifo, device_id, rotation, kDefaultRange)
	{
	}
};
