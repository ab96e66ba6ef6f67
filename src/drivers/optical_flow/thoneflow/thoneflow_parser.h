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
 * parserbuf holds at least 4 bytes. */
int thoneflow_parse(uint8_t c, uint8_t *parserbuf, unsigned *parserbuf_index, THONEFLOW_PARSE_STATE *state,
		    sensor_optical_flow_s *report);
