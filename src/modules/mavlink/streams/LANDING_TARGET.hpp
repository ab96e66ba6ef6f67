/*
 * LANDING_TARGET on a new landing_target_pose: the target's position relative to the vehicle.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/landing_target_pose.h>

// Forwards each new landing target estimate as a position message. Only the Cartesian position is
// filled in; the angle, distance and size fields of the message stay zero from the initialisation.
class MavlinkStreamLandingTarget : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamLandingTarget, "LANDING_TARGET", MAVLINK_MSG_ID_LANDING_TARGET)

	unsigned get_size() override
	{
		return _landing_target_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_LANDING_TARGET_LEN) : 0;
	}

private:
	explicit MavlinkStreamLandingTarget(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _landing_target_sub{ORB_ID(landing_target_pose)};

	bool send() override
	{
		landing_target_pose_s target;

		if (!_landing_target_sub.update(&target)) {
			return false;
		}

		mavlink_landing_target_t msg{};
		msg.time_usec = target.timestamp;
		msg.frame = MAV_FRAME_LOCAL_NED;
		msg.x = target.x_rel;
		msg.y = target.y_rel;
		msg.z = target.z_rel;
		// The message goes out even when the relative position is not valid, so a receiver must
		// check this flag before it uses x, y and z.
		msg.position_valid = target.rel_pos_valid;
		mavlink_msg_landing_target_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
