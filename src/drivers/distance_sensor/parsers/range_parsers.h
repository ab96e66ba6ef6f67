/*
 * Byte parsers of the serial range finders: TFmini frames, LightWare text lines and simple-serial
 * pairs, and uLanding radar frames. Plain functions without platform calls, so the drivers, the
 * fuzzing targets and the benchmarks share them; each keeps its state in what the caller passes.
 * The byte parsers are inline: they run once per received byte, in the caller's loop.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* TFmini: 0x59 0x59, distance (cm, little-endian), strength, reserved, quality, checksum. */
enum TFMINI_PARSE_STATE : uint8_t {
	STATE0_UNSYNC = 0,
	STATE1_SYNC_1,
	STATE1_SYNC_2,
	STATE2_GOT_DIST_L,
	STATE2_GOT_DIST_H,
	STATE3_GOT_STRENGTH_L,
	STATE3_GOT_STRENGTH_H,
	STATE4_GOT_RESERVED,
	STATE5_GOT_QUALITY,
	STATE6_GOT_CHECKSUM,
};

/* One byte; 0 when it completed a frame with a distance (dist, m), -1 otherwise. parserbuf holds
 * at least 10 bytes. A distance of 0xFFFF (no return) completes the frame without a distance. */
inline int tfmini_parse(uint8_t c, uint8_t *parserbuf, unsigned *parserbuf_index, TFMINI_PARSE_STATE *state,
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

/* LightWare text lines: "<digits>.<two digits>\r\n" metres after a first line feed. */
enum LW_PARSE_STATE : uint8_t {
	LW_PARSE_STATE0_UNSYNC = 0,
	LW_PARSE_STATE1_SYNC,
	LW_PARSE_STATE2_GOT_DIGIT0,
	LW_PARSE_STATE3_GOT_DOT,
	LW_PARSE_STATE4_GOT_DIGIT1,
	LW_PARSE_STATE5_GOT_DIGIT2,
	LW_PARSE_STATE6_GOT_CARRIAGE_RETURN,
};

// "<digits>.<two digits>" as metres; the parser let nothing else through.
inline float lightware_decimal_metres(const char *text)
{
	uint64_t centimetres = 0;

	for (const char *p = text; *p != '\0'; p++) {
		if (*p != '.') {
			centimetres = centimetres * 10 + static_cast<uint64_t>(*p - '0');
		}
	}

	return static_cast<float>(static_cast<double>(centimetres) / 100.0);
}

/* One byte; 0 when it ended a line with a distance (dist, m), -1 otherwise. parserbuf holds 10
 * bytes; an index beyond 9 puts the parser back to unsynchronised first. */
inline int lightware_parser(char c, char *parserbuf, unsigned *parserbuf_index, LW_PARSE_STATE *state, float *dist)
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
			*dist = lightware_decimal_metres(parserbuf);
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

/* Simple serial: the first byte with bit 7 set followed by one with bit 7 clear gives
 * (high & 0x7F) * 1.28 m + low * 0.01 m. 0 with dist set, -1 when the bytes hold no such pair. */
int lightware_simple_serial(const uint8_t *bytes, size_t len, float *dist);

/* uLanding radar frames of 6 bytes: 0xFE, b1, distance (cm, little-endian), b4, checksum = low
 * 8 bits of b1 + .. + b4. The valid frame starting last in the buffer gives dist (m): 0; -1 when
 * there is none. */
int ulanding_parse(const uint8_t *buffer, size_t len, float *dist);
