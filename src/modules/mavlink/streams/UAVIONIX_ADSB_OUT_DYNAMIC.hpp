/*
 * UAVIONIX_ADSB_OUT_DYNAMIC: the transponder's live data (time, GNSS position and accuracy,
 * pressure altitude, velocity, squawk, emergency, state) at every due time, from the latest
 * records.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/module_params.h>

#include <math.h>

// Builds one transponder message from three topics and two parameters each time send() runs. It
// never waits for new data: send() copies whatever each subscription last held, converts it to the
// integer units of the message and reports success, so the size is constant too. The subscriptions
// and parameters belong to the stream and are read afresh on every call, so a parameter change
// needs no restart once the parameter parent has passed it on.
class MavlinkStreamUavionixADSBOutDynamic : public ModuleParams, public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamUavionixADSBOutDynamic, "UAVIONIX_ADSB_OUT_DYNAMIC",
				MAVLINK_MSG_ID_UAVIONIX_ADSB_OUT_DYNAMIC)

	bool const_rate() override { return true; }

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_UAVIONIX_ADSB_OUT_DYNAMIC_LEN); }

private:
	// Private, since new_instance() from the identity macro is a member and can still reach it.
	explicit MavlinkStreamUavionixADSBOutDynamic(MavlinkStreamLink *mavlink) : ModuleParams(mavlink->parameters_parent()),
		MavlinkStream(mavlink) {}

	// UAVIONIX_ADSB_OUT_DYNAMIC_STATE bits.
	static constexpr uint16_t kStateAutopilotEnabled = 2;
	static constexpr uint16_t kStateOnGround = 8;

	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _vehicle_air_data_sub{ORB_ID(vehicle_air_data)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::ADSB_SQUAWK>) _adsb_squawk,
		(ParamInt<vyr::params::ADSB_EMERGC>) _adsb_emergc
	)

	bool send() override
	{
		// The copy results are not checked; zeroed records keep the message defined when a topic
		// has nothing to give.
		sensor_gps_s gps{};
		vehicle_air_data_s air_data{};
		vehicle_status_s status{};
		_vehicle_gps_position_sub.copy(&gps);
		_vehicle_air_data_sub.copy(&air_data);
		_vehicle_status_sub.copy(&status);

		mavlink_uavionix_adsb_out_dynamic_t msg{};
		msg.utcTime = static_cast<uint32_t>(gps.time_utc_usec / 1000000);
		// The product is computed in double, as a float cannot resolve single units at this scale;
		// 47.5 degrees becomes 475000000.
		msg.gpsLat = static_cast<int32_t>(round(gps.latitude_deg * 1e7));
		msg.gpsLon = static_cast<int32_t>(round(gps.longitude_deg * 1e7));
		msg.gpsAlt = static_cast<int32_t>(round(gps.altitude_ellipsoid_m * 1000.0));
		// The pressure altitude against the standard atmosphere, in mm, as the message defines it.
		msg.baroAltMSL = static_cast<int32_t>(roundf(air_data.baro_alt_meter * 1000.0f));
		msg.accuracyHor = static_cast<uint32_t>(gps.eph * 1000.0f);
		msg.accuracyVert = static_cast<uint16_t>(gps.epv * 100.0f);
		msg.accuracyVel = static_cast<uint16_t>(gps.s_variance_m_s * 1000.0f);
		// Down is positive in the record and up in the message, hence the sign: sinking at 2.5 m/s
		// gives -250.
		msg.velVert = static_cast<int16_t>(-gps.vel_d_m_s * 100.0f);
		msg.velNS = static_cast<int16_t>(gps.vel_n_m_s * 100.0f);
		msg.VelEW = static_cast<int16_t>(gps.vel_e_m_s * 100.0f);
		msg.squawk = static_cast<uint16_t>(_adsb_squawk.get());
		msg.emergencyStatus = static_cast<uint8_t>(_adsb_emergc.get());
		msg.gpsFix = gps.fix_type;
		msg.numSats = gps.satellites_used;
		// Armed: airborne under the autopilot's control.
		msg.state = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED ? kStateAutopilotEnabled : kStateOnGround;
		mavlink_msg_uavionix_adsb_out_dynamic_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
