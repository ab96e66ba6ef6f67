#include "dshot_frame.h"

namespace
{
constexpr unsigned kCountsPerBit = 20;
constexpr unsigned kAnswerBits = 21;
constexpr uint8_t kNoCode = 0xff;

// The 5-bit codes of the ESC's answer, by code: the nibble each stands for.
constexpr uint8_t kGcrToNibble[32] = {
	kNoCode, kNoCode, kNoCode, kNoCode, kNoCode, kNoCode, kNoCode, kNoCode, // 0x00-0x07
	kNoCode, 0x9, 0xa, 0xb, kNoCode, 0xd, 0xe, 0xf,                         // 0x08-0x0f
	kNoCode, kNoCode, 0x2, 0x3, kNoCode, 0x5, 0x6, 0x7,                     // 0x10-0x17
	kNoCode, 0x0, 0x8, 0x1, kNoCode, 0x4, 0xc, kNoCode,                     // 0x18-0x1f
};

// Period 0x1ff << 7, the largest the answer can carry: the motor stands still.
constexpr uint32_t kStoppedPeriod = 0xff80;
constexpr uint32_t kErpmPerPeriod = 600000;
} // namespace

uint16_t dshot_packet(uint16_t throttle, bool telemetry, bool bidirectional)
{
	if (throttle > DSHOT_MAX_THROTTLE) {
		throttle = DSHOT_MAX_THROTTLE;
	}

	uint16_t packet = static_cast<uint16_t>(throttle << 5 | (telemetry ? 1u : 0u) << 4);
	uint16_t checksum = (packet >> 4 ^ packet >> 8 ^ packet >> 12) & 0xf;

	if (bidirectional) {
		checksum ^= 0xf;
	}

	return static_cast<uint16_t>(packet | checksum);
}

bdshot_result_t bdshot_decode(const uint16_t *captures, uint32_t *erpm)
{
	*erpm = 0;

	// Run lengths between edges, in answer bits, become levels: the first run (after the
	// answer's first edge) is a 1, and each edge toggles.
	uint32_t bits = 0;
	unsigned total = 0;
	uint32_t level = 1;
	uint32_t previous = captures[1];

	for (unsigned i = 2; i < BDSHOT_CAPTURE_COUNTS; i++) {
		const uint32_t count = captures[i];

		if (count == 0) {
			break;
		}

		// The counter is 16 bits wide: a difference across its wrap is still the time between
		// the edges.
		const uint32_t diff = static_cast<uint16_t>(count - previous);
		const unsigned n = diff < 15 ? 0 : (diff + kCountsPerBit / 4) / kCountsPerBit;

		for (unsigned k = 0; k < n && k <= kAnswerBits; k++) {
			bits = bits << 1 | level;
		}

		level ^= 1;
		total += n;
		previous = count;

		if (total > kAnswerBits) {
			break; // too long for an answer: garbage on the line
		}
	}

	if (total == 0) {
		return BDSHOT_FAIL_ZERO;
	}

	// The last run ends with the line back at idle, which makes no edge: its bits are the zeros
	// filled in from the right. More than 21 bits is no answer at all.
	uint32_t gcr = total <= kAnswerBits ? bits << (kAnswerBits - total) : 0;
	gcr ^= gcr >> 1;

	uint32_t value = 0;

	for (unsigned group = 0; group < 4; group++) {
		const uint8_t nibble = kGcrToNibble[(gcr >> (5 * group)) & 0x1f];

		if (nibble == kNoCode) {
			return BDSHOT_FAIL_NIBBLE;
		}

		value |= uint32_t(nibble) << (4 * group);
	}

	if (((value ^ value >> 4 ^ value >> 8 ^ value >> 12) & 0xf) != 0xf) {
		return BDSHOT_FAIL_CRC;
	}

	const uint32_t period = ((value >> 4) & 0x1ff) << ((value >> 13) & 7);

	if (period == kStoppedPeriod) {
		return BDSHOT_OK;
	}

	if (period == 0) {
		// A valid checksum around a zero period: no speed can be derived from it.
		return BDSHOT_FAIL_ZERO;
	}

	*erpm = (kErpmPerPeriod + period / 2) / period;
	return BDSHOT_OK;
}
