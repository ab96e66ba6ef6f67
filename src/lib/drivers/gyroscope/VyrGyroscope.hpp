/*
 * VyrGyroscope: publishes one gyroscope as sensor_gyro and its raw FIFO bursts as
 * sensor_gyro_fifo, in the board frame and in rad/s (device/imu_publisher.hpp has the rules).
 *
 * A driver creates one per sensor with the device id and the mounting rotation (-R), sets the
 * range and the scale (rad/s per raw count; default range 2000 deg/s, scale 1), the temperature
 * and its error count, and hands it raw samples with update() or updateFIFO().
 */
#pragma once

#include <lib/drivers/device/imu_publisher.hpp>

#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_gyro_fifo.h>

class VyrGyroscope : public device::imu::Publisher<sensor_gyro_s, sensor_gyro_fifo_s>
{
public:
	/* Full scale by default: 2000 deg/s in rad/s. */
	static constexpr float kDefaultRange = 34.906586f;

	explicit VyrGyroscope(uint32_t device_id, enum Rotation rotation = ROTATION_NONE) :
		Publisher(ORB_ID::sensor_gyro, ORB_ID::sensor_gyro_fifo, device_id, rotation, kDefaultRange)
	{
	}
};
