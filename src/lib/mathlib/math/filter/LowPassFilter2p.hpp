/*
 * Second-order Butterworth low-pass (bilinear transform with pre-warped cutoff), direct form II.
 *
 * T is the sample type: float, or a float vector filtered element by element with shared
 * coefficients. Coefficients are computed only in set_cutoff_frequency(); apply() costs five
 * multiply-adds per element. No allocation; any calling context.
 *
 * Invalid settings (non-finite or non-positive frequencies, cutoff at or above half the sample
 * rate) do not raise errors: the filter becomes a pass-through with both frequencies 0.
 * A NaN sample propagates through the delay elements until reset() is called.
 */
#pragma once

#include <cfloat>
#include <cmath>

#include <matrix/constants.hpp>

#include "FilterSample.hpp"

namespace math
{

template<typename T>
class LowPassFilter2p
{
public:
	LowPassFilter2p() = default;

	LowPassFilter2p(float sample_freq, float cutoff_freq)
	{
		set_cutoff_frequency(sample_freq, cutoff_freq);
	}

	void set_cutoff_frequency(float sample_freq, float cutoff_freq)
	{
		if (!std::isfinite(sample_freq) || !std::isfinite(cutoff_freq)
		    || (sample_freq <= 0.f) || (cutoff_freq <= 0.f) || (cutoff_freq >= sample_freq / 2.f)) {
			disable();
			return;
		}

		_delay_element_1 = T{};
		_delay_element_2 = T{};

		_sample_freq = sample_freq;
		// A cutoff far below the sample rate makes the coefficients lose all precision in float.
		_cutoff_freq = std::fmax(cutoff_freq, sample_freq * 0.001f);

		const float omega = std::tan(static_cast<float>(matrix::kPi) * _cutoff_freq / _sample_freq);
		const float omega2 = omega * omega;
		const float sqrt2_omega = static_cast<float>(matrix::kSqrt2) * omega;
		const float c = 1.f + sqrt2_omega + omega2;

		_a1 = 2.f * (omega2 - 1.f) / c;
		_a2 = (1.f - sqrt2_omega + omega2) / c;
		// b0 = omega^2 / c. Taken instead as (1 + a1 + a2) / 4, its exact equal, so that the float
		// numerator matches the rounded poles and the DC gain stays 1: at low cutoffs 1 + a1 + a2
		// is a small difference of rounded numbers (4e-5 at cutoff = fs/1000) and the plain
		// formula would scale a steady input by up to a few tenths of a percent.
		_b0 = (1.f + _a1 + _a2) / 4.f;
		_b1 = 2.f * _b0;
		_b2 = _b0;

		if (!std::isfinite(_b0) || !std::isfinite(_b1) || !std::isfinite(_b2)
		    || !std::isfinite(_a1) || !std::isfinite(_a2)) {
			disable();
		}
	}

	/* Filters one sample and returns the output. */
	T apply(const T &sample)
	{
		const T delay_element_0{sample - _delay_element_1 * _a1 - _delay_element_2 * _a2};
		const T output{delay_element_0 * _b0 + _delay_element_1 * _b1 + _delay_element_2 * _b2};

		_delay_element_2 = _delay_element_1;
		_delay_element_1 = delay_element_0;

		return output;
	}

	/*
	 * Sets the state as if the sample had been applied forever and returns the filter's output for
	 * it, so a steady input comes out unchanged from the first call on. Non-finite sample elements
	 * count as zero; the sanitised sample is what gets applied, so a NaN cannot poison the state
	 * that reset() is meant to clean.
	 */
	T reset(const T &sample)
	{
		const T input = detail::finiteOrZero(sample);
		const T steady = detail::divideOrKeep(input, 1.f + _a1 + _a2);

		_delay_element_1 = steady;
		_delay_element_2 = steady;

		return apply(input);
	}

	/* Pass-through: b0 = 1, the other coefficients and both frequencies 0, state cleared. */
	void disable()
	{
		_sample_freq = 0.f;
		_cutoff_freq = 0.f;

		_delay_element_1 = T{};
		_delay_element_2 = T{};

		_b0 = 1.f;
		_b1 = 0.f;
		_b2 = 0.f;
		_a1 = 0.f;
		_a2 = 0.f;
	}

	float get_cutoff_freq() const { return _cutoff_freq; }
	float get_sample_freq() const { return _sample_freq; }

private:
	T _delay_element_1{}; // d[n-1]
	T _delay_element_2{}; // d[n-2]

	float _a1{0.f};
	float _a2{0.f};
	float _b0{1.f};
	float _b1{0.f};
	float _b2{0.f};

	float _cutoff_freq{0.f};
	float _sample_freq{0.f};
};

} // namespace math
