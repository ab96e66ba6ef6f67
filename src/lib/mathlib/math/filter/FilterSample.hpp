/*
 * Element-wise helpers the filters need when they (re)start from a sample. The filters are generic
 * over the sample type; a vector sample is treated element by element, so that one bad element
 * does not spoil the others.
 */
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>

#include <matrix/math.hpp>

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

template<typename Type, size_t M>
matrix::Vector<Type, M> finiteOrZero(const matrix::Vector<Type, M> &v)
{
	matrix::Vector<Type, M> out;

	for (size_t i = 0; i < M; i++) {
		out(i) = finiteOrZero(v(i));
	}

	return out;
}

template<typename Type, size_t M>
matrix::Vector<Type, M> divideOrKeep(const matrix::Vector<Type, M> &v, float divisor)
{
	matrix::Vector<Type, M> out;

	for (size_t i = 0; i < M; i++) {
		out(i) = divideOrKeep(v(i), divisor);
	}

	return out;
}

} // namespace detail
} // namespace math
