// The CRSF driver's packet parser with its queue and CRC table: what comes out of good packets,
// what each kind of bad input costs in the statistics, and the fuzz target over its seeds,
// mutations and random input.
#include "Crc8.hpp"
#include "CrsfParser.hpp"
#include "QueueBuffer.hpp"
#include "fuzz/crsf_parser_fuzz.h"

#include <lib/fuzz/fuzz_support.h>
#include <lib/rc/rc_test_frames.h>

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

namespace
{

using namespace rc_test;

// Runs an 8-byte queue through a full wrap. After five bytes in and two out, head is 2 and tail is
// 5, so the next append has to be split in two copies.
TEST(QueueBuffer, AppendsAllOrNothingAndCopiesAcrossTheWrapAround)
{
	uint8_t storage[8];
	QueueBuffer_t q;
	QueueBuffer_Init(&q, storage, sizeof(storage));

	const uint8_t first[] = {1, 2, 3, 4, 5};
	ASSERT_TRUE(QueueBuffer_AppendBuffer(&q, first, 5));
	uint8_t byte = 0;
	ASSERT_TRUE(QueueBuffer_Get(&q, &byte));
	EXPECT_EQ(byte, 1);
	ASSERT_TRUE(QueueBuffer_Dequeue(&q, 1));

	// 3 queued, 5 free, the free space split by the end of the storage.
	const uint8_t second[] = {6, 7, 8, 9, 10, 11};
	EXPECT_FALSE(QueueBuffer_AppendBuffer(&q, second, 6)) << "one byte too many";
	EXPECT_EQ(QueueBuffer_Count(&q), 3u) << "nothing of it was taken";
	// Fills the queue exactly: 6, 7, 8 land in slots 5 to 7 and 9, 10 in slots 0 and 1, which
	// leaves tail equal to head.
	ASSERT_TRUE(QueueBuffer_AppendBuffer(&q, second, 5));
	EXPECT_EQ(QueueBuffer_Count(&q), 8u);

	uint8_t all[8] {};
	ASSERT_TRUE(QueueBuffer_PeekBuffer(&q, 0, all, 8));
	EXPECT_EQ(std::vector<uint8_t>(all, all + 8), (std::vector<uint8_t> {3, 4, 5, 6, 7, 8, 9, 10}));
	uint8_t tail[3] {};
	// Index 5 is slot (2 + 5) % 8 = 7, so one byte comes from the end of the storage and two from
	// its start.
	ASSERT_TRUE(QueueBuffer_PeekBuffer(&q, 5, tail, 3));
	EXPECT_EQ(std::vector<uint8_t>(tail, tail + 3), (std::vector<uint8_t> {8, 9, 10}));
	EXPECT_FALSE(QueueBuffer_PeekBuffer(&q, 6, tail, 3)) << "only two from index 6";
	ASSERT_TRUE(QueueBuffer_Peek(&q, 7, &byte));
	EXPECT_EQ(byte, 10);
	EXPECT_FALSE(QueueBuffer_Peek(&q, 8, &byte));

	// One more than is queued must change nothing; the drop of 7 that follows relies on the full
	// count and leaves only the 10.
	EXPECT_FALSE(QueueBuffer_Dequeue(&q, 9));
	EXPECT_EQ(QueueBuffer_Count(&q), 8u);
	ASSERT_TRUE(QueueBuffer_Dequeue(&q, 7));
	ASSERT_TRUE(QueueBuffer_Get(&q, &byte));
	EXPECT_EQ(byte, 10);
	EXPECT_FALSE(QueueBuffer_Get(&q, &byte));
}

TEST(Crc8, TheTableGivesTheCheckValueAndTheFramesChecksums)
{
	Crc8Init(0xD5);
	const std::string check = "123456789";
	EXPECT_EQ(Crc8Calc(reinterpret_cast<const uint8_t *>(check.data()), check.size()), 0xBC);
	// The checksum covers the type byte and the payload. Sync and size are skipped at the front
	// and the checksum itself at the back, hence size() - 3.
	EXPECT_EQ(Crc8Calc(kCrsfFrame.data() + 2, kCrsfFrame.size() - 3), kCrsfFrame.back());

	// Crc8Init replaces the one table that Crc8Calc uses, so later users of the parser have to set
	// 0xD5 again, as the fixture and the fuzz target do.
	Crc8Init(0x07);
	EXPECT_EQ(Crc8Calc(reinterpret_cast<const uint8_t *>(check.data()), check.size()), 0xF4) << "CRC-8/SMBUS";
}

class CrsfParserTest : public ::testing::Test
{
protected:
	// The parser's queue and the CRC table live outside the fixture, so both are set up anew for
	// each test; otherwise bytes left by one test would be parsed in the next.
	void SetUp() override
	{
		Crc8Init(0xD5);
		CrsfParser_Init();
	}

	void load(const Bytes &bytes) { CrsfParser_LoadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())); }

	// Parses until no packet comes; the packets' kinds in order.
	std::vector<CrsfMessageType_t> parse_all()
	{
		// _packet is overwritten by each packet and holds the last one afterwards, while _stats
		// keeps adding up over calls.
		std::vector<CrsfMessageType_t> kinds;

		while (CrsfParser_TryParseCrsfPacket(&_packet, &_stats)) {
			kinds.push_back(_packet.message_type);
		}

		return kinds;
	}

	CrsfPacket_t _packet{};
	CrsfParserStatistics_t _stats{};
};

TEST_F(CrsfParserTest, ChannelsInSinglePrecisionOnePacketPerCall)
{
	load(concat({kCrsfFrame, kCrsfFrame}));
	ASSERT_TRUE(CrsfParser_TryParseCrsfPacket(&_packet, &_stats));
	EXPECT_EQ(CrsfParser_QueuedBytes(), kCrsfFrame.size()) << "the second frame waits for the next call";
	ASSERT_EQ(_packet.message_type, CRSF_MESSAGE_TYPE_RC_CHANNELS);

	std::vector<uint16_t> values;

	for (float v : _packet.channel_data) {
		// The cast cuts the fraction, so a result just below 2000 would show up as 1999.
		values.push_back(static_cast<uint16_t>(v));
	}

	// Raw 172 .. 1811 is the range; 0 and 2047 are clamped into it. 1811 gives 2000 exactly in
	// single precision (1999.99... in double).
	EXPECT_EQ(values, (std::vector<uint16_t> {1000, 1500, 2000, 1505, 1200, 1810, 1000, 2000,
						  1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500}));
	EXPECT_EQ(_packet.channel_data[2], 2000.f);
	EXPECT_EQ(_stats.crcs_valid_known_packets, 1u);

	// The second frame was queued by the same load, so it comes out without new bytes; only then
	// does the parser report that nothing is left.
	EXPECT_TRUE(CrsfParser_TryParseCrsfPacket(&_packet, &_stats));
	EXPECT_FALSE(CrsfParser_TryParseCrsfPacket(&_packet, &_stats));
	EXPECT_EQ(CrsfParser_QueuedBytes(), 0u);
}

TEST_F(CrsfParserTest, LinkStatisticsAreTheTenPayloadBytes)
{
	load(kCrsfLinkStatistics);
	ASSERT_TRUE(CrsfParser_TryParseCrsfPacket(&_packet, &_stats));
	ASSERT_EQ(_packet.message_type, CRSF_MESSAGE_TYPE_LINK_STATISTICS);
	const CrsfLinkStatistics_t &s = _packet.link_statistics;
	EXPECT_EQ(s.uplink_rssi_1, 60);
	EXPECT_EQ(s.uplink_rssi_2, 0);
	EXPECT_EQ(s.uplink_link_quality, 100);
	EXPECT_EQ(s.uplink_snr, 5);
	EXPECT_EQ(s.active_antenna, 0);
	EXPECT_EQ(s.rf_mode, 2);
	EXPECT_EQ(s.uplink_tx_power, 3);
	EXPECT_EQ(s.downlink_rssi, 70);
	EXPECT_EQ(s.downlink_link_quality, 90);
	EXPECT_EQ(s.downlink_snr, 8);
}

TEST_F(CrsfParserTest, WhatEachKindOfBadInputCosts)
{
	const Bytes unknown_body = hex("29 EE EA 01 02");
	// Size 6 counts the five body bytes and the CRC, but not the sync and size bytes.
	const Bytes unknown = concat({{0xC8, 6}, unknown_body, {crc8_dvb_s2_buf(unknown_body.data(), unknown_body.size())}});
	Bytes bad_crc = kCrsfFrame;
	// Flipping one bit of the checksum leaves sync, size and type intact, so the frame fails at
	// the CRC and not at an earlier check.
	bad_crc.back() ^= 0x01;

	struct Case {
		const char *name;
		std::vector<Bytes> loads; // loaded one after the other, then parsed
		std::vector<CrsfMessageType_t> packets;
		// The cases below fill this by position, so a change in the order of the struct's fields
		// would shift the expected counts.
		CrsfParserStatistics_t stats; // disposed, valid known, valid unknown, invalid CRC, bad known size, bad unknown size
	};

	const auto RC = CRSF_MESSAGE_TYPE_RC_CHANNELS;
	const auto LINK = CRSF_MESSAGE_TYPE_LINK_STATISTICS;
	// The sync byte of a rejected packet is not among the disposed bytes: C8 40 77 costs 2, not 3,
	// and a whole 26-byte frame with a bad CRC costs 25. In the load that does not fit, 180 + 26
	// bytes exceed the queue's 200, so only the 180 zeros are ever seen.
	const Case cases[] = {
		{"bytes before a sync byte", {concat({hex("00 11 22"), kCrsfFrame})}, {RC}, {3, 1, 0, 0, 0, 0}},
		{"an unknown type of size 64: the scan goes on from its size byte", {concat({hex("C8 40 77"), kCrsfFrame})}, {RC}, {2, 1, 0, 0, 0, 1}},
		{"an unknown type of size 1 holds no CRC", {concat({hex("C8 01 77"), kCrsfFrame})}, {RC}, {2, 1, 0, 0, 0, 1}},
		{"a known type of the wrong size", {concat({hex("C8 17 16"), kCrsfFrame})}, {RC}, {2, 1, 0, 0, 1, 0}},
		{"an unknown type with a good CRC is counted and skipped", {concat({unknown, kCrsfFrame})}, {RC}, {0, 1, 1, 0, 0, 0}},
		// The bad packet's payload holds the start of a good one: only the sync byte goes, the
		// good packet inside is found.
		{"a bad CRC with a packet inside", {concat({hex("C8 0C 14"), kCrsfLinkStatistics})}, {LINK}, {2, 1, 0, 1, 0, 0}},
		{"a bad CRC of a whole frame", {concat({bad_crc, kCrsfFrame})}, {RC}, {25, 1, 0, 1, 0, 0}},
		{"a load that does not fit is dropped whole", {Bytes(180, 0x00), kCrsfFrame}, {}, {180, 0, 0, 0, 0, 0}},
		{"a frame in pieces", {Bytes(kCrsfFrame.begin(), kCrsfFrame.begin() + 1), Bytes(kCrsfFrame.begin() + 1, kCrsfFrame.begin() + 3), Bytes(kCrsfFrame.begin() + 3, kCrsfFrame.end())}, {RC}, {0, 1, 0, 0, 0, 0}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// All cases share one fixture object, so the queue and the statistics are reset by hand
		// before each.
		SetUp();
		_stats = {};

		// Parsing waits until every load is in. Parsing between loads would empty the queue, and
		// the case of the load that does not fit would no longer fill it.
		for (const Bytes &b : c.loads) {
			load(b);
		}

		EXPECT_EQ(parse_all(), c.packets);
		EXPECT_EQ(_stats.disposed_bytes, c.stats.disposed_bytes);
		EXPECT_EQ(_stats.crcs_valid_known_packets, c.stats.crcs_valid_known_packets);
		EXPECT_EQ(_stats.crcs_valid_unknown_packets, c.stats.crcs_valid_unknown_packets);
		EXPECT_EQ(_stats.crcs_invalid, c.stats.crcs_invalid);
		EXPECT_EQ(_stats.invalid_known_packet_sizes, c.stats.invalid_known_packet_sizes);
		EXPECT_EQ(_stats.invalid_unknown_packet_sizes, c.stats.invalid_unknown_packet_sizes);

		// Whatever came before, the next good frame is found.
		load(kCrsfFrame);
		// There is no reset before this frame, so it meets the parser in the state the bad input
		// left.
		EXPECT_EQ(parse_all(), std::vector<CrsfMessageType_t> {RC});
	}
}

TEST(CrsfParserFuzzTarget, SeedsParseAndMutatedOrRandomInputsKeepTheContracts)
{
	fuzz_support::Random random;
	const std::vector<std::vector<uint8_t>> seeds = crsf_parser_fuzz_seeds();
	ASSERT_FALSE(seeds.empty());

	for (const std::vector<uint8_t> &seed : seeds) {
		SCOPED_TRACE(testing::Message() << "seed of " << seed.size() << " bytes");
		// The packet counter runs on over all calls, so only its growth says something about this
		// seed.
		const unsigned before = crsf_parser_fuzz_packets;
		EXPECT_EQ(crsf_parser_fuzz(seed.data(), seed.size()), 0);
		EXPECT_GT(crsf_parser_fuzz_packets, before) << "the seed's packets come out";

		for (int i = 0; i < 2000; i++) {
			const std::vector<uint8_t> m = fuzz_support::mutate(seed, random);
			// The target traps on a broken rule, so coming back from the call is the check itself.
			crsf_parser_fuzz(m.data(), m.size());
		}
	}

	for (int i = 0; i < 2000; i++) {
		std::vector<uint8_t> input(random.below(600));

		for (uint8_t &b : input) {
			// Sync bytes often, so that packets begin everywhere.
			b = random.below(8) == 0 ? 0xC8 : static_cast<uint8_t>(random.next());
		}

		// The target also reads some of these bytes as piece lengths. A 0xC8 in such a place asks
		// for 200 bytes, the full capacity of the queue, as far as the input still has them.
		crsf_parser_fuzz(input.data(), input.size());
	}
}

} // namespace
