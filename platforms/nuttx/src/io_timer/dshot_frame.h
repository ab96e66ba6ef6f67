/*
 * DShot frame encoding and the decoding of a bidirectional ESC's answer: pure functions, no
 * state.
 */
#pragma once

#include <stdint.h>

/* Compare values of one frame bit: 14 of a 20-count bit for a one, 7 for a zero. */
#define DSHOT_BIT_ONE_COUNTS 14u
#define DSHOT_BIT_ZERO_COUNTS 7u

/* Highest throttle value (11 bits). */
#define DSHOT_MAX_THROTTLE 2047u

/* Captured counts per answer: the first is not used, the second is the answer's first edge. */
#define BDSHOT_CAPTURE_COUNTS 32u

/* The 16-bit frame: throttle << 5 | telemetry << 4 | checksum, the checksum inverted for
 * bidirectional DShot. A throttle above 2047 is limited to 2047: the frame has 11 bits for it,
 * and a wrapped value would be a command (motor stop, settings) instead of a throttle. */
uint16_t dshot_packet(uint16_t throttle, bool telemetry, bool bidirectional);

enum bdshot_result_t {
	BDSHOT_OK = 0,
	BDSHOT_FAIL_ZERO,   /* no bits found, or a zero period */
	BDSHOT_FAIL_NIBBLE, /* a 5-bit group that is not a code */
	BDSHOT_FAIL_CRC,    /* the checksum does not match */
};

/*
 * Decodes the captured edge counts of one answer (BDSHOT_CAPTURE_COUNTS entries, 20 counts per
 * answer bit, unused entries 0) into *erpm: 0 for a stopped motor and for every failed read.
 */
bdshot_result_t bdshot_decode(const uint16_t *captures, uint32_t *erpm);
