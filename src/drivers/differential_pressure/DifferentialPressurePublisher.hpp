/*
 * The differential_pressure publication shared by the airspeed-sensor drivers: one topic
 * instance per sensor, the sign turned when SENS_DPRES_REV is 1 (read at every publication, so a
 * change applies at once; for sensors whose ports are swapped).
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/SensorPublication.hpp>
#include <lib/parameters/param.h>
#include <vEDO/topics/differential_pressure.h>

class DifferentialPressurePublisher
{
public:
	void publish(uint32_t device_id, hrt_abstime timestamp_sample, float pressure_pa, float temperature_degc,
		     uint32_t error_count)
	{
		int32_t reverse = 0;

		if (_reverse_param != PARAM_INVALID) {
			param_get(_reverse_param, &reverse);
		}

		differential_pressure_s report{};
		report.timestamp_sample = timestamp_sample;
		report.device_id = device_id;
		report.differential_pressure_pa = reverse == 1 ? -pressure_pa : pressure_pa;
		report.temperature = temperature_degc;
		report.error_count = error_count;
		report.timestamp = hrt_absolute_time();
		_pub.publish(report);
	}

private:
	device::SensorPublication<differential_pressure_s> _pub{ORB_ID::differential_pressure};
	const param_t _reverse_param{param_find("SENS_DPRES_REV")};
};
