/*
 * Scalar helpers that live beside the matrix types: tolerant comparison, angle wrapping, sign.
 *
 * Everything is generic on the floating-point type (float nearly everywhere, double for geodetic
 * work) and free of allocation and exceptions.
 */
#pragma once

#include <cmath>
#include <cstddef>

#include "constants.hpp"

namespace matrix
{

/*
 * True when |x - y| <= eps, when both are NaN, or when both are infinite with the same sign.
 * NaN == NaN is deliberate: a field that was never set compares equal to another unset field.
 */
template<typename Type>
bool isEqualF(const Type x, const Type y, const Type eps = Type(1e-4f))
{
	if (std::isnan(x) && std::isnan(y)) {
		return true;
	}

	if (std::isinf(x) || std::isinf(y)) {
		return std::isinf(x) && std::isinf(y) && (std::signbit(x) == std::signbit(y));
	}

	return std::fabs(x - y) <= eps;
}

/* -1, 0 or +1 (0 for zero and NaN). */
template<typename Type>
int sign(const Type x)
{
	return (Type(0) < x) - (x < Type(0));
}

namespace detail
{

/*
 * x moved into [low, high) by whole periods (high - low): x itself when already inside,
 * otherwise x - (high - low) * floor((x - low) / (high - low)). NaN and infinity give NaN.
 *
 * The subtraction rounds, and for inputs a hair outside a boundary the rounded result can land
 * exactly on `high` (wrap_2pi(-1e-8f) would give 2*pi) or a period away from the interval when the
 * floor was taken of a quotient that rounded across an integer. Such results are moved back by
 * one period, and a value that still rounds onto a boundary is reported as `low`, which is the
 * same angle. The result is therefore always inside [low, high).
 */
template<typename Type>
Type wrap_floating(const Type x, const Type low, const Type high)
{
	if (low <= x && x < high) {
		return x;
	}

	const Type range = high - low;
	const Type num_wraps = std::floor((x - low) / range);
	Type wrapped = x - range * num_wraps;

	if (wrapped < low) {
		wrapped += range;

		if (!(wrapped < high)) {
			wrapped = low;
		}

	} else if (wrapped >= high) {
		wrapped -= range;

		if (wrapped < low) {
			wrapped = low;
		}
	}

	return wrapped;
}

} // namespace detail

/* Angle wrapped into [-pi, pi): wrap_pi(pi) is -pi. */
template<typename Type>
Type wrap_pi(const Type x)
{
	return detail::wrap_floating(x, Type(-kPi), Type(kPi));
}

/* Angle wrapped into [0, 2 pi): wrap_2pi(2 pi) is 0. */
template<typename Type>
Type wrap_2pi(const Type x)
{
	return detail::wrap_floating(x, Type(0), Type(2 * kPi));
}

} // namespace matrix
