/*
 * POSITION_TARGET_GLOBAL_INT while position control is on: the current setpoint of the triplet
 * with the velocity, acceleration and yaw of the local setpoint (latest records, every due time).
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_local_position_setpoint.h>

#include <math.h>

// Combines three topics into one global target message. The control mode decides whether there is
// a target at all, the triplet must give a usable latitude and longitude, and the local setpoint
// only adds detail. Records are read with copy(), so an unchanged setpoint is sent again on each
// call.
class MavlinkStreamPositionTargetGlobalInt : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamPositionTargetGlobalInt, "POSITION_TARGET_GLOBAL_INT",
				MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT_LEN); }

private:
	explicit MavlinkStreamPositionTargetGlobalInt(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _lpos_sp_sub{ORB_ID(vehicle_local_position_setpoint)};
	vEDO::Subscription _pos_sp_triplet_sub{ORB_ID(position_setpoint_triplet)};

	bool send() override
	{
		vehicle_control_mode_s control_mode{};
		position_setpoint_triplet_s triplet{};

		// The order matters: the flag is looked at only once a control mode has been read, and the
		// triplet only when position control is on.
		if (!_control_mode_sub.copy(&control_mode) || !control_mode.flag_control_position_enabled
		    || !_pos_sp_triplet_sub.copy(&triplet)) {
			return false;
		}

		const position_setpoint_s &current = triplet.current;

		// Latitude and longitude must be finite before they become integers; the altitude stays a
		// float and is not checked.
		if (!current.valid || !isfinite(current.lat) || !isfinite(current.lon)) {
			return false;
		}

		mavlink_position_target_global_int_t msg{};
		// Time of sending, not of the setpoint, which may be much older. The 32-bit milliseconds
		// wrap after about 49.7 days.
		msg.time_boot_ms = static_cast<uint32_t>(hrt_absolute_time() / 1000);
		msg.coordinate_frame = MAV_FRAME_GLOBAL_INT;
		msg.lat_int = stream_units::deg_e7(current.lat);
		msg.lon_int = stream_units::deg_e7(current.lon);
		msg.alt = current.alt;
		vehicle_local_position_setpoint_s lpos_sp;

		// Optional: without a local setpoint the message still goes out, with these fields at the
		// 0 of the initialiser.
		if (_lpos_sp_sub.copy(&lpos_sp)) {
			msg.vx = lpos_sp.vx;
			msg.vy = lpos_sp.vy;
			msg.vz = lpos_sp.vz;
			msg.afx = lpos_sp.acceleration[0];
			msg.afy = lpos_sp.acceleration[1];
			msg.afz = lpos_sp.acceleration[2];
			msg.yaw = lpos_sp.yaw;
			msg.yaw_rate = lpos_sp.yawspeed;
		}

		mavlink_msg_position_target_global_int_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
