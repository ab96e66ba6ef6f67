/*
 * MAVLink message library: records and constants shared by framing, parsing and the generated
 * message code.
 *
 * The library frames, checks and packs MAVLink 1 and 2 messages; it owns the per-channel parser
 * state, transmit sequence numbers and counters of the 6 channels (one per link). It sends through
 * three hooks that the link supplies (mavlink_start_uart_send, mavlink_send_uart_bytes,
 * mavlink_end_uart_send, see mavlink_framing.h). It reads no topics and publishes none.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

// The channels: one per link, at most 6 links.
enum mavlink_channel_t : uint8_t {
	MAVLINK_COMM_0 = 0,
	MAVLINK_COMM_1,
	MAVLINK_COMM_2,
	MAVLINK_COMM_3,
	MAVLINK_COMM_4,
	MAVLINK_COMM_5,
};
static constexpr unsigned MAVLINK_COMM_NUM_BUFFERS = 6;

static constexpr uint8_t MAVLINK_STX_V1 = 0xFE;
static constexpr uint8_t MAVLINK_STX_V2 = 0xFD;

static constexpr unsigned MAVLINK_MAX_PAYLOAD_LEN = 255;
static constexpr unsigned MAVLINK_CORE_HEADER_LEN_V1 = 5;   // length, sequence, system, component, id
static constexpr unsigned MAVLINK_CORE_HEADER_LEN_V2 = 9;   // + incompatibility, compatibility flags, 2 more id bytes
static constexpr unsigned MAVLINK_HEADER_LEN_V1 = MAVLINK_CORE_HEADER_LEN_V1 + 1; // with the start byte
static constexpr unsigned MAVLINK_HEADER_LEN_V2 = MAVLINK_CORE_HEADER_LEN_V2 + 1;
static constexpr unsigned MAVLINK_CHECKSUM_LEN = 2;
static constexpr unsigned MAVLINK_SIGNATURE_BLOCK_LEN = 13;
// Everything of a MAVLink 2 frame but its payload (the "12 framing bytes" of a message's wire size).
static constexpr unsigned MAVLINK_NUM_NON_PAYLOAD_BYTES = MAVLINK_HEADER_LEN_V2 + MAVLINK_CHECKSUM_LEN;
static constexpr unsigned MAVLINK_MAX_PACKET_LEN = MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_MAX_PAYLOAD_LEN
		+ MAVLINK_SIGNATURE_BLOCK_LEN;

// MAVLink 2 incompatibility flags: the only one understood is "signed".
static constexpr uint8_t MAVLINK_IFLAG_SIGNED = 0x01;

// Bits of mavlink_status_t::flags.
static constexpr uint8_t MAVLINK_STATUS_FLAG_IN_MAVLINK1 = 0x01;  // the last frame received was MAVLink 1
static constexpr uint8_t MAVLINK_STATUS_FLAG_OUT_MAVLINK1 = 0x02; // the channel sends MAVLink 1 frames
static constexpr uint8_t MAVLINK_STATUS_FLAG_IN_SIGNED = 0x04;    // the last frame received was signed

// One message, as received or as built for sending.
struct mavlink_message_t {
	uint16_t checksum;       // the frame's checksum, as on the wire
	uint8_t magic;           // MAVLINK_STX_V1 or MAVLINK_STX_V2
	uint8_t len;             // payload bytes on the wire (MAVLink 2 trims trailing zeros)
	uint8_t incompat_flags;  // 0 for MAVLink 1
	uint8_t compat_flags;    // 0 for MAVLink 1
	uint8_t seq;
	uint8_t sysid;
	uint8_t compid;
	uint32_t msgid;          // 24 bits (8 for MAVLink 1)
	// Bytes past len are zero up to the message's full length, so a trimmed payload reads whole.
	uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN];
	uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN]; // only when incompat_flags has MAVLINK_IFLAG_SIGNED
};

// What a channel's parser and sender report. The counters wrap at their widths.
struct mavlink_status_t {
	uint8_t msg_received;            // a MAVLINK_FRAMING_* value: the outcome of the last byte
	uint8_t buffer_overrun;          // frames with a payload longer than their message's full length
	uint8_t parse_error;             // frames dropped for their checksum (an unknown id fails it too) or length
	uint8_t current_rx_seq;          // sequence number of the last frame received
	uint8_t current_tx_seq;          // sequence number the next frame sent will carry
	uint8_t flags;                   // MAVLINK_STATUS_FLAG_*
	uint16_t packet_rx_success_count; // frames accepted
	uint16_t packet_rx_drop_count;   // frames dropped: checksum, unknown id, length, unknown incompatibility flags
	uint16_t packet_tx_drop_count;   // messages not sent: an id above 255 on a MAVLink 1 channel
};

// Outcome of one parsed byte.
enum : uint8_t {
	MAVLINK_FRAMING_INCOMPLETE = 0, // inside a frame, or between frames
	MAVLINK_FRAMING_OK = 1,         // a message is complete
	MAVLINK_FRAMING_BAD_CRC = 2,    // a frame failed its checksum or has an unknown id: dropped
	MAVLINK_FRAMING_BAD_FLAGS = 3,  // a frame has incompatibility flags not understood: dropped
	MAVLINK_FRAMING_BAD_LENGTH = 4, // a MAVLink 1 frame's length does not fit its message: dropped
};

// The identity stamped on every message this system sends.
struct mavlink_system_t {
	uint8_t sysid;
	uint8_t compid;
};
extern mavlink_system_t mavlink_system;

// One row of the message table (generated, sorted by id).
static constexpr uint8_t MAVLINK_MSG_ENTRY_NO_TARGET = 0xFF;
struct mavlink_msg_entry_t {
	uint32_t msgid;
	uint8_t crc_extra;
	uint8_t min_len;               // payload of the non-extension fields: what MAVLink 1 sends
	uint8_t max_len;               // the full payload
	uint8_t target_system_ofs;     // payload offset of target_system, or MAVLINK_MSG_ENTRY_NO_TARGET
	uint8_t target_component_ofs;  // payload offset of target_component, or MAVLINK_MSG_ENTRY_NO_TARGET
};
