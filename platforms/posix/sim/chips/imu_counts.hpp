/*
 * Physical values to a chip's signed 16-bit counts: rounded, saturated at the register's limits.
 */
#pragma once

#include <math.h>
#include <stdint.h>

namespace vyr
{
namespace sim
{

inline int16_t imu_count(float value, float per_count)
{
	const float c = roundf(value / per_count);

	if (!(c < 32767.f)) {
		return c != c ? 0 : 32767;
	}

	return c > -32768.f ? static_cast<int16_t>(c) : -32768;
}

} // namespace sim
} // namespace vyr
