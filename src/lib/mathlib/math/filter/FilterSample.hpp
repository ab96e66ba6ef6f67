/*
 * Element-wise helpers the filters need when they (re)start from a sample. The filters are generic
 * over the sample type; a vector sample is treated element by element, so that one bad element
 * does not spoil the others.
 */
#pragma once

#include <cfloat>
#include <cmath>

namespace math
{
namespace detail
{

/* The sample with every non-finite element replaced by zero. */
inline float finiteOrZero(float x)
{
	return std::isfinite(x) ? x : 0.f;
}

/*
 * x / divisor where that is a usable steady-state value (|divisor| above FLT_EPSILON and a finite
 * quotient), otherwise x itself.
 */
inline float divideOrKeep(float x, float divisor)
{
	if (std::fabs(divisor) > FLT_EPSILON) {
		const float q = x / divisor;

		if (std::isfinite(q)) {
			return q;
		}
	}

	return x;
}

} // namespace detail
} // namespace math
