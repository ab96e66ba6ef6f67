/*
 * Random values for the generated DroneCAN types (dronecan_test::fill): every value drawn is
 * exactly representable in its field, so a round trip must give it back unchanged. NaN is never
 * drawn (it is not equal to itself).
 */
#pragma once

#include <lib/uavcan/codec/scalar.hpp>

#include <cmath>
#include <random>
#include <stdint.h>

namespace dronecan_test
{

class RandomSource
{
public:
	explicit RandomSource(uint64_t seed) : _rng(seed) {}

	uint64_t bits(unsigned n)
	{
		const uint64_t v = _rng();
		return n >= 64 ? v : v & ((uint64_t(1) << n) - 1);
	}

	int64_t signedBits(unsigned n)
	{
		const uint64_t v = bits(n);

		if (n < 64 && (v & (uint64_t(1) << (n - 1)))) {
			return int64_t(v | ~((uint64_t(1) << n) - 1));
		}

		return int64_t(v);
	}

	uint64_t below(uint64_t n) { return _rng() % n; }

	float half()
	{
		uint16_t h;

		do {
			h = uint16_t(bits(16));
		} while ((h & 0x7C00U) == 0x7C00U); // infinities and NaN

		return uavcan::halfToFloat(h);
	}

	float real32()
	{
		float f;

		do {
			f = uavcan::floatFromBits(uint32_t(bits(32)));
		} while (!std::isfinite(f));

		return f;
	}

	double real64()
	{
		double d;

		do {
			d = uavcan::doubleFromBits(bits(64));
		} while (!std::isfinite(d));

		return d;
	}

private:
	std::mt19937_64 _rng;
};

} // namespace dronecan_test
