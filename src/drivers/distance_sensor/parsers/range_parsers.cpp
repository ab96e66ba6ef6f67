/*
 * Byte parsers of the serial range finders (see the header).
 */
#include "range_parsers.h"

namespace
{

// "<digits>.<two digits>" as metres; the parser let nothing else through.
float decimal_metres(const char *text)
{
	uint64_t centimetres = 0;

	for (const char *p = text; *p != '\0'; p++) {
		if (*p != '.') {
			centimetres = centimetres * 10 + static_cast<uint64_t>(*p - '0');
		}
	}

	return static_cast<float>(static_cast<double>(centimetres) / 100.0);
}

} // namespace

int tfmini_parse(uint8_t c, uint8_t *parserbuf, unsigned *parserbuf_index, TFMINI_PARSE_STATE *state,
		 float *dist)
{
	int ret = -1;

	switch (*state) {
	case STATE6_GOT_CHECKSUM:
		// A frame just ended: its successor may follow at once.
		if (c == 0x59) {
			parserbuf[0] = c;
			*parserbuf_index = 1;
			*state = STATE1_SYNC_1;

		} else {
			*parserbuf_index = 0;
			*state = STATE0_UNSYNC;
		}

		break;

	case STATE0_UNSYNC:
		if (c == 0x59) {
			parserbuf[0] = c;
			*parserbuf_index = 1;
			*state = STATE1_SYNC_1;
		}

		break;

	case STATE1_SYNC_1:
		if (c == 0x59) {
			parserbuf[(*parserbuf_index)++] = c;
			*state = STATE1_SYNC_2;

		} else {
			*parserbuf_index = 0;
			*state = STATE0_UNSYNC;
		}

		break;

	case STATE1_SYNC_2:
	case STATE2_GOT_DIST_L:
	case STATE2_GOT_DIST_H:
	case STATE3_GOT_STRENGTH_L:
	case STATE3_GOT_STRENGTH_H:
	case STATE4_GOT_RESERVED:
		parserbuf[(*parserbuf_index)++] = c;
		*state = static_cast<TFMINI_PARSE_STATE>(*state + 1);
		break;

	case STATE5_GOT_QUALITY: {
			unsigned sum = 0;

			for (unsigned i = 0; i < 8; i++) {
				sum += parserbuf[i];
			}

			if ((sum & 0xff) == c) {
				const unsigned cm = parserbuf[2] | (static_cast<unsigned>(parserbuf[3]) << 8);

				if (cm != 0xFFFF) {
					*dist = static_cast<float>(cm) * 0.01f;
					ret = 0;
				}

				*state = STATE6_GOT_CHECKSUM;

			} else {
				*state = STATE0_UNSYNC;
			}

			*parserbuf_index = 0;
			break;
		}
	}

	return ret;
}

int lightware_parser(char c, char *parserbuf, unsigned *parserbuf_index, LW_PARSE_STATE *state, float *dist)
{
	int ret = -1;

	if (*parserbuf_index > 9) {
		*parserbuf_index = 0;
		*state = LW_PARSE_STATE0_UNSYNC;
	}

	const bool digit = c >= '0' && c <= '9';

	switch (*state) {
	case LW_PARSE_STATE0_UNSYNC:
		if (c == '\n') {
			*state = LW_PARSE_STATE1_SYNC;
			*parserbuf_index = 0;
		}

		break;

	case LW_PARSE_STATE1_SYNC:
		if (digit) {
			*state = LW_PARSE_STATE2_GOT_DIGIT0;
			parserbuf[(*parserbuf_index)++] = c;
		}

		break;

	case LW_PARSE_STATE2_GOT_DIGIT0:
		if (digit) {
			parserbuf[(*parserbuf_index)++] = c;

		} else if (c == '.') {
			*state = LW_PARSE_STATE3_GOT_DOT;
			parserbuf[(*parserbuf_index)++] = c;

		} else {
			*state = LW_PARSE_STATE0_UNSYNC;
		}

		break;

	case LW_PARSE_STATE3_GOT_DOT:
	case LW_PARSE_STATE4_GOT_DIGIT1:
		if (digit) {
			*state = static_cast<LW_PARSE_STATE>(*state + 1);
			parserbuf[(*parserbuf_index)++] = c;

		} else {
			*state = LW_PARSE_STATE0_UNSYNC;
		}

		break;

	case LW_PARSE_STATE5_GOT_DIGIT2:
		*state = c == '\r' ? LW_PARSE_STATE6_GOT_CARRIAGE_RETURN : LW_PARSE_STATE0_UNSYNC;
		break;

	case LW_PARSE_STATE6_GOT_CARRIAGE_RETURN:
		if (c == '\n') {
			parserbuf[*parserbuf_index] = '\0';
			*dist = decimal_metres(parserbuf);
			*state = LW_PARSE_STATE1_SYNC;
			*parserbuf_index = 0;
			ret = 0;

		} else {
			*state = LW_PARSE_STATE0_UNSYNC;
		}

		break;
	}

	return ret;
}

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
