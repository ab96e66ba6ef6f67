/*
 * Checksums and the signal-strength table shared by the RC receiver decoders.
 *
 * Pure functions and constant data: no clock, no OS, callable from any context.
 */
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <limits>

/* CRC-8/DVB-S2 (polynomial 0xD5, most significant bit first): one step. */
uint8_t crc8_dvb_s2(uint8_t crc, uint8_t byte);

/* CRC-8/DVB-S2 over a buffer, starting from 0. */
uint8_t crc8_dvb_s2_buf(const uint8_t *buf, size_t len);

/* CRC-8 with polynomial 0x07, initial 0, most significant bit first, over len bytes. */
uint8_t st24_common_crc8(const uint8_t *ptr, size_t len);

/* CRC-16 with polynomial 0x1021, most significant bit first: one step. */
uint16_t sumd_crc16(uint16_t crc, uint8_t byte);

/* Link quality in percent by received signal strength, indexed by -dBm (0 .. 128). */
constexpr size_t LU_DBM_PERCENT_SIZE = 129;
extern const uint8_t lu_dbm_percent[LU_DBM_PERCENT_SIZE];

/* A telemetry field from a measured value: v truncated toward zero and held within T's range; NaN
 * gives 0. */
template<typename T>
T rc_saturated(double v)
{
	if (isnan(v)) {
		return 0;
	}

	if (v <= static_cast<double>(std::numeric_limits<T>::min())) {
		return std::numeric_limits<T>::min();
	}

	if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
		return std::numeric_limits<T>::max();
	}

	return static_cast<T>(v);
}
