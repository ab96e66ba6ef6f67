/*
 * The library's 6 channels, one per link: each has its parser (with the message in progress),
 * its status record (counters, flags, transmit sequence number). A link uses the channel of its
 * instance id and reaches that state only through these calls.
 */
#pragma once

#include "mavlink_parser.h"
#include "mavlink_types.h"

// The channel's status record, or null for a channel out of range. The link sets or clears
// MAVLINK_STATUS_FLAG_OUT_MAVLINK1 in its flags to choose the framing of what it sends (with
// mavlink_set_channel_mavlink1_output, which leaves the parser's bits alone).
mavlink_status_t *mavlink_get_channel_status(uint8_t chan);

// Sets or clears MAVLINK_STATUS_FLAG_OUT_MAVLINK1 of the channel; safe while it parses or sends.
void mavlink_set_channel_mavlink1_output(uint8_t chan, bool mavlink1);

/*
 * Feeds one received byte to the channel's parser (receive thread of the link only). Returns 1 when
 * *r_message holds a complete message, else 0. When r_status is not null it receives a copy of the
 * channel's status whenever a frame was completed or dropped (when its counters changed); pass the
 * same record every time to keep it current. After a 1, call mavlink_parse_pending() until it
 * returns 0: bytes of a dropped frame that the parser looks at again may hold more messages.
 */

// The channels' parsers; only the inline parts of the parse calls reach them directly.
namespace mavlink_channel_detail
{
extern mavlink::FrameParser parsers[MAVLINK_COMM_NUM_BUFFERS];
uint8_t parse_char_slow(uint8_t chan, uint8_t c, mavlink_message_t *r_message, mavlink_status_t *r_status);
uint8_t parse_pending_slow(uint8_t chan, mavlink_message_t *r_message, mavlink_status_t *r_status);
}

inline uint8_t mavlink_parse_pending(uint8_t chan, mavlink_message_t *r_message, mavlink_status_t *r_status)
{
	if (chan >= MAVLINK_COMM_NUM_BUFFERS || !mavlink_channel_detail::parsers[chan].has_pending()) {
		return 0;
	}

	return mavlink_channel_detail::parse_pending_slow(chan, r_message, r_status);
}

// Inline: most bytes are taken without a call.
inline uint8_t mavlink_parse_char(uint8_t chan, uint8_t c, mavlink_message_t *r_message, mavlink_status_t *r_status)
{
	if (chan >= MAVLINK_COMM_NUM_BUFFERS || mavlink_channel_detail::parsers[chan].parse_fast(c)) {
		return 0;
	}

	return mavlink_channel_detail::parse_char_slow(chan, c, r_message, r_status);
}

// Resets the channel: parser state, kept bytes, counters, flags and sequence numbers.
void mavlink_reset_channel(uint8_t chan);
