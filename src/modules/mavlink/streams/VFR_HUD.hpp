/*
 * VFR_HUD on a new local position or airspeed: airspeed (NaN without a measuring source), ground
 * speed, heading, throttle (0 while disarmed), altitude and climb rate.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <matrix/math.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>

#include <math.h>

// Merges motion, airspeed, thrust and altitude into one display message. A change of either local
// position or airspeed triggers send(); the arming, thrust and air data topics are only sampled
// then and never cause a message themselves. get_size() follows the same two triggers.
class MavlinkStreamVFRHUD : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamVFRHUD, "VFR_HUD", MAVLINK_MSG_ID_VFR_HUD)

	unsigned get_size() override
	{
		return _lpos_sub.advertised() || _airspeed_validated_sub.advertised()
		       ? mavlink_wire_size(MAVLINK_MSG_ID_VFR_HUD_LEN) : 0;
	}

private:
	explicit MavlinkStreamVFRHUD(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _armed_sub{ORB_ID(actuator_armed)};
	vEDO::Subscription _vehicle_thrust_setpoint_0_sub{ORB_ID(vehicle_thrust_setpoint), 0};
	vEDO::Subscription _vehicle_thrust_setpoint_1_sub{ORB_ID(vehicle_thrust_setpoint), 1};
	vEDO::Subscription _airspeed_validated_sub{ORB_ID(airspeed_validated)};
	vEDO::Subscription _air_data_sub{ORB_ID(vehicle_air_data)};

	bool send() override
	{
		// updated() only tests for news and leaves it pending for the reads below.
		if (!_lpos_sub.updated() && !_airspeed_validated_sub.updated()) {
			return false;
		}

		vehicle_local_position_s lpos{};
		_lpos_sub.update(&lpos);
		airspeed_validated_s airspeed{};
		_airspeed_validated_sub.update(&airspeed);
		actuator_armed_s armed{};
		_armed_sub.copy(&armed);

		mavlink_vfr_hud_t msg{};
		// A range test, which relies on the sensor source constants being consecutive.
		const bool measured = airspeed.airspeed_source >= airspeed_validated_s::SOURCE_SENSOR_1
				      && airspeed.airspeed_source <= airspeed_validated_s::SOURCE_SENSOR_3;
		msg.airspeed = measured ? airspeed.calibrated_airspeed_m_s : NAN;
		msg.groundspeed = sqrtf(lpos.vx * lpos.vx + lpos.vy * lpos.vy);
		// Wrapped before truncation, so the result stays within 0..359: -0.5 rad becomes 331.35
		// degrees and is sent as 331.
		msg.heading = static_cast<int16_t>(stream_units::wrapped_degrees(lpos.heading));

		if (armed.armed) {
			vehicle_thrust_setpoint_s thrust0{};
			vehicle_thrust_setpoint_s thrust1{};
			_vehicle_thrust_setpoint_0_sub.copy(&thrust0);
			_vehicle_thrust_setpoint_1_sub.copy(&thrust1);
			// The stronger of the two thrust instances counts, by length and regardless of
			// direction: (0, 0, -0.5) and (0.75, 0, 0) give 75 percent.
			const float thrust = fmaxf(matrix::Vector3f(thrust0.xyz).norm(), matrix::Vector3f(thrust1.xyz).norm());
			msg.throttle = static_cast<uint16_t>(thrust * 100.0f);
		}

		vehicle_air_data_s air_data{};

		// z points down from the reference, so ref_alt 488 and z -12 give 500 m. Without a valid
		// global height the barometric altitude serves, and failing that the field stays 0.
		if (lpos.z_valid && lpos.z_global) {
			msg.alt = lpos.ref_alt - lpos.z;

		} else if (_air_data_sub.copy(&air_data)) {
			msg.alt = air_data.baro_alt_meter;
		}

		msg.climb = lpos.v_z_valid ? -lpos.vz : 0.0f;
		mavlink_msg_vfr_hud_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
