/*
 * PROTOCOL_VERSION: the protocol versions this link speaks, on request.
 */
#pragma once

#include "stream_common.h"

// Leaves building and sending the message to the link object; send() has no condition of its own
// and returns true whatever the link did.
class MavlinkStreamProtocolVersion : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamProtocolVersion, "PROTOCOL_VERSION", MAVLINK_MSG_ID_PROTOCOL_VERSION)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_PROTOCOL_VERSION_LEN); }

private:
	explicit MavlinkStreamProtocolVersion(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	bool send() override
	{
		_mavlink->send_protocol_version();
		return true;
	}
};
