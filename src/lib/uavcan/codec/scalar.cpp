#include "scalar.hpp"

namespace uavcan
{

uint16_t floatToHalf(float value, bool saturated)
{
	const uint32_t x = floatBits(value);
	const uint16_t sign = uint16_t((x >> 16) & 0x8000U);
	const int exponent = int((x >> 23) & 0xFFU);
	const uint32_t mantissa = x & 0x7FFFFFU;

	if (exponent == 0xFF) {
		return uint16_t(sign | (mantissa != 0 ? 0x7E00U : 0x7C00U));
	}

	if (saturated && (value > 65504.F || value < -65504.F)) {
		return uint16_t(sign | 0x7BFFU);
	}

	const int e = exponent - 127 + 15;

	if (e >= 31) {
		return uint16_t(sign | 0x7C00U);
	}

	if (e <= 0) {
		// Below the smallest normal half: shift the full 24-bit significand into the subnormal
		// range. Rounding up may carry into the smallest normal value, which encodes correctly.
		const unsigned shift = unsigned(14 - e);

		if (shift > 24) {
			return sign;
		}

		const uint32_t significand = mantissa | 0x800000U;
		uint32_t half = significand >> shift;
		const uint32_t rest = significand & ((1U << shift) - 1U);
		const uint32_t halfway = 1U << (shift - 1);

		if (rest > halfway || (rest == halfway && (half & 1U))) {
			half++;
		}

		return uint16_t(sign | half);
	}

	uint32_t half = (uint32_t(e) << 10) | (mantissa >> 13);
	const uint32_t rest = mantissa & 0x1FFFU;

	if (rest > 0x1000U || (rest == 0x1000U && (half & 1U))) {
		half++; // a carry into the exponent is the correct result, up to infinity
	}

	if (saturated && half >= 0x7C00U) {
		half = 0x7BFFU;
	}

	return uint16_t(sign | half);
}

float halfToFloat(uint16_t half)
{
	const uint32_t sign = uint32_t(half & 0x8000U) << 16;
	const uint32_t exponent = (half >> 10) & 0x1FU;
	const uint32_t mantissa = half & 0x3FFU;

	if (exponent == 0) {
		// Zero or subnormal: mantissa x 2^-24 is exact in single precision.
		const float magnitude = float(mantissa) * (1.F / 16777216.F);
		return sign ? -magnitude : magnitude;
	}

	if (exponent == 31) {
		return floatFromBits(sign | 0x7F800000U | (mantissa << 13));
	}

	return floatFromBits(sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
}

} // namespace uavcan
