#include "mavlink_channel.h"

#include "mavlink_parser.h"

namespace
{
mavlink::FrameParser channels[MAVLINK_COMM_NUM_BUFFERS];
}

mavlink_status_t *mavlink_get_channel_status(uint8_t chan)
{
	return chan < MAVLINK_COMM_NUM_BUFFERS ? &channels[chan].status() : nullptr;
}

void mavlink_set_channel_mavlink1_output(uint8_t chan, bool mavlink1)
{
	mavlink_status_t *status = mavlink_get_channel_status(chan);

	if (status == nullptr) {
		return;
	}

	if (mavlink1) {
		__atomic_fetch_or(&status->flags, MAVLINK_STATUS_FLAG_OUT_MAVLINK1, __ATOMIC_RELAXED);

	} else {
		__atomic_fetch_and(&status->flags, static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1), __ATOMIC_RELAXED);
	}
}

uint8_t mavlink_parse_char(uint8_t chan, uint8_t c, mavlink_message_t *r_message, mavlink_status_t *r_status)
{
	if (chan >= MAVLINK_COMM_NUM_BUFFERS) {
		return 0;
	}

	const bool complete = channels[chan].parse_char(c, r_message);

	if (r_status != nullptr) {
		*r_status = channels[chan].status();
	}

	return complete ? 1 : 0;
}

uint8_t mavlink_parse_pending(uint8_t chan, mavlink_message_t *r_message, mavlink_status_t *r_status)
{
	if (chan >= MAVLINK_COMM_NUM_BUFFERS) {
		return 0;
	}

	const bool complete = channels[chan].parse_pending(r_message);

	if (r_status != nullptr) {
		*r_status = channels[chan].status();
	}

	return complete ? 1 : 0;
}

void mavlink_reset_channel(uint8_t chan)
{
	if (chan < MAVLINK_COMM_NUM_BUFFERS) {
		channels[chan].reset();
	}
}
