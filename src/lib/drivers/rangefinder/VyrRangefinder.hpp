/*
 * VyrRangefinder: publishes one distance sensor as distance_sensor.
 *
 * The object holds the record: a driver sets the sensor's fixed properties once (type, range
 * limits, fields of view, orientation) and then hands it each measurement with update(). The
 * record carries the time of the measurement, not of the publication. A distance outside the
 * sensor's range reported with unknown quality is published as invalid (quality 0). The
 * distance_sensor instance is taken on the first measurement and given back when the object goes
 * away. Used from the driver's thread only.
 */
#pragma once

#include <lib/drivers/device/SensorPublication.hpp>

#include <drivers/drv_hrt.h>
#include <vEDO/topics/distance_sensor.h>

#include <stdint.h>

class VyrRangefinder
{
public:
	explicit VyrRangefinder(uint32_t device_id,
				uint8_t device_orientation = distance_sensor_s::ROTATION_DOWNWARD_FACING);

	VyrRangefinder(const VyrRangefinder &) = delete;
	VyrRangefinder &operator=(const VyrRangefinder &) = delete;

	uint32_t get_device_id() { return _distance_sensor_pub.get().device_id; }
	int get_instance() { return _distance_sensor_pub.get_instance(); }

	void set_device_id(uint32_t device_id) { _distance_sensor_pub.get().device_id = device_id; }
	/* Replaces bits 16-23 of the device id. */
	void set_device_type(uint8_t devtype)
	{
		uint32_t &id = _distance_sensor_pub.get().device_id;
		id = (id & ~0x00ff0000u) | (static_cast<uint32_t>(devtype) << 16);
	}
	/* distance_sensor_s::MAV_DISTANCE_SENSOR_* */
	void set_rangefinder_type(uint8_t rangefinder_type) { _distance_sensor_pub.get().type = rangefinder_type; }
	void set_min_distance(float distance) { _distance_sensor_pub.get().min_distance = distance; }
	void set_max_distance(float distance) { _distance_sensor_pub.get().max_distance = distance; }
	/* Both fields of view (rad). */
	void set_fov(float fov)
	{
		set_hfov(fov);
		set_vfov(fov);
	}
	void set_hfov(float fov) { _distance_sensor_pub.get().h_fov = fov; }
	void set_vfov(float fov) { _distance_sensor_pub.get().v_fov = fov; }
	/* distance_sensor_s::MODE_* */
	void set_mode(uint8_t mode) { _distance_sensor_pub.get().mode = mode; }
	/* distance_sensor_s::ROTATION_* */
	void set_orientation(uint8_t device_orientation) { _distance_sensor_pub.get().orientation = device_orientation; }

	/* One measurement (m). signal_quality: 0 invalid ... 100 best, -1 unknown. */
	void update(const hrt_abstime &timestamp_sample, float distance, int8_t signal_quality = -1);

private:
	device::SensorPublication<distance_sensor_s, vEDO::PublicationMultiData<distance_sensor_s>>
	_distance_sensor_pub{ORB_ID::distance_sensor};
};
