/*
 * Fuzzing targets of the serial range finders' parsers (see the header).
 */
#include "range_parsers_fuzz.h"

#include "range_parsers.h"

#include <math.h>

namespace
{

// Runs arbitrary bytes through the parsers and traps through check() when a distance, state or
// buffer index leaves its bounds. The byte parsers keep one state across the whole input, while
// the radar parser gets separate chunks.
void check(bool condition)
{
	if (!condition) {
		__builtin_trap();
	}
}

} // namespace

int range_fuzz_tfmini(const uint8_t *data, size_t size)
{
	uint8_t buf[10] {};
	unsigned index = 0;
	TFMINI_PARSE_STATE state = STATE0_UNSYNC;

	for (size_t i = 0; i < size; i++) {
		float dist = -1.f;

		if (tfmini_parse(data[i], buf, &index, &state, &dist) == 0) {
			// The parser gives no distance for 0xFFFF, so 65534 cm is the largest that can arrive.
			check(dist >= 0.f && dist <= 655.34f);
		}

		check(index <= 8);
		check(state <= STATE6_GOT_CHECKSUM);
	}

	return 0;
}

int range_fuzz_lightware_text(const uint8_t *data, size_t size)
{
	char buf[10] {};
	unsigned index = 0;
	LW_PARSE_STATE state = LW_PARSE_STATE0_UNSYNC;

	for (size_t i = 0; i < size; i++) {
		float dist = -1.f;

		if (lightware_parser(static_cast<char>(data[i]), buf, &index, &state, &dist) == 0) {
			check(isfinite(dist) && dist >= 0.f);
		}

		// 10 is reached after a tenth stored character; the next call resets the index before it
		// writes.
		check(index <= 10);
	}

	float dist = -1.f;

	if (lightware_simple_serial(data, size, &dist) == 0) {
		check(dist >= 0.f && dist <= 127 * 1.28f + 1.27f + 1e-3f);
	}

	return 0;
}

int range_fuzz_ulanding(const uint8_t *data, size_t size)
{
	// The driver reads up to 18 bytes at a time.
	for (size_t at = 0; at < size; at += 18) {
		const size_t n = size - at < 18 ? size - at : 18;
		float dist = -1.f;

		if (ulanding_parse(data + at, n, &dist) == 0) {
			check(dist >= 0.f && dist <= 655.35f);
		}
	}

	return 0;
}
