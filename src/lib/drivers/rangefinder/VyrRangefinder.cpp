/*
 * Keeps a single distance_sensor record inside the publication and rewrites its time, distance and
 * quality for each measurement, so properties set earlier go out again with every one.
 */
#include "VyrRangefinder.hpp"

VyrRangefinder::VyrRangefinder(uint32_t device_id, uint8_t device_orientation)
{
	distance_sensor_s &report = _distance_sensor_pub.get();
	// Clears the whole record, so the id and orientation must be written after it.
	report = distance_sensor_s{};
	report.device_id = device_id;
	report.orientation = device_orientation;
}

void VyrRangefinder::update(const hrt_abstime &timestamp_sample, float distance, int8_t signal_quality)
{
	distance_sensor_s &report = _distance_sensor_pub.get();
	report.timestamp = timestamp_sample;
	report.current_distance = distance;
	report.signal_quality = signal_quality;

	// Unknown quality: a distance the sensor cannot measure is no measurement.
	if (signal_quality < 0 && (distance < report.min_distance || distance > report.max_distance)) {
		report.signal_quality = 0;
	}

	_distance_sensor_pub.update();
}
