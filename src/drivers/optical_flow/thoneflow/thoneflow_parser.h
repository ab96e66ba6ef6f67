/*
 * Byte parser of ThoneFlow-3901U frames: 0xFE, 0x04, flow x and y (signed 16-bit little-endian),
 * checksum (8-bit sum of the four flow bytes), surface quality, 0xAA. No platform calls, so the
 * driver, the fuzzing target and the benchmark share it.
 */
#pragma once

#include <vEDO/topics/sensor_optical_flow.h>

#include <stdint.h>

/* What the parser waits for next. */
enum THONEFLOW_PARSE_STATE : uint8_t {
	THONEFLOW_PARSE_STATE0_UNSYNC = 0,  // header
	THONEFLOW_PARSE_STATE1_HEADER,      // length byte
	THONEFLOW_PARSE_STATE2_NBYTES,      // x low
	THONEFLOW_PARSE_STATE3_XM_L,        // x high
	THONEFLOW_PARSE_STATE4_XM_H,        // y low
	THONEFLOW_PARSE_STATE5_YM_L,        // y high
	THONEFLOW_PARSE_STATE6_YM_H,        // checksum
	THONEFLOW_PARSE_STATE7_CHECKSUM,    // quality
	THONEFLOW_PARSE_STATE8_QUALITY,     // footer
	THONEFLOW_PARSE_STATE9_FOOTER,      // a frame has just ended
};

/* Radians of flow per count. */
static constexpr float kThoneflowRadPerCount = 0.00176f;

/* One byte; 1 when it completed a frame (flow and quality are then in report), else 0.
 * parserbuf holds at least 4 bytes. Inline: it runs once per received byte, in the caller's loop. */
inline int thoneflow_parse(uint8_t c, uint8_t *parserbuf, unsigned *parserbuf_index, THONEFLOW_PARSE_STATE *state,
		    sensor_optical_flow_s *report)
{
	switch (*state) {
	case THONEFLOW_PARSE_STATE9_FOOTER:
	case THONEFLOW_PARSE_STATE0_UNSYNC:
		*state = c == 0xFE ? THONEFLOW_PARSE_STATE1_HEADER : THONEFLOW_PARSE_STATE0_UNSYNC;
		break;

	case THONEFLOW_PARSE_STATE1_HEADER:
		*state = c == 0x04 ? THONEFLOW_PARSE_STATE2_NBYTES : THONEFLOW_PARSE_STATE0_UNSYNC;
		break;

	case THONEFLOW_PARSE_STATE2_NBYTES:
	case THONEFLOW_PARSE_STATE3_XM_L:
	case THONEFLOW_PARSE_STATE4_XM_H:
	case THONEFLOW_PARSE_STATE5_YM_L:
		parserbuf[(*parserbuf_index)++ & 3u] = c;
		*state = static_cast<THONEFLOW_PARSE_STATE>(*state + 1);
		break;

	case THONEFLOW_PARSE_STATE6_YM_H: {
			const uint8_t sum = static_cast<uint8_t>(parserbuf[0] + parserbuf[1] + parserbuf[2] + parserbuf[3]);

			if (sum == c) {
				const int16_t x = static_cast<int16_t>(parserbuf[0] | (parserbuf[1] << 8));
				const int16_t y = static_cast<int16_t>(parserbuf[2] | (parserbuf[3] << 8));
				report->pixel_flow[0] = static_cast<float>(x) * kThoneflowRadPerCount;
				report->pixel_flow[1] = static_cast<float>(y) * kThoneflowRadPerCount;
				*state = THONEFLOW_PARSE_STATE7_CHECKSUM;

			} else {
				*state = THONEFLOW_PARSE_STATE0_UNSYNC;
			}

			*parserbuf_index = 0;
			break;
		}

	case THONEFLOW_PARSE_STATE7_CHECKSUM:
		report->quality = c;
		*state = THONEFLOW_PARSE_STATE8_QUALITY;
		break;

	case THONEFLOW_PARSE_STATE8_QUALITY:
		if (c == 0xAA) {
			*state = THONEFLOW_PARSE_STATE9_FOOTER;
			return 1;
		}

		*state = THONEFLOW_PARSE_STATE0_UNSYNC;
		break;
	}

	return 0;
}

