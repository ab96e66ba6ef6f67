/*
 * Running mean and variance of a scalar stream (Welford's method), with Kahan-compensated sums so
 * that long runs of float samples keep their precision. No allocation; any calling context, one
 * caller at a time.
 *
 * The sample count is 16 bits. Once it reaches 65535 the accumulator keeps running as a moving
 * estimate: each further sample takes the place of an average old one (see update()), so mean()
 * and variance() stay continuous and finite for an owner that never resets.
 */
#pragma once

#include <cmath>
#include <stdint.h>

namespace math
{
namespace detail
{
/* sum += input with the Kahan compensation term accum. */
template<typename Type>
inline void kahanAdd(Type &sum, Type &accum, const Type &input)
{
	const Type y = input - accum;
	const Type t = sum + y;
	accum = (t - sum) - y;
	sum = t;
}
} // namespace detail

template<typename Type = float>
class WelfordMean
{
public:
	/*
	 * Adds a sample. Returns false when the estimate became non-finite; the accumulator has then
	 * been reset to empty (a NaN sample restarts it).
	 */
	bool update(const Type &new_value)
	{
		if (_count == 0) {
			reset();
			_count = 1;
			_mean = new_value;

		} else {
			if (_count == UINT16_MAX) {
				// Saturated: forget the weight of one average sample before adding the new one.
				// Going from n to n - 1 samples with the variance M2/(n-1) unchanged scales M2 by
				// (n-2)/(n-1); the mean stays. The count then returns to n, and every sample from
				// here on moves the mean by 1/n of its deviation.
				const Type scale = Type(UINT16_MAX - 2) / Type(UINT16_MAX - 1);
				_M2 = _M2 * scale;
				_M2_accum = _M2_accum * scale;
				_count = UINT16_MAX - 1;
			}

			_count++;

			const Type delta{new_value - _mean};
			detail::kahanAdd(_mean, _mean_accum, Type(delta / Type(_count)));
			detail::kahanAdd(_M2, _M2_accum, Type(delta * (new_value - _mean)));

			if (_M2 < Type(0)) {
				_M2 = Type(0);
			}
		}

		if (!std::isfinite(_mean) || !std::isfinite(_M2)) {
			reset();
			return false;
		}

		return true;
	}

	void reset()
	{
		_mean = Type(0);
		_M2 = Type(0);
		_mean_accum = Type(0);
		_M2_accum = Type(0);
		_count = 0;
	}

	uint16_t count() const { return _count; }
	const Type &mean() const { return _mean; }

	/* Sample variance M2/(count - 1); meaningful from two samples on (one sample gives 0/0). */
	Type variance() const { return _M2 / Type(_count - 1); }

private:
	Type _mean{0};
	Type _M2{0};
	Type _mean_accum{0}; // Kahan compensation of _mean
	Type _M2_accum{0};   // Kahan compensation of _M2
	uint16_t _count{0};
};

} // namespace math
