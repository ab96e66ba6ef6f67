/*
 * Small numeric helpers shared by controllers, flight tasks and drivers: limits, sign, angle unit
 * conversion, stick shaping (expo, super-expo, dead zone) and piece-wise linear interpolation.
 *
 * All functions are pure, allocation-free and usable from any context. NaN inputs propagate to the
 * result unless a function says otherwise; nothing here converts a non-finite float to an integer.
 */
#pragma once

#include <cmath>
#include <stddef.h>

#include <matrix/constants.hpp>

namespace math
{

/* val limited to [min_val, max_val]. A NaN val passes through unchanged (both tests fail). */
template<typename T>
constexpr T constrain(const T &val, const T &min_val, const T &max_val)
{
	return (val < min_val) ? min_val : ((val > max_val) ? max_val : val);
}

/* -1, 0 or +1 in the type of val; 0 for zero and for NaN. */
template<typename T>
constexpr T sign(const T &val)
{
	return static_cast<T>((T(0) < val) - (val < T(0)));
}

template<typename T>
constexpr T radians(const T &degrees)
{
	return degrees * static_cast<T>(matrix::kPi / 180.0);
}

template<typename T>
constexpr T degrees(const T &radians)
{
	return radians * static_cast<T>(180.0 / matrix::kPi);
}

/* Blend of the linear and the cubic curve: e = 0 linear, e = 1 cubic. value in [-1, 1]. */
template<typename T>
T expo(const T &value, const T &e)
{
	const T x = constrain(value, T(-1), T(1));
	const T ec = constrain(e, T(0), T(1));
	return (T(1) - ec) * x + ec * x * x * x;
}

/*
 * Super-expo: the expo curve further flattened around the centre by g (g = 0: plain expo; g close
 * to 1: very flat centre, steep ends). The ends stay at -1 and +1 for every e and g.
 */
template<typename T>
T superexpo(const T &value, const T &e, const T &g)
{
	const T x = constrain(value, T(-1), T(1));
	const T gc = constrain(g, T(0), T(0.99));
	return expo(x, e) * (T(1) - gc) / (T(1) - std::fabs(x) * gc);
}

/* Removes a dead zone dz around the centre and stretches the rest back onto [-1, 1]. */
template<typename T>
T deadzone(const T &value, const T &dz)
{
	const T x = constrain(value, T(-1), T(1));
	const T dzc = constrain(dz, T(0), T(0.99));
	const T out = (std::fabs(x) > dzc) ? (x - sign(x) * dzc) / (T(1) - dzc) : T(0);
	return constrain(out, T(-1), T(1));
}

/* Dead zone first, then expo on what remains: the usual shaping of a centred stick. */
template<typename T>
T expo_deadzone(const T &value, const T &e, const T &dz)
{
	return expo(deadzone(value, dz), e);
}

/*
 * Straight line through (x_low, y_low) and (x_high, y_high), held at y_low for value <= x_low and
 * at y_high for value > x_high. x_low == x_high is allowed (a step at x_low); no division by zero
 * happens then.
 */
template<typename T>
T interpolate(const T &value, const T &x_low, const T &x_high, const T &y_low, const T &y_high)
{
	if (value <= x_low) {
		return y_low;

	} else if (value > x_high) {
		return y_high;

	} else {
		const T a = (y_high - y_low) / (x_high - x_low);
		const T b = y_low - a * x_low;
		return a * value + b;
	}
}

/*
 * Piece-wise linear curve through N values y at the equally spaced points 0, 1/(N-1), ..., 1 of
 * [0, 1], held at y[0] below 0 and at y[N-1] above 1.
 */
template<typename T, size_t N>
T interpolateN(const T &value, const T (&y)[N])
{
	static_assert(N >= 2, "at least two points");
	// Pick the segment in floating point first: a NaN or huge value must not reach the integer
	// conversion. NaN falls into segment 0, where interpolate() passes it on.
	const T position = value * T(N - 1);
	size_t index = 0;

	if (position >= T(N - 2)) {
		index = N - 2;

	} else if (position > T(0)) {
		index = static_cast<size_t>(position);
	}

	return interpolate(value, T(index) / T(N - 1), T(index + 1) / T(N - 1), y[index], y[index + 1]);
}

/*
 * Piece-wise linear curve through the points (x[i], y[i]) with x ascending, held at the end values
 * outside [x[0], x[N-1]].
 */
template<typename T, size_t N>
T interpolateNXY(const T &value, const T (&x)[N], const T (&y)[N])
{
	static_assert(N >= 2, "at least two points");
	size_t index = 0;

	while ((index < N - 2) && (value > x[index + 1])) {
		index++;
	}

	return interpolate(value, x[index], x[index + 1], y[index], y[index + 1]);
}

} // namespace math
