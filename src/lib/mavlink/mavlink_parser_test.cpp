// Parser: which frames are accepted or dropped and how each is counted, resynchronisation after
// noise, truncation and false start bytes, zero-fill, flags, counter widths, the channel calls.

#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/mavlink_parser.h>
#include <lib/mavlink/test_support/mavlink_test_frames.h>
#include <lib/mavlink/test_support/mavlink_test_link.h>

#include <gtest/gtest.h>

#include <string.h>

#include <utility>
#include <vector>

namespace
{

using mavlink_test_frames::Bytes;
using mavlink_test_frames::concat;
using mavlink_test_frames::FrameSpec;
using mavlink_test_frames::make_frame;
using mavlink_test_frames::parse_stream;

const Bytes kHeartbeatPayload{0x04, 0x03, 0x02, 0x01, 0x02, 0x0C, 0x81, 0x04, 0x03};

Bytes heartbeat(uint8_t seq, bool v2 = true)
{
	return make_frame(FrameSpec{v2, MAVLINK_MSG_ID_HEARTBEAT, kHeartbeatPayload, seq, 1, 1});
}

// COMMAND_LONG whose payload holds both start bytes.
Bytes command_with_start_bytes(uint8_t seq)
{
	Bytes payload(33, 0);

	for (size_t i = 0; i < payload.size(); i++) {
		payload[i] = (i % 2) ? MAVLINK_STX_V2 : MAVLINK_STX_V1;
	}

	return make_frame(FrameSpec{true, MAVLINK_MSG_ID_COMMAND_LONG, payload, seq, 1, 1});
}

Bytes corrupt(Bytes frame, size_t index)
{
	frame[index] ^= 0x40;
	return frame;
}

Bytes truncated(const Bytes &frame, size_t keep)
{
	return Bytes(frame.begin(), frame.begin() + keep);
}

// Enough valid frames to fill any frame a false start byte announces (at most 280 bytes).
Bytes trailing_heartbeats(uint8_t first_seq)
{
	Bytes all;

	for (uint8_t i = 0; i < 14; i++) {
		const Bytes f = heartbeat(static_cast<uint8_t>(first_seq + i));
		all.insert(all.end(), f.begin(), f.end());
	}

	return all;
}

std::vector<std::pair<uint32_t, uint8_t>> ids_and_seqs(const std::vector<mavlink_message_t> &messages)
{
	std::vector<std::pair<uint32_t, uint8_t>> out;

	for (const mavlink_message_t &m : messages) {
		out.emplace_back(m.msgid, m.seq);
	}

	return out;
}

std::vector<std::pair<uint32_t, uint8_t>> heartbeats(uint8_t first_seq, int count)
{
	std::vector<std::pair<uint32_t, uint8_t>> out;

	for (int i = 0; i < count; i++) {
		out.emplace_back(MAVLINK_MSG_ID_HEARTBEAT, static_cast<uint8_t>(first_seq + i));
	}

	return out;
}

template<typename T>
std::vector<T> join(std::vector<T> a, const std::vector<T> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST(MavlinkParser, AcceptsDropsAndCountsFrames)
{
	const Bytes signature{0x01, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0xFE};
	const Bytes v1_with_extensions = make_frame(FrameSpec{false, MAVLINK_MSG_ID_SYS_STATUS, Bytes(43, 0x11), 9});
	const Bytes longer_than_known = make_frame(FrameSpec{true, MAVLINK_MSG_ID_HEARTBEAT, Bytes(12, 0x22), 9});
	Bytes big(255);

	for (size_t i = 0; i < big.size(); i++) {
		big[i] = static_cast<uint8_t>(0xFD + i % 3);
	}

	const Bytes full_length = make_frame(FrameSpec{true, MAVLINK_MSG_ID_ENCAPSULATED_DATA, big, 9});
	const Bytes empty_payload = make_frame(FrameSpec{true, MAVLINK_MSG_ID_COMMAND_LONG, Bytes{}, 9});
	const Bytes unknown_id = make_frame(FrameSpec{true, 0xFFFF, Bytes(5, 1), 9, 1, 1, 0, 0, 0});
	const Bytes unsupported_flag = make_frame(FrameSpec{true, MAVLINK_MSG_ID_HEARTBEAT, kHeartbeatPayload, 9, 1, 1, 0x02});
	const Bytes signed_frame = make_frame(FrameSpec{true, MAVLINK_MSG_ID_HEARTBEAT, kHeartbeatPayload, 9, 1, 1,
					      MAVLINK_IFLAG_SIGNED, 0, -1, signature});
	const Bytes noise{0x00, 0x55, 0xAA, 0x12, 0xFF, 0x01, 0xFC};

	struct Case {
		const char *name;
		Bytes stream;
		std::vector<std::pair<uint32_t, uint8_t>> messages;
		uint8_t parse_error, buffer_overrun;
		uint16_t drop_count;
	};
	const Case cases[] = {
		{"MAVLink 2 frame", heartbeat(1), heartbeats(1, 1), 0, 0, 0},
		{"MAVLink 1 frame", heartbeat(1, false), heartbeats(1, 1), 0, 0, 0},
		{"start bytes inside a payload", concat({command_with_start_bytes(1), heartbeat(2)}),
		 join({{MAVLINK_MSG_ID_COMMAND_LONG, 1}}, heartbeats(2, 1)), 0, 0, 0},
		{"noise between frames", concat({noise, heartbeat(1), noise, noise, heartbeat(2), noise}), heartbeats(1, 2), 0, 0, 0},
		{"bad checksum", concat({corrupt(heartbeat(1), 20), heartbeat(2)}), heartbeats(2, 1), 1, 0, 1},
		{"corrupted payload", concat({corrupt(heartbeat(1), 12), heartbeat(2)}), heartbeats(2, 1), 1, 0, 1},
		{"unknown id", concat({unknown_id, heartbeat(2)}), heartbeats(2, 1), 1, 0, 1},
		{"incompatibility flag 0x02", concat({unsupported_flag, heartbeat(2)}), heartbeats(2, 1), 0, 0, 1},
		{"signed frame, signature not checked", concat({signed_frame, heartbeat(10)}), heartbeats(9, 2), 0, 0, 0},
		{"MAVLink 1 frame carrying extension bytes", v1_with_extensions, {{MAVLINK_MSG_ID_SYS_STATUS, 9}}, 0, 0, 0},
		{"payload longer than the message", longer_than_known, heartbeats(9, 1), 0, 1, 0},
		{"255-byte payload", full_length, {{MAVLINK_MSG_ID_ENCAPSULATED_DATA, 9}}, 0, 0, 0},
		{"empty MAVLink 2 payload", empty_payload, {{MAVLINK_MSG_ID_COMMAND_LONG, 9}}, 0, 0, 0},
		// The cut frame takes the next frame's first bytes as its own and fails; the parser then
		// finds the next frame among the bytes it took.
		{"truncated frame", concat({truncated(heartbeat(1), 7), command_with_start_bytes(2), heartbeat(3)}),
		 join({{MAVLINK_MSG_ID_COMMAND_LONG, 2}}, heartbeats(3, 1)), 1, 0, 1},
		{"truncated MAVLink 1 frame", concat({truncated(heartbeat(1, false), 10), heartbeat(2), heartbeat(3, false)}),
		 heartbeats(2, 2), 1, 0, 1},
		// A stray start byte announces a long frame (length 0xFD, the next frame's start byte) that
		// swallows the frames behind it; they are all found when it fails.
		{"false MAVLink 1 start byte", concat({Bytes{MAVLINK_STX_V1}, heartbeat(1), command_with_start_bytes(2), trailing_heartbeats(3)}),
		 join(join(heartbeats(1, 1), {{MAVLINK_MSG_ID_COMMAND_LONG, 2}}), heartbeats(3, 14)), 1, 0, 1},
		{"false MAVLink 2 start byte", concat({Bytes{MAVLINK_STX_V2, 0x30, 0x00}, heartbeat(1), trailing_heartbeats(2)}),
		 heartbeats(1, 15), 1, 0, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		mavlink::FrameParser parser;
		const std::vector<mavlink_message_t> messages = parse_stream(parser, c.stream);
		EXPECT_EQ(ids_and_seqs(messages), c.messages);
		EXPECT_EQ(parser.status().parse_error, c.parse_error);
		EXPECT_EQ(parser.status().packet_rx_drop_count, c.drop_count);
		EXPECT_EQ(parser.status().buffer_overrun, c.buffer_overrun);
		EXPECT_EQ(parser.status().packet_rx_success_count, c.messages.size());
	}
}

// Noise as a flood of garbage looks: random bytes, a start byte at every third position.
Bytes garbage_with_start_bytes(uint32_t seed, size_t n)
{
	Bytes out(n);
	uint32_t x = seed * 2654435761u + 1;

	for (size_t i = 0; i < n; i++) {
		x = x * 1664525u + 1013904223u;
		out[i] = (i % 3 == 2) ? ((x >> 31) ? MAVLINK_STX_V2 : MAVLINK_STX_V1) : static_cast<uint8_t>(x >> 24);
	}

	return out;
}

// Feeds garbage, then the frame, then bytes that start no frame; returns how many bytes from the
// frame's first byte on were fed when a message with the frame's sequence number came out (0: not
// within `limit` bytes). Every message is recorded in `messages`.
size_t bytes_until_received(const Bytes &garbage, const Bytes &frame, size_t limit,
			    std::vector<mavlink_message_t> *messages = nullptr)
{
	mavlink::FrameParser parser;
	mavlink_message_t msg{};
	const auto feed = [&](uint8_t c) {
		bool found = false;

		if (parser.parse_char(c, &msg)) {
			do {
				found |= msg.seq == frame[4] && msg.msgid == MAVLINK_MSG_ID_HEARTBEAT;

				if (messages != nullptr) {
					messages->push_back(msg);
				}
			} while (parser.parse_pending(&msg));
		}

		return found;
	};

	for (uint8_t c : garbage) {
		feed(c);
	}

	for (size_t i = 0; i < limit; i++) {
		if (feed(i < frame.size() ? frame[i] : 0x00)) {
			return i + 1;
		}
	}

	return 0;
}

// A frame after any garbage is received at the latest once the longest frame a false start byte
// in the garbage can announce (280 bytes: 255 of payload, signed) has passed: the parser looks
// again at every byte after a dropped frame's start byte. A MAVLink 1 length that does not fit
// the message drops a false frame as soon as its header is read.
TEST(MavlinkParser, AFrameAfterGarbageIsReceivedOnceTheLongestFalseFrameHasPassed)
{
	const Bytes frame = heartbeat(77);
	constexpr size_t kLongestFrame = MAVLINK_MAX_PACKET_LEN; // 280
	size_t at_once = 0;

	for (uint32_t seed = 0; seed < 100; seed++) {
		SCOPED_TRACE(seed);
		Bytes random(4096);
		uint32_t x = seed + 12345;

		for (uint8_t &b : random) {
			x = x * 1103515245u + 12345u;
			b = static_cast<uint8_t>(x >> 16);
		}

		for (const Bytes &garbage : {garbage_with_start_bytes(seed, 8192), random}) {
			const size_t n = bytes_until_received(garbage, frame, kLongestFrame);
			EXPECT_GT(n, 0u);
			at_once += n == frame.size();
		}
	}

	// Most false frames of such noise end at their header: the frame right behind usually comes
	// out with its last byte.
	EXPECT_GT(at_once, 150u) << "of 200";

	// The longest false frame: a MAVLink 2 header of a known message announcing 255 bytes, right
	// before the frame. The frame is inside it and comes out when its checksum fails.
	const Bytes longest_header{MAVLINK_STX_V2, 255, MAVLINK_IFLAG_SIGNED, 0, 0, 1, 1,
				   static_cast<uint8_t>(MAVLINK_MSG_ID_ENCAPSULATED_DATA), 0, 0};
	EXPECT_EQ(bytes_until_received(longest_header, frame, kLongestFrame), 255u + MAVLINK_CHECKSUM_LEN);

	// A false MAVLink 1 frame whose length fits its message is read to its end before it fails.
	const Bytes v1_header{MAVLINK_STX_V1, MAVLINK_MSG_ID_HEARTBEAT_LEN, 0, 1, 1, MAVLINK_MSG_ID_HEARTBEAT};
	EXPECT_EQ(bytes_until_received(v1_header, frame, kLongestFrame), frame.size());
	const Bytes v1_too_long{MAVLINK_STX_V1, 200, 0, 1, 1, MAVLINK_MSG_ID_HEARTBEAT};
	EXPECT_EQ(bytes_until_received(v1_too_long, frame, kLongestFrame), frame.size());
}

// A MAVLink 1 frame's payload is the message's fixed fields and at most its extensions: any other
// length is a bad frame, dropped when its header is read and counted as a parse error.
TEST(MavlinkParser, AMavlink1LengthThatDoesNotFitTheMessageDropsTheFrame)
{
	const mavlink_msg_entry_t *sys_status = mavlink_get_msg_entry(MAVLINK_MSG_ID_SYS_STATUS);
	ASSERT_NE(sys_status, nullptr);
	ASSERT_LT(sys_status->min_len, sys_status->max_len);

	struct Case {
		uint8_t length;
		bool accepted;
	};
	const Case cases[] = {
		{sys_status->min_len, true}, {sys_status->max_len, true}, {static_cast<uint8_t>(sys_status->min_len - 1), false},
		{static_cast<uint8_t>(sys_status->max_len + 1), false}, {0, false}, {255, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.length);
		const Bytes f = make_frame(FrameSpec{false, MAVLINK_MSG_ID_SYS_STATUS, Bytes(c.length, 0x11), 5});
		mavlink::FrameParser parser;
		const std::vector<mavlink_message_t> messages = parse_stream(parser, concat({f, heartbeat(6, false)}));
		EXPECT_EQ(ids_and_seqs(messages), c.accepted ? join({{MAVLINK_MSG_ID_SYS_STATUS, 5}}, heartbeats(6, 1)) : heartbeats(6, 1));
		EXPECT_EQ(parser.status().parse_error, c.accepted ? 0 : 1);
		EXPECT_EQ(parser.status().packet_rx_drop_count, c.accepted ? 0 : 1);
	}
}

TEST(MavlinkParser, AcceptedMessagesCarryTheirHeaderPayloadAndSignature)
{
	const Bytes signature{0x01, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
	const Bytes frame = make_frame(FrameSpec{true, MAVLINK_MSG_ID_HEARTBEAT, kHeartbeatPayload, 77, 12, 34,
				       MAVLINK_IFLAG_SIGNED, 0x80, -1, signature});
	mavlink::FrameParser parser;
	mavlink_message_t msg{};

	for (size_t i = 0; i < frame.size(); i++) {
		const bool complete = parser.parse_char(frame[i], &msg);
		ASSERT_EQ(complete, i + 1 == frame.size()) << "byte " << i;
		EXPECT_EQ(parser.status().msg_received, complete ? MAVLINK_FRAMING_OK : MAVLINK_FRAMING_INCOMPLETE);
	}

	EXPECT_EQ(msg.magic, MAVLINK_STX_V2);
	EXPECT_EQ(msg.len, 9);
	EXPECT_EQ(msg.incompat_flags, MAVLINK_IFLAG_SIGNED);
	EXPECT_EQ(msg.compat_flags, 0x80);
	EXPECT_EQ(msg.seq, 77);
	EXPECT_EQ(msg.sysid, 12);
	EXPECT_EQ(msg.compid, 34);
	EXPECT_EQ(msg.msgid, 0u);
	EXPECT_EQ(Bytes(msg.payload, msg.payload + 9), kHeartbeatPayload);
	EXPECT_EQ(Bytes(msg.signature, msg.signature + 13), signature);
	EXPECT_EQ(msg.checksum, frame[19] | (frame[20] << 8));
	EXPECT_EQ(parser.status().current_rx_seq, 77);
	EXPECT_TRUE(parser.status().flags & MAVLINK_STATUS_FLAG_IN_SIGNED);

	mavlink_heartbeat_t hb{};
	mavlink_msg_heartbeat_decode(&msg, &hb);
	EXPECT_EQ(hb.custom_mode, 0x01020304u);
	EXPECT_EQ(hb.type, 2);
	EXPECT_EQ(hb.autopilot, MAV_AUTOPILOT_VYR);
	EXPECT_EQ(hb.base_mode, 0x81);
	EXPECT_EQ(hb.system_status, MAV_STATE_ACTIVE);
	EXPECT_EQ(hb.mavlink_version, 3);
}

TEST(MavlinkParser, ShortMavlink2PayloadIsZeroFilledToTheFullLength)
{
	mavlink::FrameParser parser;
	mavlink_message_t msg;
	memset(&msg, 0xAA, sizeof(msg));
	const Bytes frame = make_frame(FrameSpec{true, MAVLINK_MSG_ID_COMMAND_LONG, Bytes{0x00, 0x00, 0xC0, 0x3F}, 5});

	for (uint8_t c : frame) {
		parser.parse_char(c, &msg);
	}

	ASSERT_EQ(parser.status().packet_rx_success_count, 1);
	EXPECT_EQ(msg.len, 4);
	EXPECT_EQ(Bytes(msg.payload + 4, msg.payload + 33), Bytes(29, 0));

	mavlink_command_long_t command;
	memset(&command, 0xAA, sizeof(command));
	mavlink_msg_command_long_decode(&msg, &command);
	EXPECT_EQ(command.param1, 1.5f);
	EXPECT_EQ(command.param2, 0.f);
	EXPECT_EQ(command.command, 0);
	EXPECT_EQ(command.target_system, 0);
}

TEST(MavlinkParser, FlagsTellTheLastFrameVersionAndLeaveTheOutputFlag)
{
	mavlink::FrameParser parser;
	parser.status().flags = MAVLINK_STATUS_FLAG_OUT_MAVLINK1;

	parse_stream(parser, heartbeat(1, false));
	EXPECT_EQ(parser.status().flags, MAVLINK_STATUS_FLAG_OUT_MAVLINK1 | MAVLINK_STATUS_FLAG_IN_MAVLINK1);
	parse_stream(parser, heartbeat(2, true));
	EXPECT_EQ(parser.status().flags, MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
}

TEST(MavlinkParser, CountersWrapAtTheirWidths)
{
	mavlink::FrameParser parser;
	const Bytes bad_crc = corrupt(heartbeat(1), 20);
	// A MAVLink 2 header with flag 0x02, dropped when the header is whole; no start byte after it.
	const Bytes bad_flag{MAVLINK_STX_V2, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};

	for (int i = 0; i < 257; i++) {
		parse_stream(parser, bad_crc);
	}

	EXPECT_EQ(parser.status().parse_error, 1) << "8 bits";
	EXPECT_EQ(parser.status().packet_rx_drop_count, 257);

	Bytes many;

	for (int i = 0; i < 65536 - 257; i++) {
		many.insert(many.end(), bad_flag.begin(), bad_flag.end());
	}

	parse_stream(parser, many);
	EXPECT_EQ(parser.status().packet_rx_drop_count, 0) << "16 bits";
	EXPECT_EQ(parser.status().parse_error, 1);

	const Bytes longer = make_frame(FrameSpec{true, MAVLINK_MSG_ID_HEARTBEAT, Bytes(12, 1), 9});

	for (int i = 0; i < 257; i++) {
		parse_stream(parser, longer);
	}

	EXPECT_EQ(parser.status().buffer_overrun, 1) << "8 bits";
}

TEST(MavlinkParser, ChannelsParseApartAndReportTheirStatus)
{
	mavlink_test_link::reset();
	const Bytes stream = concat({Bytes{MAVLINK_STX_V1}, heartbeat(1), heartbeat(2), trailing_heartbeats(3)});
	const Bytes other = heartbeat(40, false);
	mavlink_message_t msg{};
	mavlink_status_t status{};
	std::vector<uint8_t> seqs;

	for (size_t i = 0; i < stream.size(); i++) {
		// Interleave another channel's bytes: channels share nothing.
		if (i < other.size() && mavlink_parse_char(MAVLINK_COMM_1, other[i], &msg, &status)) {
			EXPECT_EQ(msg.seq, 40);
			EXPECT_TRUE(status.flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1);
		}

		if (mavlink_parse_char(MAVLINK_COMM_0, stream[i], &msg, &status)) {
			seqs.push_back(msg.seq);

			while (mavlink_parse_pending(MAVLINK_COMM_0, &msg, &status)) {
				seqs.push_back(msg.seq);
			}
		}
	}

	std::vector<uint8_t> expected;

	for (int s = 1; s <= 16; s++) {
		expected.push_back(static_cast<uint8_t>(s));
	}

	EXPECT_EQ(seqs, expected);
	EXPECT_EQ(status.parse_error, 1);
	EXPECT_EQ(status.packet_rx_success_count, 16);
	EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_0)->packet_rx_success_count, 16);
	EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_1)->packet_rx_success_count, 1);
	EXPECT_EQ(mavlink_parse_char(MAVLINK_COMM_NUM_BUFFERS, MAVLINK_STX_V2, &msg, &status), 0);

	mavlink_reset_channel(MAVLINK_COMM_0);
	EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_0)->packet_rx_success_count, 0);
}

} // namespace
