/*
 * Byte parsers of the serial range finders (see the header).
 */
#include "range_parsers.h"

// Scans a caller's buffer for one distance and keeps nothing between calls: the pair scan takes
// the first match, the frame scan the last, and dist is written on success alone.
int lightware_simple_serial(const uint8_t *bytes, size_t len, float *dist)
{
	for (size_t i = 0; i + 1 < len; i++) {
		if ((bytes[i] & 0x80) && !(bytes[i + 1] & 0x80)) {
			*dist = static_cast<float>(bytes[i] & 0x7F) * 1.28f + static_cast<float>(bytes[i + 1]) * 0.01f;
			return 0;
		}
	}

	return -1;
}

int ulanding_parse(const uint8_t *buffer, size_t len, float *dist)
{
	if (len < 6) {
		return -1;
	}

	// Begins at the last offset that still leaves 6 bytes, len - 6: for 18 bytes i runs from 12
	// down to 0.
	for (size_t i = len - 6 + 1; i-- > 0;) {
		if (buffer[i] != 0xFE) {
			continue;
		}

		const uint8_t sum = static_cast<uint8_t>(buffer[i + 1] + buffer[i + 2] + buffer[i + 3] + buffer[i + 4]);

		if (sum == buffer[i + 5]) {
			const unsigned cm = buffer[i + 2] | (static_cast<unsigned>(buffer[i + 3]) << 8);
			*dist = static_cast<float>(cm) * 0.01f;
			return 0;
		}
	}

	return -1;
}
