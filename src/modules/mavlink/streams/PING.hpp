/*
 * PING at a constant rate: a ping request to every system with an increasing sequence number.
 */
#pragma once

#include "stream_common.h"

class MavlinkStreamPing : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamPing, "PING", MAVLINK_MSG_ID_PING)

	bool const_rate() override { return true; }
	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_PING_LEN); }

private:
	explicit MavlinkStreamPing(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	uint32_t _sequence{0};

	bool send() override
	{
		mavlink_ping_t msg{};
		msg.time_usec = hrt_absolute_time();
		msg.seq = _sequence++;
		msg.target_system = 0; // all systems
		msg.target_component = 0;
		mavlink_msg_ping_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
