/*
 * TIMESYNC: a time-sync request stamped with the local time (ns); the answers go to the link's
 * time synchronisation (MavlinkTimesync).
 */
#pragma once

#include "stream_common.h"

class MavlinkStreamTimesync : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamTimesync, "TIMESYNC", MAVLINK_MSG_ID_TIMESYNC)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_TIMESYNC_LEN); }

private:
	explicit MavlinkStreamTimesync(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	bool send() override
	{
		mavlink_timesync_t msg{};
		msg.tc1 = 0;
		msg.ts1 = static_cast<int64_t>(hrt_absolute_time()) * 1000;
		mavlink_msg_timesync_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
