/*
 * Fuzzing target: arbitrary bytes into the parser (byte by byte, as a link feeds it) and into every
 * message decoder. Every message the parser accepts must survive a re-send unchanged: written out
 * as its frame and parsed again it gives the same record. A valid frame after the bytes, followed
 * by bytes that start no frame, must be received once the longest frame the bytes can announce
 * (MAVLINK_MAX_PACKET_LEN bytes) has passed, unless a message accepted from the bytes holds its
 * start (a real frame that carries it). Anything else that goes wrong is for the sanitizers to
 * find.
 */

#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/mavlink_parser.h>
#include <lib/mavlink/test_support/message_reflection.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace
{

// Room for the largest generated message struct (checked once).
constexpr size_t kRecordSize = 1024;

bool records_fit()
{
	size_t count = 0;
	const mavlink_reflection::MessageInfo *infos = mavlink_reflection::messages(&count);

	for (size_t i = 0; i < count; i++) {
		if (infos[i].struct_size > kRecordSize) {
			return false;
		}
	}

	return true;
}

void check_resend(const mavlink_message_t &msg)
{
	uint8_t frame[MAVLINK_MAX_PACKET_LEN];
	const uint16_t length = mavlink_msg_to_send_buffer(frame, &msg);
	mavlink::FrameParser again;
	mavlink_message_t copy{};
	bool complete = false;

	for (uint16_t i = 0; i < length; i++) {
		complete = again.parse_char(frame[i], &copy);

		if (complete != (i + 1u == length)) {
			abort();
		}
	}

	const bool is_signed = msg.magic == MAVLINK_STX_V2 && (msg.incompat_flags & MAVLINK_IFLAG_SIGNED);

	if (copy.magic != msg.magic || copy.len != msg.len || copy.incompat_flags != msg.incompat_flags
	    || copy.compat_flags != msg.compat_flags || copy.seq != msg.seq || copy.sysid != msg.sysid
	    || copy.compid != msg.compid || copy.msgid != msg.msgid || copy.checksum != msg.checksum
	    || memcmp(copy.payload, msg.payload, msg.len) != 0
	    || (is_signed && memcmp(copy.signature, msg.signature, MAVLINK_SIGNATURE_BLOCK_LEN) != 0)) {
		abort();
	}
}

void decode(const mavlink_message_t &msg)
{
	size_t count = 0;
	const mavlink_reflection::MessageInfo *infos = mavlink_reflection::messages(&count);

	for (size_t i = 0; i < count; i++) {
		if (infos[i].id == msg.msgid) {
			alignas(8) uint8_t record[kRecordSize];
			infos[i].decode(&msg, record);
		}
	}

	uint8_t target_system, target_component;
	mavlink_msg_get_targets(&msg, &target_system, &target_component);
}

// The frame appended to the noise: a heartbeat with an identity no seed uses.
struct Marker {
	mavlink_message_t msg{};
	uint8_t frame[MAVLINK_MAX_PACKET_LEN] {};
	uint16_t length{0};

	Marker()
	{
		msg.msgid = MAVLINK_MSG_ID_HEARTBEAT;
		msg.payload[4] = 6;   // type
		msg.payload[5] = 8;   // autopilot
		msg.payload[8] = 3;   // MAVLink version
		const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(MAVLINK_MSG_ID_HEARTBEAT);
		mavlink_finalize_message(&msg, 0xA5, 0x5A, 0x3C, entry->max_len, entry->crc_extra);
		length = mavlink_msg_to_send_buffer(frame, &msg);
	}

	bool is(const mavlink_message_t &m) const
	{
		return m.msgid == msg.msgid && m.sysid == msg.sysid && m.compid == msg.compid && m.seq == msg.seq
		       && m.len == msg.len && memcmp(m.payload, msg.payload, msg.len) == 0;
	}
};

// Whether the frame of an accepted message lies in the stream across position `at`.
bool covers(const std::vector<uint8_t> &stream, const mavlink_message_t &msg, size_t at)
{
	uint8_t frame[MAVLINK_MAX_PACKET_LEN];
	const uint16_t length = mavlink_msg_to_send_buffer(frame, &msg);

	for (size_t begin = at >= length ? at - length + 1 : 0; begin < at && begin + length <= stream.size(); begin++) {
		if (memcmp(stream.data() + begin, frame, length) == 0) {
			return true;
		}
	}

	return false;
}

void check_frame_after(const uint8_t *data, size_t size)
{
	static const Marker marker;
	std::vector<uint8_t> stream(data, data + size);
	stream.insert(stream.end(), marker.frame, marker.frame + marker.length);
	stream.resize(size + MAVLINK_MAX_PACKET_LEN, 0x00); // no start byte after the frame

	mavlink::FrameParser parser;
	mavlink_message_t msg{};
	std::vector<mavlink_message_t> accepted;
	bool received = false;

	for (uint8_t c : stream) {
		if (parser.parse_char(c, &msg)) {
			do {
				received |= marker.is(msg);
				accepted.push_back(msg);
			} while (parser.parse_pending(&msg));
		}
	}

	if (received) {
		return;
	}

	for (const mavlink_message_t &m : accepted) {
		if (covers(stream, m, size)) {
			return;
		}
	}

	abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool fit = records_fit();

	if (!fit) {
		abort();
	}

	mavlink::FrameParser parser;
	mavlink_message_t msg{};

	for (size_t i = 0; i < size; i++) {
		if (parser.parse_char(data[i], &msg)) {
			do {
				if (msg.len > MAVLINK_MAX_PAYLOAD_LEN || mavlink_get_msg_entry(msg.msgid) == nullptr) {
					abort();
				}

				check_resend(msg);
				decode(msg);
			} while (parser.parse_pending(&msg));
		}
	}

	check_frame_after(data, size);

	// The same bytes as a payload of the message the first byte picks, at every length up to 255.
	if (size > 0) {
		size_t count = 0;
		const mavlink_reflection::MessageInfo *infos = mavlink_reflection::messages(&count);
		const mavlink_reflection::MessageInfo &info = infos[data[0] % count];
		const uint8_t len = static_cast<uint8_t>(size - 1 > MAVLINK_MAX_PAYLOAD_LEN ? MAVLINK_MAX_PAYLOAD_LEN : size - 1);
		alignas(8) uint8_t record[kRecordSize];
		info.unpack(data + 1, len, record);
	}

	return 0;
}
