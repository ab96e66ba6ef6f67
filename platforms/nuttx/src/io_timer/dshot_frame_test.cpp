/*
 * DShot frames and the decoding of bidirectional answers, as pure functions.
 */
#include "dshot_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

TEST(DshotPacket, ThrottleAndCommandFramesCarryTheirChecksum)
{
	struct Case {
		const char *name;
		uint16_t throttle;
		bool telemetry;
		bool bidirectional;
		uint16_t expected;
	};
	const Case cases[] = {
		{"motor stop", 0, false, false, 0x0000},
		{"motor stop, bidirectional: inverted checksum", 0, false, true, 0x000f},
		{"value 5", 5, false, false, 0x00aa},
		{"value 5, bidirectional", 5, false, true, 0x00a5},
		{"command 7 (spin direction) with telemetry bit", 7, true, false, 0x00ff},
		{"command 12 (save settings) with telemetry bit", 12, true, false, 0x0198},
		{"command 13, bidirectional", 13, true, true, 0x01b5},
		{"lowest throttle 48", 48, false, false, 0x0606},
		{"throttle 1046", 1046, false, false, 0x82c6},
		{"throttle 1046 with telemetry, bidirectional", 1046, true, true, 0x82d8},
		{"full throttle 2047", 2047, false, false, 0xffee},
		{"full throttle 2047, bidirectional", 2047, false, true, 0xffe1},
		// 2048 would wrap to 0 (motor stop) and 2060 to command 12 (save settings).
		{"throttle 2048 is limited to 2047", 2048, false, false, 0xffee},
		{"throttle 2060 is limited to 2047", 2060, false, false, 0xffee},
		{"throttle 0xffff is limited to 2047", 0xffff, false, true, 0xffe1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(dshot_packet(c.throttle, c.telemetry, c.bidirectional), c.expected);
	}
}

// Builds the captured counts of an ESC's answer carrying `value`, as the capture DMA records
// them: an unused first count, the answer's first edge at `start`, then every edge of the line.
// The ESC sends each nibble as a 5-bit code, a start bit first, and flips the line for every 1
// of the code; an answer bit lasts 20 counts; the line returns to idle after the 21st bit.
std::vector<uint16_t> answer(uint16_t value, uint16_t start)
{
	static const uint8_t code_of_nibble[16] = {
		0x19, 0x1b, 0x12, 0x13, 0x1d, 0x15, 0x16, 0x17, 0x1a, 0x09, 0x0a, 0x0b, 0x1e, 0x0d, 0x0e, 0x0f,
	};
	uint32_t code = 0;

	for (int nibble = 3; nibble >= 0; nibble--) {
		code = code << 5 | code_of_nibble[(value >> (4 * nibble)) & 0xf];
	}

	std::vector<uint16_t> counts{static_cast<uint16_t>(start - 200), start};
	int line = 1; // the start bit

	for (int bit = 0; bit < 20; bit++) {
		if ((code >> (19 - bit)) & 1) {
			line ^= 1;
			counts.push_back(static_cast<uint16_t>(start + 20 * (bit + 1)));
		}
	}

	if (line == 1) {
		counts.push_back(static_cast<uint16_t>(start + 20 * 21)); // back to idle
	}

	counts.resize(BDSHOT_CAPTURE_COUNTS, 0);
	return counts;
}

struct DecodeCase {
	const char *name;
	std::vector<uint16_t> captures;
	bdshot_result_t result;
	uint32_t erpm;
};

void check(const DecodeCase &c)
{
	SCOPED_TRACE(c.name);
	std::vector<uint16_t> captures = c.captures;
	captures.resize(BDSHOT_CAPTURE_COUNTS, 0);
	uint32_t erpm = 12345;
	EXPECT_EQ(bdshot_decode(captures.data(), &erpm), c.result);
	EXPECT_EQ(erpm, c.erpm);
}

TEST(BdshotDecode, AnswersDecodeToTheirElectricalRpm)
{
	// Values: period mantissa in bits 4-12, shift in bits 13-15, checksum in bits 0-3.
	const DecodeCase cases[] = {
		// 0xfff0 written out by hand: codes 0x0f 0x0f 0x0f 0x19, edges 20 counts per bit.
		{"largest period 0xff80: motor stopped, a good read",
		 {800, 1000, 1040, 1060, 1080, 1100, 1140, 1160, 1180, 1200, 1240, 1260, 1280, 1300, 1320, 1340, 1400},
		 BDSHOT_OK, 0},
		{"period 100 (0x064d): 6000 eRPM",
		 {800, 1000, 1020, 1040, 1100, 1120, 1160, 1180, 1220, 1240, 1260, 1300, 1340, 1360, 1400}, BDSHOT_OK, 6000},
		{"period 500 << 1 (0x3f47): 600 eRPM", answer(0x3f47, 1000), BDSHOT_OK, 600},
		{"period 9 (0x0096): 66666.7 rounds to 66667", answer(0x0096, 1000), BDSHOT_OK, 66667},
		{"period 7 (0x0078): 85714.3 rounds to 85714", answer(0x0078, 3000), BDSHOT_OK, 85714},
		{"period 1 (0x001e): 600000 eRPM", answer(0x001e, 500), BDSHOT_OK, 600000},
		{"answer across the counter wrap", answer(0x064d, 0xff00), BDSHOT_OK, 6000},
	};

	for (const DecodeCase &c : cases) {
		check(c);
	}
}

TEST(BdshotDecode, CorruptAnswersAreRejected)
{
	std::vector<uint16_t> bad_code = answer(0x064d, 1000);
	bad_code[3] = 0; // the answer ends after its first run: 0x1f... is no code

	std::vector<uint16_t> glitch = answer(0x064d, 1000);
	glitch.insert(glitch.begin() + 5, static_cast<uint16_t>(glitch[4] + 5)); // a 5-count spike
	glitch.resize(BDSHOT_CAPTURE_COUNTS);

	std::vector<uint16_t> too_long = answer(0x064d, 1000);
	too_long[14] = 1400 + 20 * 3; // the last run is three bits too long

	std::vector<uint16_t> garbage(BDSHOT_CAPTURE_COUNTS, 0);
	garbage[0] = 1;

	for (unsigned i = 1; i < BDSHOT_CAPTURE_COUNTS; i++) {
		garbage[i] = static_cast<uint16_t>(i % 2 ? 60000 : 10); // edges going back and forth
	}

	const DecodeCase cases[] = {
		{"no answer: all counts zero", {}, BDSHOT_FAIL_ZERO, 0},
		{"only the first edge", {800, 1000}, BDSHOT_FAIL_ZERO, 0},
		{"edges closer than 15 counts only", {800, 1000, 1010, 1014}, BDSHOT_FAIL_ZERO, 0},
		{"a zero period with a good checksum (0x000f)", answer(0x000f, 1000), BDSHOT_FAIL_ZERO, 0},
		{"a run that is no code", bad_code, BDSHOT_FAIL_NIBBLE, 0},
		{"a spike inside the answer", glitch, BDSHOT_FAIL_NIBBLE, 0},
		{"more than 21 bits", too_long, BDSHOT_FAIL_NIBBLE, 0},
		{"wild counts", garbage, BDSHOT_FAIL_NIBBLE, 0},
		{"wrong checksum (0x064c)", answer(0x064c, 1000), BDSHOT_FAIL_CRC, 0},
		{"normal-frame checksum (0x0642)", answer(0x0642, 1000), BDSHOT_FAIL_CRC, 0},
	};

	for (const DecodeCase &c : cases) {
		check(c);
	}
}

} // namespace
