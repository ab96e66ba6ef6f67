// The serial range finders' byte parsers: TFmini frames, LightWare text lines and simple-serial
// pairs, uLanding radar frames; and their fuzzing targets over generated inputs.
#include "range_parsers.h"
#include "range_parsers_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

// Builds frames and text lines byte by byte, some deliberately damaged, and compares the distances
// the parsers return with the centimetres put in. The stateful parsers are fed one byte at a time
// with buffer, index and state held by the test, so cut and back-to-back input can be tried; the
// buffer scanners get whole vectors. The frame builders also supply seeds for the last test, which
// mutates them and runs the fuzzing targets in this process.
std::vector<uint8_t> tfmini_frame(uint16_t cm, uint16_t strength = 300, uint8_t quality = 5)
{
	std::vector<uint8_t> f{0x59, 0x59, static_cast<uint8_t>(cm & 0xff), static_cast<uint8_t>(cm >> 8),
			       static_cast<uint8_t>(strength & 0xff), static_cast<uint8_t>(strength >> 8), 0, quality};
	unsigned sum = 0;

	for (uint8_t b : f) {
		sum += b;
	}

	// The sum covers all 8 bytes before it, both sync bytes included, as the parser's own sum
	// does.
	f.push_back(static_cast<uint8_t>(sum & 0xff));
	return f;
}

// Holds what tfmini_parse keeps between bytes, so a second feed() goes on where the first one
// stopped.
struct TfminiParser {
	uint8_t buf[10] {};
	unsigned index{0};
	TFMINI_PARSE_STATE state{STATE0_UNSYNC};

	// Distances of the frames the bytes completed.
	std::vector<float> feed(const std::vector<uint8_t> &bytes)
	{
		std::vector<float> out;

		for (uint8_t b : bytes) {
			float d = -1.f;

			if (tfmini_parse(b, buf, &index, &state, &d) == 0) {
				out.push_back(d);
			}
		}

		return out;
	}
};

TEST(TfminiParser, FramesGiveCentimetresAndBrokenOnesNothing)
{
	std::vector<uint8_t> bad_checksum = tfmini_frame(500);
	// Byte 8 is the checksum: one flipped bit makes the parser drop the frame at its very last
	// byte. Changing byte 1 below instead loses sync at once, and the remaining bytes hold no 0x59
	// to start again.
	bad_checksum[8] ^= 0x01;
	std::vector<uint8_t> bad_sync = tfmini_frame(500);
	bad_sync[1] = 0x58;

	const struct {
		const char *name;
		std::vector<uint8_t> bytes;
		std::vector<float> distances;
	} cases[] = {
		{"one frame", tfmini_frame(1234), {12.34f}},
		{"no return 0xFFFF", tfmini_frame(0xFFFF), {}},
		{"bad checksum", bad_checksum, {}},
		{"broken sync", bad_sync, {}},
		{"noise before", [] { std::vector<uint8_t> v{0x00, 0x59, 0x13, 0xFF}; auto f = tfmini_frame(40); v.insert(v.end(), f.begin(), f.end()); return v; }(), {0.4f}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new parser for each case, so a state left behind by a broken frame cannot affect the
		// next one.
		TfminiParser p;
		const std::vector<float> got = p.feed(c.bytes);
		ASSERT_EQ(got.size(), c.distances.size());

		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_FLOAT_EQ(got[i], c.distances[i]);
		}
	}
}

TEST(TfminiParser, ACutFrameCompletesOnTheNextReadAndFramesFollowBackToBack)
{
	TfminiParser p;
	const std::vector<uint8_t> f = tfmini_frame(321);
	// Four bytes are the two sync bytes and both distance bytes, which leaves the parser waiting
	// for the strength.
	EXPECT_TRUE(p.feed(std::vector<uint8_t>(f.begin(), f.begin() + 4)).empty());
	EXPECT_EQ(p.state, STATE2_GOT_DIST_H) << "the state is kept between reads";
	const std::vector<float> rest = p.feed(std::vector<uint8_t>(f.begin() + 4, f.end()));
	ASSERT_EQ(rest.size(), 1u);
	EXPECT_FLOAT_EQ(rest[0], 3.21f);

	std::vector<uint8_t> two = tfmini_frame(100);
	const std::vector<uint8_t> second = tfmini_frame(200);
	two.insert(two.end(), second.begin(), second.end());
	// The same parser goes on from its checksum state, where a 0x59 directly opens the next frame;
	// this happens before the first frame here and again between the two.
	const std::vector<float> got = p.feed(two);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_FLOAT_EQ(got[1], 2.f);
}

TEST(LightwareParser, TextLinesAfterTheFirstLineFeed)
{
	const struct {
		const char *name;
		const char *text;
		std::vector<float> distances;
	} cases[] = {
		{"12.34", "\n12.34\r\n", {12.34f}},
		{"nothing before the first line feed", "12.34\r\n", {}},
		{"one digit after the point", "\n12.3\r\n", {}},
		{"three digits after the point", "\n12.345\r\n", {}},
		{"no carriage return", "\n12.34\n", {}},
		{"two lines", "\n1.50\r\n0.25\r\n", {1.5f, 0.25f}},
		{"letters before the number", "\nm 7.00\r\n", {7.f}},
		{"too many digits", "\n123456789012.34\r\n", {}},
	};

	// In the case with too many digits, ten digits fill the buffer and bring the index to 10; the
	// eleventh resets the parser, which then ignores everything up to the line feed. With two
	// lines, the line feed that ends the first also synchronises the second.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char buf[10] {};
		unsigned index = 0;
		LW_PARSE_STATE state = LW_PARSE_STATE0_UNSYNC;
		std::vector<float> got;

		for (const char *p = c.text; *p != '\0'; p++) {
			float d = -1.f;

			if (lightware_parser(*p, buf, &index, &state, &d) == 0) {
				got.push_back(d);
			}
		}

		ASSERT_EQ(got.size(), c.distances.size());

		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_FLOAT_EQ(got[i], c.distances[i]);
		}
	}
}

TEST(LightwareParser, SimpleSerialPairs)
{
	const struct {
		std::vector<uint8_t> bytes;
		float distance; // negative: none
	} cases[] = {
		{{0x81, 0x05}, 1.33f},
		{{0x05, 0x81, 0x05}, 1.33f},
		{{0x80, 0x00}, 0.f},
		{{0x81, 0x82, 0x10}, 2.56f + 0.16f},
		{{0x81}, -1.f},
		{{0x05, 0x06}, -1.f},
		{{0x81, 0x82}, -1.f},
	};

	// A high byte followed by another high byte is skipped: 0x81 0x82 0x10 is read from 0x82 on, 2
	// * 1.28 + 16 * 0.01 = 2.72 m.
	for (const auto &c : cases) {
		float d = -1.f;
		const int ret = lightware_simple_serial(c.bytes.data(), c.bytes.size(), &d);

		if (c.distance < 0.f) {
			EXPECT_EQ(ret, -1);

		} else {
			EXPECT_EQ(ret, 0);
			EXPECT_NEAR(d, c.distance, 1e-5f);
		}
	}
}

std::vector<uint8_t> radar_frame(uint16_t cm, uint8_t b1 = 0x02, uint8_t b4 = 0x00)
{
	const uint8_t lo = static_cast<uint8_t>(cm & 0xff);
	const uint8_t hi = static_cast<uint8_t>(cm >> 8);
	// The cast keeps the low 8 bits of the sum. For 1234 cm (0x04D2) it is 0x02 + 0xD2 + 0x04 +
	// 0x00 = 0xD8.
	return {0xFE, b1, lo, hi, b4, static_cast<uint8_t>(b1 + lo + hi + b4)};
}

TEST(UlandingParser, TheLastValidFrameOfTheBufferCounts)
{
	std::vector<uint8_t> two = radar_frame(150);
	const std::vector<uint8_t> later = radar_frame(275);
	two.insert(two.end(), later.begin(), later.end());
	std::vector<uint8_t> later_broken = two;
	// Damages the checksum of the second frame, so the backward scan rejects offset 6 and goes on
	// to offset 0.
	later_broken.back() ^= 0x40;
	std::vector<uint8_t> cut = radar_frame(150);
	// With these two bytes the buffer is 8 long and the scan starts at offset 2, so the cut
	// frame's 0xFE at offset 6 is not tried.
	cut.push_back(0xFE);
	cut.push_back(0x02);

	const struct {
		const char *name;
		std::vector<uint8_t> bytes;
		float distance;
	} cases[] = {
		{"one", radar_frame(1234), 12.34f},
		{"the later of two", two, 2.75f},
		{"a broken later frame leaves the earlier", later_broken, 1.5f},
		{"a cut frame at the end", cut, 1.5f},
		{"no frame", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, -1.f},
		{"too short", {0xFE, 0x02, 0x10}, -1.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		float d = -1.f;
		const int ret = ulanding_parse(c.bytes.data(), c.bytes.size(), &d);

		if (c.distance < 0.f) {
			EXPECT_EQ(ret, -1);

		} else {
			ASSERT_EQ(ret, 0);
			EXPECT_FLOAT_EQ(d, c.distance);
		}
	}
}

// The fuzzing targets over seeds and generated inputs: none may trap.
TEST(RangeParserFuzzTargets, SurviveGeneratedInput)
{
	// A fixed seed gives the same inputs on each run, so a trap can be reproduced.
	std::mt19937 rng(7);
	std::vector<std::vector<uint8_t>> inputs{tfmini_frame(1), radar_frame(5)};
	const std::string text = "\n12.34\r\n99.99\r\n";
	inputs.emplace_back(text.begin(), text.end());

	for (int i = 0; i < 100000; i++) {
		std::vector<uint8_t> in = inputs[i % inputs.size()];
		const size_t n = rng() % 40;

		for (size_t k = 0; k < n; k++) {
			const uint32_t r = rng();

			// Bit 0 of r chooses between overwriting and appending, the bits above it the
			// position, and bits 9 to 16 the new byte. The empty check keeps the modulo from
			// dividing by zero.
			if (!in.empty() && (r & 1)) {
				in[(r >> 1) % in.size()] = static_cast<uint8_t>(r >> 9);

			} else {
				in.push_back(static_cast<uint8_t>(r >> 9));
			}
		}

		// The results need no check: a broken rule traps and ends the whole test program, so
		// reaching the end is the pass.
		range_fuzz_tfmini(in.data(), in.size());
		range_fuzz_lightware_text(in.data(), in.size());
		range_fuzz_ulanding(in.data(), in.size());
	}

	SUCCEED();
}

} // namespace
