/*
 * Turns one raw sample into a sensor_mag record, rotating before scaling and adding the stored
 * temperature and error count.
 */
#include "VyrMagnetometer.hpp"

void VyrMagnetometer::update(const hrt_abstime &timestamp_sample, float x, float y, float z)
{
	// Rotates the by-value parameters in place, so the caller's sample is unchanged.
	rotate_3f(_rotation, x, y, z);

	sensor_mag_s report{};
	report.timestamp_sample = timestamp_sample;
	report.device_id = _device_id;
	report.x = x * _scale;
	report.y = y * _scale;
	report.z = z * _scale;
	report.temperature = _temperature;
	report.error_count = _error_count;
	report.timestamp = hrt_absolute_time();
	_sensor_pub.publish(report);
}
