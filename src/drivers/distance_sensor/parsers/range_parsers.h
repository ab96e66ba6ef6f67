/*
 * Byte parsers of the serial range finders: TFmini frames, LightWare text lines and simple-serial
 * pairs, and uLanding radar frames. Plain functions without platform calls, so the drivers, the
 * fuzzing targets and the benchmarks share them; each keeps its state in what the caller passes.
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
int tfmini_parse(uint8_t c, uint8_t *parserbuf, unsigned *parserbuf_index, TFMINI_PARSE_STATE *state,
		 float *dist);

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

/* One byte; 0 when it ended a line with a distance (dist, m), -1 otherwise. parserbuf holds 10
 * bytes; an index beyond 9 puts the parser back to unsynchronised first. */
int lightware_parser(char c, char *parserbuf, unsigned *parserbuf_index, LW_PARSE_STATE *state, float *dist);

/* Simple serial: the first byte with bit 7 set followed by one with bit 7 clear gives
 * (high & 0x7F) * 1.28 m + low * 0.01 m. 0 with dist set, -1 when the bytes hold no such pair. */
int lightware_simple_serial(const uint8_t *bytes, size_t len, float *dist);

/* uLanding radar frames of 6 bytes: 0xFE, b1, distance (cm, little-endian), b4, checksum = low
 * 8 bits of b1 + .. + b4. The valid frame starting last in the buffer gives dist (m): 0; -1 when
 * there is none. */
int ulanding_parse(const uint8_t *buffer, size_t len, float *dist);
