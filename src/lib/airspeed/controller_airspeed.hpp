/*
 * The airspeed a fixed-wing control loop (attitude or rates) flies by, from the validated
 * airspeed record and the vehicle status.
 *
 * Pure function; no allocation; any context.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/vehicle_status.h>

#include <math.h>

/*
 * The measured calibrated airspeed (m/s, at least 0.5) when use_measured is set and the record is
 * finite and younger than timeout_us at now; else stall_m_s for a VTOL hovering as a multicopter
 * (not in transition), which flies far below the trim airspeed; else trim_m_s.
 */
inline float controller_airspeed(const airspeed_validated_s &airspeed, const vehicle_status_s &status,
				 hrt_abstime now, hrt_abstime timeout_us, bool use_measured, float stall_m_s,
				 float trim_m_s)
{
	const bool measured_valid = isfinite(airspeed.calibrated_airspeed_m_s) && airspeed.timestamp != 0
				    && now < airspeed.timestamp + timeout_us;

	if (use_measured && measured_valid) {
		return fmaxf(0.5f, airspeed.calibrated_airspeed_m_s);
	}

	if (status.is_vtol && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING
	    && !status.in_transition_mode) {
		return stall_m_s;
	}

	return trim_m_s;
}
