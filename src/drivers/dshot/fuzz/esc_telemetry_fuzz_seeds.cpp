/*
 * Seeds of the ESC telemetry target: bidirectional answers, and serial telemetry of four motors
 * with good and bad frames and a time-out; `esc_telemetry_fuzz_seeds DIR` writes them.
 */
#include "../DShotTelemetry.hpp"
#include "esc_telemetry_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

namespace esc_fuzz
{
namespace
{

using Input = std::vector<uint8_t>;

// Captured counts of answers as the capture DMA records them (an unused count, the first edge,
// then every edge): 0x064d (6000 eRPM) from count 1000, the same across the counter's wrap, and
// 0x001e (600000 eRPM) from count 500.
const uint16_t kAnswers[][16] = {
	{800, 1000, 1020, 1040, 1100, 1120, 1160, 1180, 1220, 1240, 1260, 1300, 1340, 1360, 1400, 0},
	{65080, 65280, 65300, 65320, 65380, 65400, 65440, 65460, 65500, 65520, 4, 44, 84, 104, 144, 0},
	{300, 500, 520, 540, 600, 620, 640, 700, 720, 740, 780, 800, 840, 860, 880, 0},
};

Input captures_of(const uint16_t *counts)
{
	Input out(kCaptureBytes, 0);

	for (size_t i = 0; i < 16; i++) {
		out[2 * i] = static_cast<uint8_t>(counts[i]);
		out[2 * i + 1] = static_cast<uint8_t>(counts[i] >> 8);
	}

	return out;
}

// One ESC frame: 36 degC, 16.00 V, 2.50 A, 120 mAh, 15000 eRPM, then its CRC.
Input frame(int motor, bool good_crc)
{
	Input f{36, 0x06, 0x40, 0x00, 0xfa, 0x00, 0x78, 0x00, static_cast<uint8_t>(150 + motor)};
	f.push_back(static_cast<uint8_t>(DShotTelemetry::crc8(f.data(), f.size()) ^ (good_crc ? 0 : 0x5a)));
	return f;
}

void append_record(Input &out, uint8_t flags, const Input &bytes)
{
	out.push_back(static_cast<uint8_t>(flags | bytes.size()));
	out.insert(out.end(), bytes.begin(), bytes.end());
}

Input serial_session(const uint16_t *answer)
{
	Input out = captures_of(answer);
	out.push_back(4); // four motors
	append_record(out, 0x20, {}); // the first update starts the round robin
	append_record(out, 0x20, frame(0, true));
	const Input split = frame(1, true);
	append_record(out, 0x20, Input(split.begin(), split.begin() + 4));
	append_record(out, 0x00, Input(split.begin() + 4, split.end()));
	append_record(out, 0x20, frame(2, false));
	append_record(out, 0x30, {}); // motor 3 does not answer
	append_record(out, 0x20, frame(0, true));
	return out;
}

} // namespace

std::vector<Input> seeds()
{
	std::vector<Input> out;

	for (const auto &answer : kAnswers) {
		out.push_back(captures_of(answer));
	}

	out.push_back(serial_session(kAnswers[0]));
	Input swapped = serial_session(kAnswers[2]);
	swapped[kCaptureBytes] |= 0x10;
	out.push_back(swapped);
	return out;
}

} // namespace esc_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, esc_fuzz::seeds());
}
