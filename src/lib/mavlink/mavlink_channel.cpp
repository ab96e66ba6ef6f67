/*
 * Keeps one frame parser per channel and routes calls to it by channel number. The status record
 * handed out lives inside that parser, so receiving and sending share it. Bytes that the header's
 * inline fast path does not take reach the slow calls here, which run the parser and then pass on
 * its status.
 */
#include "mavlink_channel.h"

#include "mavlink_parser.h"

namespace mavlink_channel_detail
{
mavlink::FrameParser parsers[MAVLINK_COMM_NUM_BUFFERS];
}

using mavlink_channel_detail::parsers;

mavlink_status_t *mavlink_get_channel_status(uint8_t chan)
{
	return chan < MAVLINK_COMM_NUM_BUFFERS ? &parsers[chan].status() : nullptr;
}

void mavlink_set_channel_mavlink1_output(uint8_t chan, bool mavlink1)
{
	mavlink_status_t *status = mavlink_get_channel_status(chan);

	if (status == nullptr) {
		return;
	}

	// Atomic bit operations, because the receive thread changes other bits of this byte; a plain
	// read and write back could undo its update.
	if (mavlink1) {
		__atomic_fetch_or(&status->flags, MAVLINK_STATUS_FLAG_OUT_MAVLINK1, __ATOMIC_RELAXED);

	} else {
		__atomic_fetch_and(&status->flags, static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1), __ATOMIC_RELAXED);
	}
}

// The status copy follows the counters, which change only when a frame completes or is dropped.
static uint8_t report(mavlink::FrameParser &parser, bool complete, mavlink_status_t *r_status)
{
	if (parser.take_status_change() && r_status != nullptr) {
		*r_status = parser.status();
	}

	return complete ? 1 : 0;
}

uint8_t mavlink_channel_detail::parse_char_slow(uint8_t chan, uint8_t c, mavlink_message_t *r_message,
		mavlink_status_t *r_status)
{
	// No range check here: the inline callers have already turned away channels out of range.
	mavlink::FrameParser &parser = parsers[chan];
	return report(parser, parser.parse_char_slow(c, r_message), r_status);
}

uint8_t mavlink_channel_detail::parse_pending_slow(uint8_t chan, mavlink_message_t *r_message, mavlink_status_t *r_status)
{
	mavlink::FrameParser &parser = parsers[chan];
	return report(parser, parser.parse_pending(r_message), r_status);
}

void mavlink_reset_channel(uint8_t chan)
{
	if (chan < MAVLINK_COMM_NUM_BUFFERS) {
		parsers[chan].reset();
	}
}
