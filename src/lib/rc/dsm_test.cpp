// DSM decoder: channel words of both formats, the format guess, frame timing, stale channels and
// forgetting the format after silence.

#include "dsm.h"
#include "rc_test_frames.h"

#include <gtest/gtest.h>

namespace
{

using namespace rc_test;

constexpr uint64_t kFramePeriodUs = 22000;

struct DsmResult {
	bool decoded{false};
	std::vector<uint16_t> values;
	bool eleven_bit{false};
	unsigned drops{0};
	int rssi{-1};
};

DsmResult feed(DsmDecoder &d, uint64_t now, const Bytes &bytes, uint16_t max_channels = 18)
{
	DsmResult r;
	uint16_t values[18] {};
	uint16_t count = 0;
	int8_t rssi = -1;
	r.decoded = d.parse(now, bytes.data(), static_cast<unsigned>(bytes.size()), values, &count, &r.eleven_bit,
			    &r.drops, &rssi, max_channels);
	r.values.assign(values, values + (r.decoded ? count : 0));
	r.rssi = rssi;
	return r;
}

// Feeds frames 22 ms apart from `start`; returns the index (1-based) of the first that gave data,
// or 0, and that result.
int first_decoded(DsmDecoder &d, uint64_t &now, const Bytes &frame, int frames, DsmResult *result)
{
	for (int i = 1; i <= frames; i++) {
		now += kFramePeriodUs;
		const DsmResult r = feed(d, now, frame);

		if (r.decoded) {
			*result = r;
			return i;
		}
	}

	return 0;
}

TEST(DsmDecoder, ChannelWordsOfBothFormats)
{
	struct Case {
		unsigned shift;
		uint16_t word;
		bool valid;
		unsigned channel;
		uint16_t value;
	};
	const Case cases[] = {
		{10, 0x0200, true, 0, 1500},
		{10, 0x0BFF, true, 2, 2096},
		{10, 0x00FA, true, 0, 1195}, // 250 x 1.166 = 291.5 rounds away from zero
		{10, 0x4FFF, true, 19, 2096},
		{10, 0x5000, false, 0, 0},
		{10, 0xFFFF, false, 0, 0},
		{11, 0x0400, true, 0, 1500},
		{11, 0x01F4, true, 0, 1195}, // 500 x 0.583 = 291.5 rounds away from zero
		{11, 0x5FFF, true, 11, 2096},
		{11, 0x8800, true, 1, 903},  // bit 15 does not matter for fields 0..11
		{11, 0x6000, true, 12, 903}, // field 12: extended channels 12..19
		{11, 0x61FF, true, 12, 2095}, // value bits (word << 2) & 0x7FC = 2044
		{11, 0x6200, true, 13, 903},
		{11, 0x6600, true, 15, 903},
		{11, 0xE000, true, 16, 903},
		{11, 0xE600, true, 19, 903},
		{11, 0xFFFF, true, 255, 0},  // empty slot
		{11, 0xF800, true, 255, 0},
		{11, 0x6800, false, 0, 0},   // fields 13, 14 and 15 without bit 15
		{11, 0x7000, false, 0, 0},
		{11, 0x7800, false, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.shift << "-bit word 0x" << std::hex << c.word);
		unsigned channel = 999;
		uint16_t value = 0;
		ASSERT_EQ(DsmDecoder::decode_channel(c.word, c.shift, &channel, &value), c.valid);

		if (c.valid) {
			EXPECT_EQ(channel, c.channel);
			EXPECT_EQ(value, c.value);
		}
	}
}

TEST(DsmDecoder, BothFormatsAreRecognisedOnTheFifteenthFrame)
{
	struct Case {
		const char *name;
		Bytes frame;
		bool eleven_bit;
		int rssi;
	};
	const Case cases[] = {
		{"2048 mode, -60 dBm", kDsm2048Frame, true, 83},
		{"1024 mode, fade count", kDsm1024Frame, false, 127},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		DsmDecoder d;
		d.restart(0);
		uint64_t now = 1000000;
		DsmResult r;
		EXPECT_EQ(first_decoded(d, now, c.frame, 20, &r), 15);
		EXPECT_EQ(r.values, kDsmValues);
		EXPECT_EQ(r.eleven_bit, c.eleven_bit);
		EXPECT_EQ(r.rssi, c.rssi);
		EXPECT_EQ(r.drops, 0u);
		EXPECT_EQ(d.channel_count(), 7u);
		EXPECT_EQ(d.channel_shift(), c.eleven_bit ? 11u : 10u);

		// From then on every frame gives data, limited to the caller's maximum.
		now += kFramePeriodUs;
		r = feed(d, now, c.frame, 4);
		EXPECT_TRUE(r.decoded);
		EXPECT_EQ(r.values, std::vector<uint16_t>(kDsmValues.begin(), kDsmValues.begin() + 4));
	}
}

TEST(DsmDecoder, RssiByteToPercent)
{
	const struct {
		uint8_t byte;
		int percent;
	} cases[] = {{0x80, 0}, {0xC4, 83}, {0xFF, 100}, {0xA5, 7}, {0xA4, 0}, {0x00, 127}, {0x7F, 127}};

	for (const auto &c : cases) {
		SCOPED_TRACE(int(c.byte));
		DsmDecoder d;
		Bytes frame = kDsm2048Frame;
		frame[0] = c.byte;
		uint64_t now = 0;
		DsmResult r;
		ASSERT_EQ(first_decoded(d, now, frame, 15, &r), 15);
		EXPECT_EQ(r.rssi, c.percent);
	}
}

TEST(DsmDecoder, ARepeatedChannelMakesAFrameBadForThatFormat)
{
	// The 2048-mode frame with channel 0 twice (the word of channel 1 replaced): bad as 11-bit.
	Bytes repeated = kDsm2048Frame;
	repeated[4] = 0x04;
	repeated[5] = 0x00;

	for (int bad : {4, 5}) {
		SCOPED_TRACE(testing::Message() << bad << " bad frames among 15");
		DsmDecoder d;
		uint64_t now = 0;
		DsmResult r;
		int decoded_at = 0;

		for (int i = 1; i <= 15 && decoded_at == 0; i++) {
			now += kFramePeriodUs;
			r = feed(d, now, i <= bad ? repeated : kDsm2048Frame);
			decoded_at = r.decoded ? i : 0;
		}

		// Up to 4 bad frames in 15 are tolerated; with 5 the guess starts over.
		EXPECT_EQ(decoded_at, bad == 4 ? 15 : 0);
		EXPECT_EQ(d.channel_shift(), bad == 4 ? 11u : 0u);
	}

	// Once the format is known, a repeated channel drops the frame and the guess starts over.
	DsmDecoder d;
	uint64_t now = 0;
	DsmResult r;
	ASSERT_EQ(first_decoded(d, now, kDsm2048Frame, 15, &r), 15);
	now += kFramePeriodUs;
	r = feed(d, now, repeated);
	EXPECT_FALSE(r.decoded);
	EXPECT_EQ(r.drops, 1u);
	EXPECT_EQ(d.channel_shift(), 0u);
}

TEST(DsmDecoder, AChannelSilentFor50msMakesTheFramesUnavailable)
{
	DsmDecoder d;
	uint64_t now = 0;
	DsmResult r;
	ASSERT_EQ(first_decoded(d, now, kDsm2048Frame, 15, &r), 15);

	// Channel 6 replaced by an empty slot from here on: still fresh 22 and 44 ms later.
	Bytes without_6 = kDsm2048Frame;
	without_6[14] = 0xFF;
	without_6[15] = 0xFF;
	const uint64_t last_full = now;

	now += kFramePeriodUs;
	EXPECT_TRUE(feed(d, now, without_6).decoded);
	now += kFramePeriodUs;
	EXPECT_TRUE(feed(d, now, without_6).decoded);
	now += kFramePeriodUs;
	ASSERT_GT(now - last_full, 50000u);
	r = feed(d, now, without_6);
	EXPECT_FALSE(r.decoded);
	EXPECT_EQ(r.drops, 0u) << "the frame itself was fine";

	now += kFramePeriodUs;
	EXPECT_TRUE(feed(d, now, kDsm2048Frame).decoded) << "channel 6 is back";
}

TEST(DsmDecoder, OneSecondOfSilenceForgetsTheFormat)
{
	DsmDecoder d;
	uint64_t now = 0;
	DsmResult r;
	ASSERT_EQ(first_decoded(d, now, kDsm2048Frame, 15, &r), 15);

	// 0.9 s of silence: the format stays.
	now += 900000;
	EXPECT_TRUE(feed(d, now, kDsm2048Frame).decoded);

	// 1.1 s: guessed again from the next frame on.
	now += 1100000;
	EXPECT_FALSE(feed(d, now, kDsm2048Frame).decoded);
	EXPECT_EQ(d.channel_shift(), 0u);
	EXPECT_EQ(first_decoded(d, now, kDsm2048Frame, 20, &r), 14) << "the frame after the silence was the first sample";
}

TEST(DsmDecoder, AFrameStartsOnlyAfterAGapInTheStream)
{
	DsmDecoder d;
	uint64_t now = 0;
	DsmResult r;
	ASSERT_EQ(first_decoded(d, now, kDsm2048Frame, 15, &r), 15);

	// A frame in two pieces 1 ms apart is one frame.
	now += kFramePeriodUs;
	EXPECT_FALSE(feed(d, now, Bytes(kDsm2048Frame.begin(), kDsm2048Frame.begin() + 9)).decoded);
	now += 1000;
	EXPECT_TRUE(feed(d, now, Bytes(kDsm2048Frame.begin() + 9, kDsm2048Frame.end())).decoded);

	// A stray byte, then a frame 3 ms later: the frame is read out of step (its words repeat
	// channel 0, so the guess starts over and a drop is counted), and its last byte does not
	// start a frame (no gap).
	now += kFramePeriodUs;
	EXPECT_FALSE(feed(d, now, {0x00}).decoded);
	now += 3000;
	r = feed(d, now, kDsm2048Frame);
	EXPECT_FALSE(r.decoded);
	EXPECT_EQ(r.drops, 1u);
	EXPECT_EQ(d.channel_shift(), 0u);

	// Frames after a gap are in step again: 15 of them decide the format anew.
	EXPECT_EQ(first_decoded(d, now, kDsm2048Frame, 20, &r), 15);
	EXPECT_EQ(r.values, kDsmValues);
}

TEST(DsmDecoder, TheFileLevelDecoderStartsCleanAfterInit)
{
	dsm_proto_init();
	uint64_t now = 0;
	uint16_t values[18];
	uint16_t count;
	bool eleven;
	unsigned drops = 99;
	int8_t rssi;

	for (int i = 0; i < 15; i++) {
		now += kFramePeriodUs;
		dsm_parse(now, kDsm2048Frame.data(), 16, values, &count, &eleven, &drops, &rssi, 18);
	}

	EXPECT_EQ(dsm_decoder().channel_shift(), 11u);
	EXPECT_EQ(drops, 0u);
	dsm_proto_init();
	EXPECT_EQ(dsm_decoder().channel_shift(), 0u);
}

} // namespace
