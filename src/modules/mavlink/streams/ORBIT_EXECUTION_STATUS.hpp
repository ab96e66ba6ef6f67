/*
 * ORBIT_EXECUTION_STATUS on a new orbit_status record (instance 0, else instance 1): radius,
 * frame and centre.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/orbit_status.h>

// Polls two orbit_status instances and turns at most one new record per call into a message,
// scaling the centre to the integer fields.
class MavlinkStreamOrbitStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamOrbitStatus, "ORBIT_EXECUTION_STATUS", MAVLINK_MSG_ID_ORBIT_EXECUTION_STATUS)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_ORBIT_EXECUTION_STATUS_LEN); }

private:
	explicit MavlinkStreamOrbitStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::SubscriptionMultiArray<orbit_status_s, 2> _orbit_status_subs{ORB_ID::orbit_status};

	bool send() override
	{
		orbit_status_s orbit;

		// The && stops at the first success, so instance 1 is read only when instance 0 has
		// nothing new; its record then stays pending for a later call.
		if (!_orbit_status_subs[0].update(&orbit) && !_orbit_status_subs[1].update(&orbit)) {
			return false;
		}

		mavlink_orbit_execution_status_t msg{};
		msg.time_usec = orbit.timestamp;
		msg.radius = orbit.radius;
		msg.frame = orbit.frame;
		// Scaled in double and cut toward zero: 8.5 becomes 85000000. An int32 holds inputs up to
		// about 214.7 either way.
		msg.x = static_cast<int32_t>(orbit.x * 1e7);
		msg.y = static_cast<int32_t>(orbit.y * 1e7);
		msg.z = orbit.z;
		mavlink_msg_orbit_execution_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
