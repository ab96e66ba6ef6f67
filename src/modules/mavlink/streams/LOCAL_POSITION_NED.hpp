/*
 * LOCAL_POSITION_NED on a new vehicle_local_position: position and velocity.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/vehicle_local_position.h>

// Passes each new local position estimate on with its units and axes unchanged. Calls between two
// estimates send nothing, so the rate is limited by the publisher as well as by the stream's
// interval.
class MavlinkStreamLocalPositionNED : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamLocalPositionNED, "LOCAL_POSITION_NED", MAVLINK_MSG_ID_LOCAL_POSITION_NED)

	unsigned get_size() override
	{
		return _lpos_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_LOCAL_POSITION_NED_LEN) : 0;
	}

private:
	explicit MavlinkStreamLocalPositionNED(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};

	bool send() override
	{
		vehicle_local_position_s lpos;

		if (!_lpos_sub.update(&lpos)) {
			return false;
		}

		mavlink_local_position_ned_t msg{};
		// Microseconds since boot become milliseconds. The 32-bit field wraps after about 49.7
		// days.
		msg.time_boot_ms = static_cast<uint32_t>(lpos.timestamp / 1000);
		msg.x = lpos.x;
		msg.y = lpos.y;
		msg.z = lpos.z;
		msg.vx = lpos.vx;
		msg.vy = lpos.vy;
		msg.vz = lpos.vz;
		mavlink_msg_local_position_ned_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
