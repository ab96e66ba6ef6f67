/*
 * AUTOPILOT_VERSION: capabilities and versions, on request (and at its rate when configured).
 */
#pragma once

#include "stream_common.h"

class MavlinkStreamAutopilotVersion : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamAutopilotVersion, "AUTOPILOT_VERSION", MAVLINK_MSG_ID_AUTOPILOT_VERSION)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_AUTOPILOT_VERSION_LEN); }

private:
	explicit MavlinkStreamAutopilotVersion(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	bool send() override { return _mavlink->send_autopilot_capabilities(); }
};
