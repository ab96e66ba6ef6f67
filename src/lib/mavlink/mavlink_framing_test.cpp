// Outgoing frames: MAVLink 2 trimming, MAVLink 1 lengths and id limit, identity and sequence
// numbers (also from two threads), records, unchanged re-sends, target fields.

#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/mavlink_parser.h>
#include <lib/mavlink/test_support/mavlink_test_frames.h>
#include <lib/mavlink/test_support/mavlink_test_link.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <thread>
#include <vector>

namespace
{

using mavlink_test_frames::Bytes;
using mavlink_test_frames::FrameSpec;
using mavlink_test_frames::make_frame;
using mavlink_test_frames::parse_stream;

// Sends messages on channels of a test link and compares the recorded bytes with headers, lengths
// and sequence numbers worked out by hand, or with frames built by make_frame(). Where a frame
// must also be readable, a FrameParser takes the bytes back in and the decoded message is compared
// with the one sent. The identity in mavlink_system and the channel counters are global state, so
// the fixture clears the link and sets system 42, component 200 before a test, which makes the
// first frame on a channel number 0. Tests that loop over cases reset the link again for each
// case. The checksum test uses none of this state and stands outside the fixture.
class MavlinkFraming : public ::testing::Test
{
protected:
	void SetUp() override
	{
		mavlink_test_link::reset();
		saved_system_ = mavlink_system;
		mavlink_system = {42, 200};
	}

	// The identity is a global of the whole test program; left at 42/200 it would leak into tests
	// that run later.
	void TearDown() override { mavlink_system = saved_system_; }

	mavlink_system_t saved_system_{};
};

// The two arguments fill the last payload bytes, 31 and 32, so the caller decides how much is
// trimmed. Byte 30 is the target system, 7, so trimming never goes below 31 bytes here.
mavlink_command_long_t command_long(uint8_t target_component, uint8_t confirmation)
{
	mavlink_command_long_t in{};
	in.param1 = 1.5f;
	in.param7 = -2.0f;
	in.command = MAV_CMD_REQUEST_MESSAGE;
	in.target_system = 7;
	in.target_component = target_component;
	in.confirmation = confirmation;
	return in;
}

TEST(MavlinkChecksum, KnownCheckValueAndTheTableAgreeWithTheBitwiseStep)
{
	const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	// 0x6F91 is the published check value of CRC-16/MCRF4XX over the digits 1 to 9. It ties the
	// checksum to the standard; the loop below only shows that two local implementations agree
	// with each other.
	EXPECT_EQ(mavlink_crc_calculate(check, sizeof(check)), 0x6F91);

	// Every length 0..40 (the table loop takes four bytes a round) and every start value.
	uint8_t data[40];

	for (unsigned i = 0; i < sizeof(data); i++) {
		data[i] = static_cast<uint8_t>(i * 37 + 11);
	}

	for (unsigned length = 0; length <= sizeof(data); length++) {
		// The second start value shows that the buffer call continues from the checksum it is
		// given instead of starting over at 0xFFFF.
		for (uint16_t start : {static_cast<uint16_t>(0xFFFF), static_cast<uint16_t>(0x1234)}) {
			uint16_t bitwise = start;

			for (unsigned i = 0; i < length; i++) {
				bitwise = mavlink_crc_accumulate(data[i], bitwise);
			}

			EXPECT_EQ(mavlink_crc_accumulate_buffer(data, length, start), bitwise) << length;
		}
	}
}

TEST_F(MavlinkFraming, Mavlink2FrameCarriesIdentitySequenceAndTrimmedPayload)
{
	const mavlink_command_long_t in = command_long(9, 0);
	ASSERT_EQ(mavlink_msg_command_long_send_struct(MAVLINK_COMM_1, &in), 0);
	// The same message goes out twice so that only the sequence number and the checksum may
	// differ.
	ASSERT_EQ(mavlink_msg_command_long_send_struct(MAVLINK_COMM_1, &in), 0);

	const std::vector<Bytes> frames = mavlink_test_link::frames(MAVLINK_COMM_1);
	ASSERT_EQ(frames.size(), 2u);
	const Bytes &f = frames[0];
	// confirmation (the last byte) is zero and trimmed; target_component before it is not.
	ASSERT_EQ(f.size(), 10u + 32u + 2u);
	// In order: start byte, payload length, incompatibility and compatibility flags, sequence
	// number, system, component, then the message id 76 in three bytes, lowest first.
	const Bytes header{0xFD, 32, 0, 0, 0, 42, 200, 76, 0, 0};
	EXPECT_EQ(Bytes(f.begin(), f.begin() + 10), header);
	EXPECT_EQ(f[10 + 30], 7);  // target_system
	EXPECT_EQ(f[10 + 31], 9);  // target_component
	EXPECT_EQ(frames[1][4], 1) << "the second frame carries the next sequence number";

	// The checksum holds and the message decodes as sent.
	mavlink::FrameParser parser;
	const std::vector<mavlink_message_t> messages = parse_stream(parser, f);
	ASSERT_EQ(messages.size(), 1u);
	mavlink_command_long_t out{};
	// The trimmed byte must come back as a decoded zero. Starting from 0xEE makes the comparison
	// fail if the decoder leaves the field untouched.
	out.confirmation = 0xEE;
	mavlink_msg_command_long_decode(&messages[0], &out);
	EXPECT_EQ(memcmp(&out, &in, sizeof(in)), 0);
	EXPECT_EQ(mavlink_test_link::length_mismatches(), 0u);
}

TEST_F(MavlinkFraming, Mavlink2TrimsTrailingZerosOnlyAndKeepsOneByte)
{
	struct Case {
		const char *name;
		mavlink_command_long_t in;
		uint8_t len;
	};
	mavlink_command_long_t middle_zero = command_long(9, 1);
	middle_zero.param1 = 0.f;
	// The lengths follow from the last nonzero byte. With confirmation 1 that is byte 32, so all
	// 33 bytes stay even when param1 is zero. With both arguments 0 it is byte 30, which gives 31.
	// An all-zero message still sends one byte.
	const Case cases[] = {
		{"nothing to trim", command_long(9, 1), 33},
		{"zeros in the middle stay", middle_zero, 33},
		{"trailing zero bytes go", command_long(0, 0), 31},
		{"all zero keeps one byte", mavlink_command_long_t{}, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// bytes() returns what the channel has recorded since the reset, so without this the
		// second case would also see the first case's frame.
		mavlink_test_link::reset();
		ASSERT_EQ(mavlink_msg_command_long_send_struct(MAVLINK_COMM_0, &c.in), 0);
		const Bytes f = mavlink_test_link::bytes(MAVLINK_COMM_0);
		ASSERT_EQ(f.size(), 12u + c.len);
		EXPECT_EQ(f[1], c.len);

		mavlink::FrameParser parser;
		const std::vector<mavlink_message_t> messages = parse_stream(parser, f);
		ASSERT_EQ(messages.size(), 1u);
		mavlink_command_long_t out{};
		mavlink_msg_command_long_decode(&messages[0], &out);
		// Holds for the trimmed cases because the parser fills the payload with zeros up to the
		// message's full length.
		EXPECT_EQ(memcmp(&out, &c.in, sizeof(out)), 0);
	}
}

TEST_F(MavlinkFraming, SequenceNumberWrapsAfter255)
{
	const mavlink_heartbeat_t hb{};

	for (int i = 0; i < 258; i++) {
		ASSERT_EQ(mavlink_msg_heartbeat_send_struct(MAVLINK_COMM_2, &hb), 0);
	}

	const std::vector<Bytes> frames = mavlink_test_link::frames(MAVLINK_COMM_2);
	ASSERT_EQ(frames.size(), 258u);
	EXPECT_EQ(frames[254][4], 254);
	EXPECT_EQ(frames[255][4], 255);
	EXPECT_EQ(frames[256][4], 0);
	EXPECT_EQ(frames[257][4], 1);
	// The counter holds the number the next frame will take: after 258 frames that is 258 - 256 =
	// 2.
	EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_2)->current_tx_seq, 2);
}

TEST_F(MavlinkFraming, HeartbeatAlwaysCarriesTheProtocolVersion)
{
	mavlink_heartbeat_t hb{};
	hb.type = MAV_TYPE_QUADROTOR;
	// The caller's 0 must not reach the wire: the sender puts in 3. As this is the last payload
	// byte, a heartbeat is therefore never trimmed and always has 9 payload bytes.
	hb.mavlink_version = 0;
	ASSERT_EQ(mavlink_msg_heartbeat_send_struct(MAVLINK_COMM_0, &hb), 0);
	const Bytes f = mavlink_test_link::bytes(MAVLINK_COMM_0);
	ASSERT_EQ(f.size(), 12u + 9u);
	EXPECT_EQ(f[10 + 8], 3);
}

TEST_F(MavlinkFraming, Mavlink1ChannelSendsTheMinimumLengthAndNoIdAbove255)
{
	mavlink_set_channel_mavlink1_output(MAVLINK_COMM_3, true);

	mavlink_sys_status_t status{};
	status.load = 500;
	status.onboard_control_sensors_health_extended = 0xFFFFFFFF;  // an extension: not in MAVLink 1
	ASSERT_EQ(mavlink_msg_sys_status_send_struct(MAVLINK_COMM_3, &status), 0);

	mavlink_protocol_version_t version{};
	version.version = 200;
	// The id of PROTOCOL_VERSION is 300, which does not fit the single id byte of a MAVLink 1
	// header. The refusal is counted as a dropped transmission.
	EXPECT_EQ(mavlink_msg_protocol_version_send_struct(MAVLINK_COMM_3, &version), -ENOTSUP);
	EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_3)->packet_tx_drop_count, 1);

	std::vector<Bytes> frames = mavlink_test_link::frames(MAVLINK_COMM_3);
	ASSERT_EQ(frames.size(), 1u) << "the refused message is not sent at all";
	const Bytes &f = frames[0];
	// 6 header bytes, 31 bytes of fixed fields and 2 of checksum. MAVLink 1 does not trim, so the
	// zero fields are sent, while the extension set above is left out.
	ASSERT_EQ(f.size(), 6u + 31u + 2u);
	const Bytes header{0xFE, 31, 0, 42, 200, 1};
	EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), header);

	mavlink::FrameParser parser;
	std::vector<mavlink_message_t> messages = parse_stream(parser, f);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].magic, MAVLINK_STX_V1);
	mavlink_sys_status_t out{};
	mavlink_msg_sys_status_decode(&messages[0], &out);
	EXPECT_EQ(out.load, 500);
	EXPECT_EQ(out.onboard_control_sensors_health_extended, 0u);

	// Back on MAVLink 2 the same message goes out, with the next sequence number.
	mavlink_set_channel_mavlink1_output(MAVLINK_COMM_3, false);
	ASSERT_EQ(mavlink_msg_protocol_version_send_struct(MAVLINK_COMM_3, &version), 0);
	frames = mavlink_test_link::frames(MAVLINK_COMM_3);
	ASSERT_EQ(frames.size(), 2u);
	EXPECT_EQ(frames[1][0], MAVLINK_STX_V2);
	// Number 1 follows the 0 of the MAVLink 1 frame: both versions share the channel's counter,
	// and the refused message used no number.
	EXPECT_EQ(frames[1][4], 1);
}

TEST_F(MavlinkFraming, ChannelOutOfRangeIsRefused)
{
	const mavlink_heartbeat_t hb{};
	// MAVLINK_COMM_NUM_BUFFERS is the first value past the last channel, so this tests the exact
	// edge of the range.
	EXPECT_EQ(mavlink_msg_heartbeat_send_struct(static_cast<mavlink_channel_t>(MAVLINK_COMM_NUM_BUFFERS), &hb), -EINVAL);
	mavlink_message_t msg{};
	mavlink_msg_heartbeat_encode(1, 1, &msg, &hb);
	EXPECT_EQ(mavlink_resend_uart(static_cast<mavlink_channel_t>(MAVLINK_COMM_NUM_BUFFERS), &msg), -EINVAL);
	EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_NUM_BUFFERS), nullptr);
}

// The link's answer reaches the sender: a frame it dropped for lack of room is reported, so that a
// sender that must not lose it can keep it; the frame after it goes out with the next number.
TEST_F(MavlinkFraming, AFrameTheLinkDropsIsReportedToTheSender)
{
	unsigned room = 20; // a heartbeat frame takes 21 bytes
	// The callback reads room by reference, so assigning 21 further down takes effect without
	// setting it again.
	mavlink_test_link::set_room(MAVLINK_COMM_2, [&room] { return room; });
	const mavlink_heartbeat_t hb{};
	mavlink_message_t msg{};
	mavlink_msg_heartbeat_encode(1, 1, &msg, &hb);

	EXPECT_EQ(mavlink_msg_heartbeat_send_struct(MAVLINK_COMM_2, &hb), -ENOSPC);
	EXPECT_EQ(mavlink_resend_uart(MAVLINK_COMM_2, &msg), -ENOSPC);
	EXPECT_TRUE(mavlink_test_link::frames(MAVLINK_COMM_2).empty());
	EXPECT_EQ(mavlink_test_link::dropped(MAVLINK_COMM_2), 2u);

	// Exactly the frame's length: a frame that just fits must go out.
	room = 21;
	EXPECT_EQ(mavlink_msg_heartbeat_send_struct(MAVLINK_COMM_2, &hb), 0);
	EXPECT_EQ(mavlink_resend_uart(MAVLINK_COMM_2, &msg), 0);
	const std::vector<Bytes> frames = mavlink_test_link::frames(MAVLINK_COMM_2);
	ASSERT_EQ(frames.size(), 2u);
	EXPECT_EQ(frames[0][4], 1) << "the dropped frame used its number";
	// The callback refers to a local variable and must not be called once the test has returned.
	mavlink_test_link::set_room(MAVLINK_COMM_2, nullptr);
}

TEST_F(MavlinkFraming, EncodedRecordIsTheFrameThatIsSent)
{
	const mavlink_command_long_t in = command_long(9, 0);
	mavlink_message_t msg{};
	// The identity is passed by hand and must equal the fixture's, since the comparison below
	// covers the whole frame, with its header and checksum.
	const uint16_t length = mavlink_msg_command_long_encode(42, 200, &msg, &in);
	ASSERT_EQ(mavlink_msg_command_long_send_struct(MAVLINK_COMM_0, &in), 0);

	uint8_t buf[MAVLINK_MAX_PACKET_LEN];
	ASSERT_EQ(mavlink_msg_to_send_buffer(buf, &msg), length);
	EXPECT_EQ(Bytes(buf, buf + length), mavlink_test_link::bytes(MAVLINK_COMM_0));
}

TEST_F(MavlinkFraming, ReceivedMessagesAreResentUnchanged)
{
	// The payload ends in two zero bytes on purpose. The signed case sends all 33, so a re-send
	// that trimmed again would cut it to 31 and no longer match the original.
	Bytes payload(33, 0);
	payload[30] = 7;
	payload[28] = 0x10;
	const Bytes signature{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
	struct Case {
		const char *name;
		FrameSpec spec;
	};
	const Case cases[] = {
		{"MAVLink 1", FrameSpec{false, 76, payload, 17, 3, 4}},
		{"MAVLink 2, trimmed", FrameSpec{true, 76, Bytes(payload.begin(), payload.begin() + 31), 18, 5, 6}},
		{"MAVLink 2, signed", FrameSpec{true, 76, payload, 19, 5, 6, MAVLINK_IFLAG_SIGNED, 0, -1, signature}},
		{"MAVLink 2, compatibility flags", FrameSpec{true, 0, Bytes(9, 1), 20, 8, 9, 0, 0x81}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		mavlink_test_link::reset();
		const Bytes original = make_frame(c.spec);
		mavlink::FrameParser parser;
		const std::vector<mavlink_message_t> messages = parse_stream(parser, original);
		ASSERT_EQ(messages.size(), 1u);
		// The first case is a MAVLink 1 frame on a channel not switched to MAVLink 1 output: the
		// version comes from the message, not from the channel.
		ASSERT_EQ(mavlink_resend_uart(MAVLINK_COMM_4, &messages[0]), 0);
		EXPECT_EQ(mavlink_test_link::bytes(MAVLINK_COMM_4), original);
		EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_4)->current_tx_seq, 0) << "a re-send keeps its own number";
	}
}

TEST_F(MavlinkFraming, TargetsAreReadAtTheTableOffsetsAndZeroPastThePayload)
{
	mavlink_message_t msg{};
	// Nonzero start values, so that a call that writes nothing cannot pass for one that reads
	// zero.
	uint8_t target_system = 0xEE;
	uint8_t target_component = 0xEE;

	const mavlink_command_long_t command = command_long(9, 0);
	mavlink_msg_command_long_encode(1, 1, &msg, &command);
	mavlink_msg_get_targets(&msg, &target_system, &target_component);
	EXPECT_EQ(target_system, 7);
	EXPECT_EQ(target_component, 9);

	// COMMAND_ACK with its targets trimmed away: whatever the record holds past its length reads 0.
	mavlink_command_ack_t ack{};
	ack.command = MAV_CMD_REQUEST_MESSAGE;
	mavlink_msg_command_ack_encode(1, 1, &msg, &ack);
	// The command is 512, stored as bytes 0x00 and 0x02. The second is nonzero, so trimming stops
	// at two bytes and both target fields, at offsets 8 and 9, lie past the length.
	ASSERT_EQ(msg.len, 2);
	msg.payload[8] = 5;
	msg.payload[9] = 6;
	mavlink_msg_get_targets(&msg, &target_system, &target_component);
	EXPECT_EQ(target_system, 0);
	EXPECT_EQ(target_component, 0);

	// No target fields, and an id the table lacks.
	const mavlink_heartbeat_t hb{};
	mavlink_msg_heartbeat_encode(1, 1, &msg, &hb);
	// A nonzero first byte exposes a lookup that takes "no target field" for offset 0: it would
	// return 3.
	msg.payload[0] = 3;
	mavlink_msg_get_targets(&msg, &target_system, &target_component);
	// Both operands are promoted to int, so the sum cannot wrap and is zero only if both are zero.
	EXPECT_EQ(target_system + target_component, 0);
	msg.msgid = 65535;
	mavlink_msg_get_targets(&msg, &target_system, &target_component);
	EXPECT_EQ(target_system + target_component, 0);
}

TEST_F(MavlinkFraming, TwoThreadsSendingOnOneChannelNeverRepeatOrSkipANumber)
{
	// Two threads make 1400 frames, so the 8-bit number wraps five times while they compete.
	constexpr int kPerThread = 700;
	auto sender = [](uint16_t tag) {
		mavlink_command_long_t in{};
		in.target_system = 1;

		for (int i = 0; i < kPerThread; i++) {
			in.command = tag;
			in.param1 = static_cast<float>(i);
			// A failure here ends only this thread's loop; the frame count checked after the joins
			// then falls short as well.
			ASSERT_EQ(mavlink_msg_command_long_send_struct(MAVLINK_COMM_5, &in), 0);
		}
	};
	std::thread a(sender, 1);
	std::thread b(sender, 2);
	// Both threads must have ended before the recorded frames are read and counted.
	a.join();
	b.join();

	const std::vector<Bytes> frames = mavlink_test_link::frames(MAVLINK_COMM_5);
	ASSERT_EQ(frames.size(), 2u * kPerThread);
	mavlink::FrameParser parser;
	// Indexed by the tag carried in the command field, 1 or 2; slot 0 stays unused.
	int per_tag[3] = {0, 0, 0};

	for (size_t i = 0; i < frames.size(); i++) {
		// Frames are kept in the order the send lock was taken: numbers follow that order.
		ASSERT_EQ(frames[i][4], static_cast<uint8_t>(i)) << "frame " << i;
		const std::vector<mavlink_message_t> messages = parse_stream(parser, frames[i]);
		ASSERT_EQ(messages.size(), 1u);
		mavlink_command_long_t out{};
		mavlink_msg_command_long_decode(&messages[0], &out);
		// Must stop the test on failure, because the value is used as an index into per_tag on the
		// next line.
		ASSERT_TRUE(out.command == 1 || out.command == 2);
		EXPECT_EQ(out.param1, static_cast<float>(per_tag[out.command]++)) << "each sender's messages in its order";
	}

	EXPECT_EQ(mavlink_test_link::length_mismatches(), 0u);
}

} // namespace
