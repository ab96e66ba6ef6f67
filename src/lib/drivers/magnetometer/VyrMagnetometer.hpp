/*
 * VyrMagnetometer: publishes one magnetometer as sensor_mag, rotated into the board frame and in
 * gauss.
 *
 * A driver creates one per sensor with the device id and the mounting rotation (-R), sets the
 * scale (gauss per raw count, default 1), the temperature and its error count, and hands it raw
 * samples with update(). The sensor_mag instance is taken on the first sample and given back
 * when the object goes away. Used from the driver's thread only.
 */
#pragma once

#include <lib/conversion/rotation.h>
#include <lib/drivers/device/SensorPublication.hpp>

#include <drivers/drv_hrt.h>
#include <vEDO/topics/sensor_mag.h>

#include <math.h>
#include <stdint.h>

class VyrMagnetometer
{
public:
	explicit VyrMagnetometer(uint32_t device_id, enum Rotation rotation = ROTATION_NONE) :
		_device_id(device_id), _rotation(rotation) {}

	VyrMagnetometer(const VyrMagnetometer &) = delete;
	VyrMagnetometer &operator=(const VyrMagnetometer &) = delete;

	uint32_t get_device_id() const { return _device_id; }
	/* The sensor_mag instance (taken now if no sample was published yet), -1 on failure. */
	int get_instance() { return _sensor_pub.get_instance(); }

	void set_device_id(uint32_t device_id) { _device_id = device_id; }
	/* Replaces bits 16-23 of the device id. */
	void set_device_type(uint8_t devtype)
	{
		_device_id = (_device_id & ~0x00ff0000u) | (static_cast<uint32_t>(devtype) << 16);
	}
	void set_error_count(uint32_t error_count) { _error_count = error_count; }
	void set_scale(float scale) { _scale = scale; }
	void set_temperature(float temperature) { _temperature = temperature; }

	/* One raw sample in the chip's axes. */
	void update(const hrt_abstime &timestamp_sample, float x, float y, float z);

private:
	device::SensorPublication<sensor_mag_s> _sensor_pub{ORB_ID::sensor_mag};

	uint32_t _device_id;
	const enum Rotation _rotation;
	float _scale{1.f};
	float _temperature{NAN};
	uint32_t _error_count{0};
};
