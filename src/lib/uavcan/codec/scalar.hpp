/*
 * Scalar conversions of the DroneCAN data types: the cast modes of integers and reals, and IEEE
 * half precision.
 *
 * Cast modes apply when a value does not fit its field. Saturated (the default) clamps integers to
 * the field's range and finite reals to the largest finite value of the format (infinities and
 * NaN pass unchanged); truncated keeps the low bits of integers and lets a real that is too large
 * become an infinity.
 */
#pragma once

#include <stdint.h>
#include <string.h>

namespace uavcan
{

inline uint64_t saturateUnsigned(uint64_t value, unsigned bits)
{
	const uint64_t max = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
	return value > max ? max : value;
}

inline int64_t saturateSigned(int64_t value, unsigned bits)
{
	if (bits >= 64) {
		return value;
	}

	const int64_t max = (int64_t(1) << (bits - 1)) - 1;
	const int64_t min = -max - 1;
	return value > max ? max : (value < min ? min : value);
}

/* Float to half precision, rounding to nearest, ties to even. */
uint16_t floatToHalf(float value, bool saturated);

/* Half precision to float (exact). */
float halfToFloat(uint16_t half);

inline uint32_t floatBits(float value)
{
	uint32_t out;
	memcpy(&out, &value, sizeof(out));
	return out;
}

inline float floatFromBits(uint32_t bits)
{
	float out;
	memcpy(&out, &bits, sizeof(out));
	return out;
}

inline uint64_t doubleBits(double value)
{
	uint64_t out;
	memcpy(&out, &value, sizeof(out));
	return out;
}

inline double doubleFromBits(uint64_t bits)
{
	double out;
	memcpy(&out, &bits, sizeof(out));
	return out;
}

} // namespace uavcan
