/*
 * NAV_CONTROLLER_OUTPUT on a new position_controller_status: commanded roll and pitch, bearings,
 * waypoint distance and cross-track error, with the altitude and airspeed errors of the latest
 * TECS and global position records.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/position_controller_status.h>
#include <vEDO/topics/tecs_status.h>
#include <vEDO/topics/vehicle_global_position.h>

#include <math.h>

// Combines three sources into one guidance summary. The position controller's record triggers the
// message and supplies roll, pitch, bearings and distances; the other two topics are sampled at
// that moment for the altitude and airspeed errors, so those can be older than the rest.
class MavlinkStreamNavControllerOutput : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamNavControllerOutput, "NAV_CONTROLLER_OUTPUT",
				MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT)

	unsigned get_size() override
	{
		return _position_controller_status_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT_LEN) : 0;
	}

private:
	explicit MavlinkStreamNavControllerOutput(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _position_controller_status_sub{ORB_ID(position_controller_status)};
	vEDO::Subscription _tecs_status_sub{ORB_ID(tecs_status)};
	vEDO::Subscription _vehicle_global_position_sub{ORB_ID(vehicle_global_position)};

	bool send() override
	{
		position_controller_status_s pos_ctrl;

		if (!_position_controller_status_sub.update(&pos_ctrl)) {
			return false;
		}

		// Zeroed because the copies are unchecked and the subtractions below read these fields
		// either way.
		tecs_status_s tecs{};
		_tecs_status_sub.copy(&tecs);
		vehicle_global_position_s gpos{};
		_vehicle_global_position_sub.copy(&gpos);

		mavlink_nav_controller_output_t msg{};
		msg.nav_roll = pos_ctrl.nav_roll * 57.29578f;
		msg.nav_pitch = pos_ctrl.nav_pitch * 57.29578f;
		// The controller's angles are in radians. The bearing fields hold whole degrees, so 1.5708
		// rad becomes 90.
		msg.nav_bearing = stream_units::rounded_i16(pos_ctrl.nav_bearing * 57.29578f);
		msg.target_bearing = stream_units::rounded_i16(pos_ctrl.target_bearing * 57.29578f);
		// The distance is rounded to a whole number before it goes into the unsigned 16-bit field.
		msg.wp_dist = stream_units::limited_u16(roundf(pos_ctrl.wp_dist));
		msg.xtrack_error = pos_ctrl.xtrack_error;
		// Setpoint minus actual, so the error is positive below the target: 105 - 100 gives 5. The
		// airspeed error is taken the other way round, measured minus setpoint: 14 - 15 gives -1.
		msg.alt_error = tecs.altitude_sp - gpos.alt;
		msg.aspd_error = tecs.true_airspeed_filtered - tecs.true_airspeed_sp;
		mavlink_msg_nav_controller_output_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
