/*
 * Framing of outgoing MAVLink messages, the message table, and the transmit hooks.
 *
 * MAVLink 2 frames carry the full payload with its trailing zero bytes cut (at least one byte
 * stays); MAVLink 1 frames carry the payload of the non-extension fields (the message's minimum
 * length) and only ids up to 255. A channel sends MAVLink 1 while MAVLINK_STATUS_FLAG_OUT_MAVLINK1
 * is set in its status.
 */
#pragma once

#include "mavlink_types.h"

// Transmit hooks, supplied by the link that owns the channel. The library calls them in this order
// for every frame, from whichever thread sends: start (the link takes its send lock and checks
// that `length` bytes fit), the frame's bytes in one or more calls, end (the link writes and
// releases the lock). Everything that must not interleave between two senders on one channel, the
// sequence number above all, happens between start and end.
// End returns 0 when the frame was written, or a negated errno when the link dropped it whole:
// -ENOSPC when its transmit queue had no room for the frame, -EBUSY while the link may not send,
// -EIO when the write failed. A sender that must not lose its message keeps it and sends it again.
void mavlink_start_uart_send(mavlink_channel_t chan, int length);
void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *buf, int length);
int mavlink_end_uart_send(mavlink_channel_t chan, int length);

// The table row of a message id, or null for an id this system does not know. Binary search.
const mavlink_msg_entry_t *mavlink_get_msg_entry(uint32_t msgid);

// The whole message table, sorted by id.
const mavlink_msg_entry_t *mavlink_msg_table(size_t *count);

// The payload offset within a frame buffer handed to mavlink_send_frame(): a MAVLink 2 header fits
// in front of it, and a MAVLink 1 header too (it starts 4 bytes later).
static constexpr unsigned MAVLINK_FRAME_PAYLOAD_OFS = MAVLINK_HEADER_LEN_V2;

// Length of a MAVLink 2 payload of `len` bytes without its trailing zeros; at least 1.
uint8_t mavlink_trimmed_len(const uint8_t *payload, uint8_t len);

/*
 * Frames the payload at frame + MAVLINK_FRAME_PAYLOAD_OFS (max_len bytes, packed) for the channel's
 * protocol version, stamps mavlink_system and the channel's next sequence number, and sends it
 * through the hooks. `frame` must hold MAVLINK_NUM_NON_PAYLOAD_BYTES + max_len bytes; the header
 * and checksum are written into it.
 * Returns 0 when the link wrote it, the link's negated errno when it dropped it (see
 * mavlink_end_uart_send), -ENOTSUP when the channel sends MAVLink 1 and the id is above 255
 * (nothing is sent; counted in packet_tx_drop_count), -EINVAL for a channel out of range.
 */
int mavlink_send_frame(mavlink_channel_t chan, uint32_t msgid, uint8_t *frame, uint8_t min_len, uint8_t max_len,
		       uint8_t crc_extra);

/*
 * Completes a message record whose msgid and payload (max_len bytes) are set: MAVLink 2 header
 * with the given identity and sequence number, trimmed length, checksum. Returns the frame length
 * the record stands for.
 */
uint16_t mavlink_finalize_message(mavlink_message_t *msg, uint8_t system_id, uint8_t component_id, uint8_t seq,
				  uint8_t max_len, uint8_t crc_extra);

// Writes a record as the frame it stands for (MAVLink 1 or 2 after its magic, with the signature
// of a signed frame) into buf (MAVLINK_MAX_PACKET_LEN bytes); returns its length.
uint16_t mavlink_msg_to_send_buffer(uint8_t *buf, const mavlink_message_t *msg);

// Sends a received message on the channel unchanged: header, payload, checksum (and signature), as
// forwarding needs. Returns 0 when the link wrote it, the link's negated errno when it dropped it,
// or -EINVAL for a channel out of range.
int mavlink_resend_uart(mavlink_channel_t chan, const mavlink_message_t *msg);

// The message's target system and component read from its payload at the offsets the table gives;
// 0 for a message without such a field (and for an unknown id).
void mavlink_msg_get_targets(const mavlink_message_t *msg, uint8_t *target_system, uint8_t *target_component);
