// SBUS decoder: channel values, digital channels, flags, end bytes, drop counting and resync.

#include "sbus.h"
#include "rc_test_frames.h"

#include <gtest/gtest.h>

namespace
{

using namespace rc_test;

// Holds the outcome of one parse call. When no frame was decoded, values stays empty and both
// flags keep their false defaults, while drops is still filled because parse reports its counter
// on each call.
struct SbusResult {
	bool decoded{false};
	std::vector<uint16_t> values;
	bool failsafe{false};
	bool frame_drop{false};
	unsigned drops{0};
};

// Passes the bytes to the decoder in a single parse call. The decoder keeps its partial frame and
// drop counter between calls, so a test can feed one stream in pieces through the same object.
// max_channels must not exceed 18 here in effect, since 18 is also the size of the local array.
SbusResult feed(SbusDecoder &d, const Bytes &bytes, uint16_t max_channels = 18, uint64_t now = 1000)
{
	SbusResult r;
	uint16_t values[18] {};
	uint16_t count = 0;
	r.decoded = d.parse(now, bytes.data(), static_cast<unsigned>(bytes.size()), values, &count, &r.failsafe,
			    &r.frame_drop, &r.drops, max_channels);
	// A call without a valid frame leaves count at 0 and the array at zeros, so nothing is copied.
	r.values.assign(values, values + (r.decoded ? count : 0));
	return r;
}

// Appends the two digital channels to the 16 proportional ones, in the order decode writes them:
// index 16, then 17.
std::vector<uint16_t> with_digital(uint16_t ch17, uint16_t ch18)
{
	std::vector<uint16_t> v = kSbusValues;
	v.push_back(ch17);
	v.push_back(ch18);
	return v;
}

// Ties the frame builder to the hand-worked bytes, so the other tests can build variants with it.
TEST(SbusDecoder, TheReferenceFrameIsTheRawValuesPacked)
{
	EXPECT_EQ(sbus_frame(kRaw, 0x03), kSbusFrame);
}

// The same raw values go through different limits. Raw 172, for example, must give (172 * 5 + 4) /
// 8 + 874 = 982.
TEST(SbusDecoder, ChannelsAndDigitalChannelsByTheCallersMaximum)
{
	struct Case {
		const char *name;
		uint16_t max_channels;
		uint8_t flags;
		std::vector<uint16_t> expected;
	};
	const Case cases[] = {
		{"18 allowed, both digital on", 18, 0x03, with_digital(1998, 1998)},
		{"18 allowed, only 17 on", 18, 0x01, with_digital(1998, 998)},
		{"18 allowed, both off", 18, 0x00, with_digital(998, 998)},
		{"16 allowed: no digital channels", 16, 0x03, kSbusValues},
		{"8 allowed", 8, 0x03, std::vector<uint16_t>(kSbusValues.begin(), kSbusValues.begin() + 8)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new decoder per case keeps sync state and drop counts from leaking into the next case.
		SbusDecoder d;
		const SbusResult r = feed(d, sbus_frame(kRaw, c.flags), c.max_channels);
		ASSERT_TRUE(r.decoded);
		EXPECT_EQ(r.values, c.expected);
		EXPECT_FALSE(r.failsafe);
		EXPECT_FALSE(r.frame_drop);
	}
}

// Flag 0x04 alone reports a drop but no failsafe, while 0x08 reports both. For a refused end byte
// the flags stay false because decode is not run.
TEST(SbusDecoder, FlagsAndEndBytes)
{
	struct Case {
		uint8_t flags;
		uint8_t end_byte;
		bool decoded;
		bool failsafe;
		bool frame_drop;
	};
	const Case cases[] = {
		{0x00, 0x00, true, false, false},
		{0x0C, 0x14, true, true, true},  // failsafe and frame lost, SBUS2 slot marker
		{0x04, 0x04, true, false, true}, // frame lost only
		{0x08, 0x24, true, true, true},  // failsafe alone also reports a drop
		{0x00, 0x34, true, false, false},
		{0x00, 0x08, false, false, false}, // not an end byte
		{0x00, 0x44, false, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " end " << int(c.end_byte));
		SbusDecoder d;
		const SbusResult r = feed(d, sbus_frame(kRaw, c.flags, c.end_byte));
		EXPECT_EQ(r.decoded, c.decoded);
		EXPECT_EQ(r.failsafe, c.failsafe);
		EXPECT_EQ(r.frame_drop, c.frame_drop);
		EXPECT_EQ(r.drops, 0u) << "the start byte was right";
	}
}

// The first good frame matters: it puts the decoder in step, so the byte 0x0E is taken as a frame
// start and counted. While hunting it would just be skipped. The bad frame holds 0x0F at index 21,
// so its last 4 bytes are kept as a new partial frame. With 21 bytes of the next frame that fails
// on its end byte, and the resync then finds the true start at index 4.
TEST(SbusDecoder, AFrameThatStartsWronglyCountsADropAndTheStreamResyncs)
{
	SbusDecoder d;
	ASSERT_TRUE(feed(d, kSbusFrame).decoded);

	// The next frame begins with a wrong byte.
	SbusResult r = feed(d, sbus_frame(kRaw, 0x03, 0x00, 0x0E));
	EXPECT_FALSE(r.decoded);
	EXPECT_EQ(r.drops, 1u);
	EXPECT_EQ(d.dropped_frames(), 1u);

	// Later good frames are found again (the stray 0x0F inside the bad frame costs at most one).
	r = feed(d, concat({kSbusFrame, kSbusFrame}));
	EXPECT_TRUE(r.decoded);
	EXPECT_EQ(r.values, with_digital(1998, 1998));
	// The false start inside the bad frame did begin with 0x0F, so refusing it adds no second
	// drop.
	EXPECT_EQ(r.drops, 1u);
}

TEST(SbusDecoder, AWrongEndByteIsNotADropAndTheNextFrameIsFound)
{
	SbusDecoder d;
	SbusResult r = feed(d, sbus_frame(kRaw, 0x03, 0x08));
	EXPECT_FALSE(r.decoded);

	r = feed(d, kSbusFrame);
	EXPECT_TRUE(r.decoded);
	EXPECT_EQ(r.drops, 0u);
}

// The garbage contains no 0x0F, so the decoder hunts past it without starting a frame. The second
// frame has flags 0x00 and the first 0x03, which lets the digital channels show which one was
// decoded last.
TEST(SbusDecoder, BytesInAnyPiecesAndLeadingGarbage)
{
	const Bytes stream = concat({hex("00 FF 12 34"), kSbusFrame, sbus_frame(kRaw, 0x00)});

	for (size_t piece : {1u, 7u, 25u, 37u}) {
		SCOPED_TRACE(testing::Message() << "pieces of " << piece);
		SbusDecoder d;
		int frames = 0;
		SbusResult last;

		for (size_t i = 0; i < stream.size(); i += piece) {
			// The end is clamped because the 54 bytes of the stream are not a multiple of 7, 25 or
			// 37.
			const Bytes part(stream.begin() + i, stream.begin() + std::min(stream.size(), i + piece));
			SbusResult r = feed(d, part);

			if (r.decoded) {
				frames++;
				last = r;
			}
		}

		EXPECT_GE(frames, 1);
		EXPECT_EQ(last.values, with_digital(998, 998)) << "the last frame wins";
		EXPECT_EQ(last.drops, 0u) << "garbage before the first frame is not a lost frame";
	}
}

// The file-level decoder outlives each test, so this one resets it before use and does not depend
// on test order. Passing null for the drop pointer is allowed; the count is read through
// sbus_dropped_frames.
TEST(SbusDecoder, TheFileLevelDecoderResetsAndReportsDrops)
{
	sbus_decoder().reset(5);
	uint16_t values[18];
	uint16_t count;
	bool failsafe, drop;
	const Bytes bad_start = sbus_frame(kRaw, 0, 0, 0x01);
	ASSERT_TRUE(sbus_parse(10, kSbusFrame.data(), 25, values, &count, &failsafe, &drop, nullptr, 18));
	EXPECT_FALSE(sbus_parse(20, bad_start.data(), 25, values, &count, &failsafe, &drop, nullptr, 18));
	EXPECT_EQ(sbus_dropped_frames(), 1u);
	EXPECT_EQ(sbus_decoder().last_rx_time(), 20u);

	sbus_decoder().reset(30);
	EXPECT_EQ(sbus_dropped_frames(), 0u);
	EXPECT_EQ(sbus_decoder().state(), SBUS2_DECODE_STATE_DESYNC);
}

} // namespace
