/*
 * The unit conversions the streams share: angles wrapped into one turn, degrees x 1e7, limited
 * integer conversions.
 */
#pragma once

#include <matrix/math.hpp>

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <matrix/constants.hpp>

namespace stream_units
{

/* An angle in radians as degrees in [0, 360). */
inline float wrapped_degrees(float rad)
{
	return static_cast<float>(matrix::wrap_2pi(rad) * (180.0f / static_cast<float>(matrix::kPi)));
}

/* An angle in radians as centidegrees in [0, 36000), truncated; an unknown angle (NaN) gives
 * UINT16_MAX, the wire's "unknown". */
inline uint16_t wrapped_cdeg(float rad)
{
	if (!isfinite(rad)) {
		return UINT16_MAX;
	}

	return static_cast<uint16_t>(wrapped_degrees(rad) * 100.0f);
}

/* Degrees as the integer degrees x 1e7 of MAVLink positions, truncated. */
inline int32_t deg_e7(double deg)
{
	return static_cast<int32_t>(deg * 1e7);
}

/* Truncated and limited to 0..65535; a NaN gives 0. */
inline uint16_t limited_u16(float v)
{
	if (!(v > 0.0f)) {
		return 0;
	}

	return v >= 65535.0f ? UINT16_MAX : static_cast<uint16_t>(v);
}

/* Truncated and limited to -32768..32767; a NaN gives 0. */
inline int16_t limited_i16(float v)
{
	if (v >= 32767.0f) {
		return INT16_MAX;
	}

	if (v <= -32768.0f) {
		return INT16_MIN;
	}

	return isnan(v) ? 0 : static_cast<int16_t>(v);
}

/* Rounded to the nearest integer (halves away from zero) and limited to -32768..32767. */
inline int16_t rounded_i16(float v)
{
	return limited_i16(roundf(v));
}

/* Copies the text of src[src_n] (terminated or full) into dst[n]: at most n - 1 characters, then
 * zeros to the end. */
inline void copy_text(char *dst, size_t n, const char *src, size_t src_n)
{
	size_t i = 0;

	for (; i + 1 < n && i < src_n && src[i] != '\0'; i++) {
		dst[i] = src[i];
	}

	for (; i < n; i++) {
		dst[i] = '\0';
	}
}

} // namespace stream_units
