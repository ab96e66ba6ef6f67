/*
 * LINK_NODE_STATUS: this link's rates and counters from its telemetry status.
 */
#pragma once

#include "stream_common.h"

// Reports the link's own traffic statistics over that same link. It has no subscription and so no
// notion of a new record: each due call sends the current counters, provided the transmit buffer
// has room.
class MavlinkStreamLinkNodeStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamLinkNodeStatus, "LINK_NODE_STATUS", MAVLINK_MSG_ID_LINK_NODE_STATUS)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_LINK_NODE_STATUS_LEN); }

private:
	explicit MavlinkStreamLinkNodeStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	bool send() override
	{
		// With too little room the report is dropped for this call. The counters live in the
		// telemetry status, so the next report still carries the totals.
		if (_mavlink->get_free_tx_buf() < get_size()) {
			return false;
		}

		const telemetry_status_s &status = _mavlink->telemetry_status();
		mavlink_link_node_status_t msg{};
		// This is the time of sending, not the time at which the counters were last refreshed.
		msg.timestamp = hrt_absolute_time();
		msg.tx_rate = static_cast<uint32_t>(status.tx_rate_avg);
		msg.rx_rate = static_cast<uint32_t>(status.rx_rate_avg);
		msg.messages_sent = status.tx_message_count;
		msg.messages_received = status.rx_message_count;
		msg.messages_lost = status.rx_message_lost_count;
		// These three fields are 16 bits wide, so a larger count keeps only its low 16 bits: 65537
		// would arrive as 1.
		msg.rx_parse_err = static_cast<uint16_t>(status.rx_parse_errors);
		msg.tx_overflows = static_cast<uint16_t>(status.tx_buffer_overruns);
		msg.rx_overflows = static_cast<uint16_t>(status.rx_buffer_overruns);
		msg.tx_buf = 0;
		msg.rx_buf = 0;
		mavlink_msg_link_node_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
