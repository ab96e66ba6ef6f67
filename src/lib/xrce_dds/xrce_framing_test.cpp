// The serial framing and its CRC-16 against frames written out by hand from the protocol's
// rules (addresses, length, escaping, CRC over the message only), in both directions.
#include "xrce_framing.hpp"
#include "test_support/xrce_test_agent.hpp"

#include <gtest/gtest.h>

#include <string.h>

namespace
{

using namespace xrce;
using xrce_test::Bytes;
using xrce_test::hex;
using xrce_test::to_hex;

// Checks the table-driven CRC in three ways: the published check value of CRC-16/ARC, single table
// entries, and a CRC continued over two pieces.
TEST(XrceCrc16, MatchesTheCheckValueAndTableSpotValues)
{
	const char *check = "123456789";
	EXPECT_EQ(crc16_update(0, reinterpret_cast<const uint8_t *>(check), strlen(check)), 0xBB3D);

	// A single byte b from 0 gives the table entry of b.
	const struct {
		uint8_t byte;
		uint16_t entry;
	} spots[] = {{0x00, 0x0000}, {0x01, 0xC0C1}, {0x02, 0xC181}, {0x03, 0x0140}, {0x08, 0xC601}, {0x10, 0xCC01},
		{0x40, 0xF001}, {0x80, 0xA001}, {0xC0, 0x5000}, {0xFE, 0x8081}, {0xFF, 0x4040}};

	// From a CRC of 0 the index is the byte itself and the shifted CRC is 0, so the result is the
	// bare table entry.
	for (const auto &s : spots) {
		SCOPED_TRACE(s.byte);
		EXPECT_EQ(crc16_update(0, &s.byte, 1), s.entry);
	}

	// Continuing a CRC over a split input gives the same value.
	const uint16_t first = crc16_update(0, reinterpret_cast<const uint8_t *>(check), 4);
	// Four digits, then the other five: the same nine bytes must again give 0xBB3D.
	EXPECT_EQ(crc16_update(first, reinterpret_cast<const uint8_t *>(check) + 4, 5), 0xBB3D);
}

// One frame written as hex: the addresses, the plain message, and the bytes expected on the line.
struct FrameCase {
	const char *name;
	uint8_t source;
	uint8_t destination;
	const char *message;
	const char *frame;
};

// The length field counts message bytes before escaping: in the last case 7e 7d 00 7e goes out as
// seven bytes while the field still says 4. Two cases have a CRC that contains a flag or escape
// byte, since the CRC is escaped too.
const FrameCase frame_cases[] = {
	{"ping before a session", 1, 0, "80 00 00 00 02 01 08 00 00 0a ff fd 02 00 00 00",
	 "7e 01 00 10 00 80 00 00 00 02 01 08 00 00 0a ff fd 02 00 00 00 cf 12"},
	{"session creation", 1, 0, "80 00 00 00 00 01 10 00 58 52 43 45 01 00 01 0f 00 00 00 01 81 00 fc 01",
	 "7e 01 00 18 00 80 00 00 00 00 01 10 00 58 52 43 45 01 00 01 0f 00 00 00 01 81 00 fc 01 7f 9c"},
	{"agent status, CRC low byte zero", 0, 1, "81 00 00 00 04 01 0b 00 00 00 58 52 43 45 01 00 01 0f 00",
	 "7e 00 01 13 00 81 00 00 00 04 01 0b 00 00 00 58 52 43 45 01 00 01 0f 00 00 ec"},
	{"CRC 0xCD7D: its 7D is escaped", 1, 0,
	 "81 80 03 00 01 05 19 00 00 0d 12 05 05 03 00 00 0b 00 00 00 12 02 01 00 0a 00 00 00 00 00 00 12 03 00 00 00",
	 "7e 01 00 24 00 81 80 03 00 01 05 19 00 00 0d 12 05 05 03 00 00 0b 00 00 00 12 02 01 00 0a 00 00 00 00 00 00 12 03 00 00 00 7d 5d cd"},
	{"CRC 0x7E9B: its 7E is escaped", 0, 1,
	 "81 00 00 00 06 01 1c 00 00 0a ff fd 00 01 01 0d 58 52 43 45 01 00 01 0f 00 01 0d 00 01 00 00 00 00 00 00 00",
	 "7e 00 01 24 00 81 00 00 00 06 01 1c 00 00 0a ff fd 00 01 01 0d 58 52 43 45 01 00 01 0f 00 01 0d 00 01 00 00 00 00 00 00 00 9b 7d 5e"},
	{"message bytes 7E and 7D escaped", 1, 0, "7e 7d 00 7e",
	 "7e 01 00 04 00 7d 5e 7d 5d 00 7d 5e 08 10"},
};

// Each case is encoded and compared with the hand-written frame, then that hand-written frame, not
// the encoder's output, is decoded, so a mistake shared by both directions would still show.
TEST(XrceFraming, EncodesAndDecodesHandWrittenFrames)
{
	for (const FrameCase &c : frame_cases) {
		SCOPED_TRACE(c.name);
		const Bytes message = hex(c.message);
		const Bytes frame = hex(c.frame);

		Bytes out(frame_capacity(message.size()));
		out.resize(frame_encode(c.source, c.destination, message.data(), message.size(), out.data(), out.size()));
		EXPECT_EQ(to_hex(out), to_hex(frame));

		uint8_t buffer[SERIAL_MTU];
		// The decoder is the receiving end: its local address is the frame's destination and its
		// remote address the frame's source.
		FrameDecoder decoder(c.destination, c.source, buffer, sizeof(buffer));
		size_t got = 0;

		// got keeps the result of the last push alone, so the message has to complete exactly on
		// the frame's final byte.
		for (uint8_t b : frame) {
			got = decoder.push(b);
		}

		ASSERT_EQ(got, message.size());
		EXPECT_EQ(to_hex(Bytes(buffer, buffer + got)), to_hex(message));
		EXPECT_EQ(decoder.errors(), 0u);
	}
}

// Four 7E bytes double to eight. With the flag and four header bytes the fourth one would end at
// byte 13, so 12 bytes are too few, while frame_capacity(4) gives 1 + 2 * 10 = 21.
TEST(XrceFraming, EncodingRefusesABufferTooSmall)
{
	const Bytes message = hex("7e 7e 7e 7e");
	uint8_t out[12];
	EXPECT_EQ(frame_encode(1, 0, message.data(), message.size(), out, sizeof(out)), 0u);
	uint8_t enough[frame_capacity(4)];
	EXPECT_GT(frame_encode(1, 0, message.data(), message.size(), enough, sizeof(enough)), 0u);
}

// Feeds a byte string to a client-side decoder; the messages it yields, as hex.
std::vector<std::string> decode_all(FrameDecoder &decoder, uint8_t *buffer, const Bytes &bytes)
{
	std::vector<std::string> out;

	for (uint8_t b : bytes) {
		const size_t n = decoder.push(b);

		if (n > 0) {
			// Copied at once, because the next push may start overwriting the buffer.
			out.push_back(to_hex(Bytes(buffer, buffer + n)));
		}
	}

	return out;
}

// Builds a frame with a correct CRC for any address pair, so that the address is the one thing the
// decoder can object to.
Bytes framed(uint8_t source, uint8_t destination, const char *message)
{
	const Bytes m = hex(message);
	Bytes out(frame_capacity(m.size()));
	out.resize(frame_encode(source, destination, m.data(), m.size(), out.data(), out.size()));
	return out;
}

// Each case puts something undecodable ahead of a good frame in the same byte stream. The good
// frame must still come out, and errors() must count the broken frames but not noise or frames for
// other addresses.
TEST(XrceFraming, DecoderDropsBadFramesAndResynchronises)
{
	const Bytes good = hex("7e 00 01 13 00 81 00 00 00 04 01 0b 00 00 00 58 52 43 45 01 00 01 0f 00 00 ec");
	const std::string message = "81 00 00 00 04 01 0b 00 00 00 58 52 43 45 01 00 01 0f 00";

	struct Case {
		const char *name;
		Bytes before;       // sent ahead of a good frame
		uint32_t errors;    // frames counted as broken
	} cases[] = {
		{"nothing", {}, 0},
		{"line noise without a flag", hex("00 11 22 33"), 0},
		{"a frame cut short by the next flag", hex("7e 00 01 13 00 81 00 00"), 1},
		{"a bad CRC", [&] { Bytes b = good; b[b.size() - 1] ^= 0x01; return b; }(), 1},
		{"a length above the buffer", hex("7e 00 01 ff ff 81"), 1},
		{"to another address", framed(0, 2, "81 00 00 00"), 0},
		{"from another source", framed(3, 1, "81 00 00 00"), 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		uint8_t buffer[SERIAL_MTU];
		// Local address 1, remote 0: the client's view, matching the 00 01 after the flag in the
		// good frame.
		FrameDecoder decoder(1, 0, buffer, sizeof(buffer));
		Bytes stream = c.before;
		stream.insert(stream.end(), good.begin(), good.end());
		const auto messages = decode_all(decoder, buffer, stream);
		// Exactly one message: the good frame survives and nothing of the bad input gets through.
		ASSERT_EQ(messages.size(), 1u);
		EXPECT_EQ(messages[0], message);
		EXPECT_EQ(decoder.errors(), c.errors);
	}
}

} // namespace
