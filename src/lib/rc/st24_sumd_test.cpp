// ST24 and SUMD/SUMH decoders: byte-at-a-time state machines with their result codes.

#include "st24.h"
#include "sumd.h"
#include "rc_test_frames.h"

#include <gtest/gtest.h>

namespace
{

using namespace rc_test;

struct St24Result {
	std::vector<int> codes; // per byte
	std::vector<uint16_t> values;
	uint8_t rssi{0};
	uint8_t lost{0};
};

// Feeds the bytes one by one and records each result code, so tests can check where in a stream
// the decoder changed its mind. rssi and lost keep their zeros until a channel packet arrives.
St24Result st24_feed(St24Decoder &d, const Bytes &bytes, uint16_t max = 24)
{
	St24Result r;
	uint16_t channels[24] {};
	uint16_t count = 0;

	for (uint8_t b : bytes) {
		const int code = d.decode(b, &r.rssi, &r.lost, &count, channels, max);
		r.codes.push_back(code);

		if (code == ST24_RESULT_CHANNELS) {
			// Copied only on the byte that completes a channel packet; with several packets the
			// last one wins.
			r.values.assign(channels, channels + count);
		}
	}

	return r;
}

// A packet with its checksum: type and data as given.
Bytes st24_packet(uint8_t type, const Bytes &data)
{
	// The length byte counts the type and the checksum besides the data, hence the 2.
	Bytes body = concat({{static_cast<uint8_t>(data.size() + 2), type}, data});
	// The two start bytes are left out of the checksum, which begins at the length byte.
	return concat({{0x55, 0x55}, body, {st24_common_crc8(body.data(), body.size())}});
}

TEST(St24Decoder, TheReferencePacket)
{
	St24Decoder d;
	const St24Result r = st24_feed(d, kSt24Packet);
	EXPECT_EQ(r.codes.back(), ST24_RESULT_CHANNELS);
	// Code 1 is ST24_RESULT_CONSUMED: from the first start byte on, every byte but the last is
	// just taken.
	EXPECT_EQ(std::vector<int>(r.codes.begin(), r.codes.end() - 1), std::vector<int>(kSt24Packet.size() - 1, 1));
	EXPECT_EQ(r.values, kSt24Values);
	EXPECT_EQ(r.rssi, 100);
	EXPECT_EQ(r.lost, 0);
	// Cutting 4 leading bytes and the checksum leaves the data, and rebuilding the packet from it
	// checks the builder against the reference bytes.
	EXPECT_EQ(kSt24Packet, st24_packet(0, Bytes(kSt24Packet.begin() + 4, kSt24Packet.end() - 1)));
}

TEST(St24Decoder, PacketKindsAndErrors)
{
	// These 22 bytes are the 4 header bytes of the data and 18 bytes for 12 channels.
	Bytes data12(kSt24Packet.begin() + 4, kSt24Packet.end() - 1);
	// 128 x 0.39215687 is 50.2, which truncates to 50.
	data12[2] = 128; // signal strength byte: 50 %
	data12[3] = 3;   // lost frames
	// Repeats the 18 packed channel bytes after the first set, giving 4 + 36 = 40 data bytes for
	// 24 channels.
	Bytes data24 = concat({data12, Bytes(data12.begin() + 4, data12.end())});
	Bytes bad_crc = kSt24Packet;
	bad_crc.back() ^= 0x01;

	// A case with no channels expects zeros for rssi and lost, which shows that the decoder left
	// the outputs alone. The short packet has 19 data bytes where 12 channels need 22; its
	// checksum is right, so it is the length check that refuses it.
	struct Case {
		const char *name;
		Bytes packet;
		uint16_t max;
		int last_code;
		size_t channels;
		uint8_t rssi;
		uint8_t lost;
	};
	const Case cases[] = {
		{"12 channels, lost count", st24_packet(0, data12), 24, ST24_RESULT_CHANNELS, 12, 50, 3},
		{"24 channels", st24_packet(1, data24), 24, ST24_RESULT_CHANNELS, 24, 50, 3},
		{"24 channels, 18 wanted", st24_packet(1, data24), 18, ST24_RESULT_CHANNELS, 18, 50, 3},
		{"transmitter GPS", st24_packet(2, Bytes(20, 0x11)), 24, ST24_RESULT_GPS_PACKET, 0, 0, 0},
		{"unknown type", st24_packet(7, Bytes(5, 0)), 24, ST24_RESULT_UNKNOWN_TYPE, 0, 0, 0},
		{"channel type too short for its channels", st24_packet(0, Bytes(data12.begin(), data12.end() - 3)), 24,
		 ST24_RESULT_UNKNOWN_TYPE, 0, 0, 0},
		{"checksum wrong", bad_crc, 24, ST24_RESULT_CRC_MISMATCH, 0, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		St24Decoder d;
		const St24Result r = st24_feed(d, c.packet, c.max);
		EXPECT_EQ(r.codes.back(), c.last_code);
		EXPECT_EQ(r.values.size(), c.channels);
		EXPECT_EQ(r.rssi, c.rssi);
		EXPECT_EQ(r.lost, c.lost);
		EXPECT_EQ(d.state(), ST24_DECODE_STATE_UNSYNCED) << "every completed packet starts over";

		if (c.channels == 24) {
			// Channels 13 to 24 were packed from the same bytes as the first 12, so they must
			// decode alike.
			EXPECT_EQ(std::vector<uint16_t>(r.values.begin() + 12, r.values.end()),
				  std::vector<uint16_t>(kSt24Values.begin(), kSt24Values.begin() + 12));
		}
	}
}

// The refused length sends the decoder back to hunting, so the bytes 00 01 02 are each reported as
// unsynced and the reference packet is then read from its first start byte.
TEST(St24Decoder, ALengthAbove66RestartsAndTheNextPacketDecodes)
{
	St24Decoder d;
	const St24Result r = st24_feed(d, concat({hex("55 55 43 00 01 02"), kSt24Packet}));
	EXPECT_EQ(r.codes[2], ST24_RESULT_UNSYNCED) << "67 is not a length";
	EXPECT_EQ(r.codes[3], ST24_RESULT_UNSYNCED);
	EXPECT_EQ(r.codes.back(), ST24_RESULT_CHANNELS);
	EXPECT_EQ(r.values, kSt24Values);
}

struct SumdResult {
	std::vector<int> codes;
	std::vector<uint16_t> values;
	uint8_t rssi{0};
	uint8_t rx_count{0};
	// Starts as true, so a false in a test proves that the decoder wrote it, and a packet with a
	// bad checksum leaves it true.
	bool failsafe{true};
};

// rx_count lives in the result across all bytes because the decoder increments it rather than
// setting it. A new call starts it again from 0.
SumdResult sumd_feed(SumdDecoder &d, const Bytes &bytes, uint16_t max = 18)
{
	SumdResult r;
	uint16_t channels[32] {};
	uint16_t count = 0;

	for (uint8_t b : bytes) {
		const int code = d.decode(b, &r.rssi, &r.rx_count, &count, channels, max, &r.failsafe);
		r.codes.push_back(code);

		if (code == SUMD_RESULT_CHANNELS) {
			r.values.assign(channels, channels + count);
		}
	}

	return r;
}

// Builds a packet around big-endian channel data. The third byte is the channel count, at two
// bytes per channel, and the CRC covers the header bytes too and is sent high byte first.
Bytes sumd_packet(uint8_t status, const Bytes &data)
{
	Bytes body = concat({{0xA8, status, static_cast<uint8_t>(data.size() / 2)}, data});
	uint16_t crc = 0;

	for (uint8_t b : body) {
		crc = sumd_crc16(crc, b);
	}

	return concat({body, {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}});
}

// Builds the variant with status 0x00, which ends in an 8-bit sum. The sum stops before the three
// filler bytes, whose values the decoder ignores; a nonzero sum_adjust makes it wrong.
Bytes sumh_packet(const Bytes &data, int sum_adjust = 0)
{
	Bytes body = concat({{0xA8, 0x00, static_cast<uint8_t>(data.size() / 2)}, data});
	uint8_t sum = 0;

	for (uint8_t b : body) {
		sum = static_cast<uint8_t>(sum + b);
	}

	return concat({body, {0x12, 0x34, 0x56, static_cast<uint8_t>(sum + sum_adjust)}});
}

// Drops the 3 header bytes and the 2 CRC bytes, leaving 16 bytes for 8 channels.
const Bytes kSumdData(kSumdPacket.begin() + 3, kSumdPacket.end() - 2);

// The data starts with 1500, 1100, 1900, 1000, and the outputs must start with 1100, 1900, 1500,
// 1000.
TEST(SumdDecoder, TheReferencePacketWithTheFirstFourChannelsReordered)
{
	SumdDecoder d;
	const SumdResult r = sumd_feed(d, kSumdPacket);
	EXPECT_EQ(r.codes.back(), SUMD_RESULT_CHANNELS);
	EXPECT_EQ(std::vector<int>(r.codes.begin(), r.codes.end() - 1), std::vector<int>(kSumdPacket.size() - 1, 1));
	EXPECT_EQ(r.values, kSumdValues);
	EXPECT_EQ(r.rssi, 100);
	EXPECT_EQ(r.rx_count, 1);
	EXPECT_FALSE(r.failsafe);
	EXPECT_EQ(sumd_packet(0x01, kSumdData), kSumdPacket);
}

// Failed checksums are recognised by an empty value list and by failsafe still at its initial
// true.
TEST(SumdDecoder, PacketKinds)
{
	Bytes bad_crc = kSumdPacket;
	bad_crc.back() ^= 0x80;
	const Bytes two_channels = hex("2E E0 22 60");

	struct Case {
		const char *name;
		Bytes packet;
		uint16_t max;
		int last_code;
		std::vector<uint16_t> values;
		bool failsafe;
	};
	const Case cases[] = {
		{"SUMD failsafe", sumd_packet(0x81, kSumdData), 18, SUMD_RESULT_CHANNELS, kSumdValues, true},
		{"SUMH with the reference sum 0xCA", concat({hex("A8 00 08"), kSumdData, hex("00 00 00 CA")}), 18,
		 SUMD_RESULT_CHANNELS, kSumdValues, false},
		{"SUMH, sum wrong", sumh_packet(kSumdData, 1), 18, SUMD_RESULT_CRC_MISMATCH, {}, true},
		{"SUMD, CRC wrong", bad_crc, 18, SUMD_RESULT_CRC_MISMATCH, {}, true},
		{"fewer wanted than sent", kSumdPacket, 5, SUMD_RESULT_CHANNELS, {1100, 1900, 1500, 1000, 2000}, false},
		// Outputs 1 and 2 are receiver channels 2 and 3; with two channels the second has none.
		{"two channels", sumd_packet(0x01, two_channels), 18, SUMD_RESULT_CHANNELS, {1100, 65535}, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SumdDecoder d;
		const SumdResult r = sumd_feed(d, c.packet, c.max);
		EXPECT_EQ(r.codes.back(), c.last_code);
		EXPECT_EQ(r.values, c.values);
		EXPECT_EQ(r.failsafe, c.failsafe);
		EXPECT_EQ(d.state(), SUMD_DECODE_STATE_UNSYNCED);
	}
}

TEST(SumdDecoder, BadHeaderFieldsRestartAndCountsAccumulate)
{
	SumdDecoder d;
	// Not a header, a bad status, a channel count of 1 and of 33: each restarts.
	const SumdResult r = sumd_feed(d, concat({hex("00 A8 02 A8 01 01 A8 01 21"), kSumdPacket, kSumdPacket}));
	// 3 stands for an unsynced byte and 1 for a consumed one. Each refused field gives a 3, and
	// the following 0xA8 is accepted at once as a new header.
	EXPECT_EQ(std::vector<int>(r.codes.begin(), r.codes.begin() + 9), (std::vector<int> {3, 1, 3, 1, 1, 3, 1, 1, 3}));
	EXPECT_EQ(r.rx_count, 2);
	EXPECT_EQ(r.values, kSumdValues);
}

// One start byte completes no packet, so the uninitialised outputs are neither written nor read.
// Both decoders are reset at the end so that no half-read packet is left for later users.
TEST(RcDecoders, FileLevelByteDecodersAreResettable)
{
	uint8_t rssi, lost, rx_count = 0;
	uint16_t count, channels[24];
	bool failsafe;
	st24_decode(0x55, &rssi, &lost, &count, channels, 24);
	EXPECT_EQ(st24_decoder().state(), ST24_DECODE_STATE_GOT_STX1);
	st24_decoder().reset();
	EXPECT_EQ(st24_decoder().state(), ST24_DECODE_STATE_UNSYNCED);

	sumd_decode(0xA8, &rssi, &rx_count, &count, channels, 18, &failsafe);
	EXPECT_EQ(sumd_decoder().state(), SUMD_DECODE_STATE_GOT_HEADER);
	sumd_decoder().reset();
	EXPECT_EQ(sumd_decoder().state(), SUMD_DECODE_STATE_UNSYNCED);
}

} // namespace
