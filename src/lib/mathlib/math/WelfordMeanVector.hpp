/*
 * Running mean and covariance of a vector stream (Welford's method with Kahan-compensated sums):
 * the multivariate form of WelfordMean, with the same rules for the first sample, for non-finite
 * results and for the saturated 16-bit count. No allocation; any calling context, one caller at a
 * time.
 */
#pragma once

#include <cstddef>
#include <stdint.h>

#include <matrix/math.hpp>

#include "WelfordMean.hpp"

namespace math
{

template<typename Type = float, size_t N = 3>
class WelfordMeanVector
{
public:
	/*
	 * Adds a sample. Returns false when the estimate became non-finite; the accumulator has then
	 * been reset to empty.
	 */
	bool update(const matrix::Vector<Type, N> &new_value)
	{
		if (_count == 0) {
			reset();
			_count = 1;
			_mean = new_value;

		} else {
			if (_count == UINT16_MAX) {
				// Saturated: forget the weight of one average sample (see WelfordMean).
				const Type scale = Type(UINT16_MAX - 2) / Type(UINT16_MAX - 1);
				_M2 = _M2 * scale;
				_M2_accum = _M2_accum * scale;
				_count = UINT16_MAX - 1;
			}

			_count++;

			const matrix::Vector<Type, N> delta{new_value - _mean};

			for (size_t i = 0; i < N; i++) {
				detail::kahanAdd(_mean(i), _mean_accum(i), Type(delta(i) / Type(_count)));
			}

			const matrix::Vector<Type, N> delta_new{new_value - _mean};

			// Only the upper triangle is accumulated; the lower one mirrors it, so the sum of
			// products stays exactly symmetric.
			for (size_t i = 0; i < N; i++) {
				for (size_t j = i; j < N; j++) {
					detail::kahanAdd(_M2(i, j), _M2_accum(i, j), Type(delta(i) * delta_new(j)));
				}

				if (_M2(i, i) < Type(0)) {
					_M2(i, i) = Type(0);
				}

				for (size_t j = 0; j < i; j++) {
					_M2(i, j) = _M2(j, i);
					_M2_accum(i, j) = _M2_accum(j, i);
				}
			}
		}

		if (!_mean.isAllFinite() || !_M2.isAllFinite()) {
			reset();
			return false;
		}

		return true;
	}

	void reset()
	{
		_mean.setZero();
		_mean_accum.setZero();
		_M2.setZero();
		_M2_accum.setZero();
		_count = 0;
	}

	uint16_t count() const { return _count; }
	const matrix::Vector<Type, N> &mean() const { return _mean; }

	/* Per-element sample variance (the diagonal of M2 over count - 1); from two samples on. */
	matrix::Vector<Type, N> variance() const { return _M2.diag() / Type(_count - 1); }

	/* Sample covariance M2 / (count - 1); from two samples on. */
	matrix::SquareMatrix<Type, N> covariance() const { return _M2 / Type(_count - 1); }

private:
	matrix::Vector<Type, N> _mean{};
	matrix::Vector<Type, N> _mean_accum{};   // Kahan compensation of _mean
	matrix::SquareMatrix<Type, N> _M2{};     // sum of products of deviations
	matrix::SquareMatrix<Type, N> _M2_accum{}; // Kahan compensation of _M2
	uint16_t _count{0};
};

} // namespace math
