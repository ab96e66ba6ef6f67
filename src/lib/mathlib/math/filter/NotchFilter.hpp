/*
 * Second-order notch (band-stop) filter from the bilinear transform, direct form I.
 *
 * T is the sample type: float, or a float vector filtered element by element with shared
 * coefficients. A filter with notch frequency <= 0 is inactive: it passes samples through and its
 * owner usually skips it. Coefficients are computed only in setParameters(); a sample costs five
 * multiply-adds per element. No allocation; any calling context.
 *
 * State restarts: a filter that is not initialised re-initialises itself from the next sample it
 * is given (input delays = that sample, output delays = that sample times the DC gain), so a
 * retuned notch does not ring. Small retunes keep the state: a sample-rate or bandwidth drift of
 * at most 1 %, or a notch move of at most one bandwidth.
 */
#pragma once

#include <cfloat>
#include <cmath>

#include <matrix/constants.hpp>

#include "FilterSample.hpp"

namespace math
{

template<typename T>
class NotchFilter
{
public:
	NotchFilter() = default;

	/*
	 * Sets the notch. Returns true when the filter is active with these settings (or they are
	 * unchanged); false when they are rejected, and the filter is then disabled (pass-through).
	 * Rejected: any argument non-finite or not positive, notch_freq at or above half the sample
	 * rate, bandwidth at or above half the sample rate (the pre-warped bandwidth would turn
	 * negative and make the filter unstable). Notch frequency and bandwidth below a thousandth of
	 * the sample rate are raised to it.
	 */
	bool setParameters(float sample_freq, float notch_freq, float bandwidth)
	{
		if (!std::isfinite(sample_freq) || !std::isfinite(notch_freq) || !std::isfinite(bandwidth)
		    || (sample_freq <= 0.f) || (notch_freq <= 0.f) || (bandwidth <= 0.f)
		    || (notch_freq >= sample_freq / 2.f) || (bandwidth >= sample_freq / 2.f)) {
			disable();
			return false;
		}

		notch_freq = std::fmax(notch_freq, sample_freq * 0.001f);
		bandwidth = std::fmax(bandwidth, sample_freq * 0.001f);

		const float sample_freq_change = std::fabs(sample_freq - _sample_freq);
		const float bandwidth_change = std::fabs(bandwidth - _bandwidth);

		if ((sample_freq_change > FLT_EPSILON) || (bandwidth_change > FLT_EPSILON)) {
			_sample_freq = sample_freq;
			_notch_freq = notch_freq;
			_bandwidth = bandwidth;

			const float alpha = std::tan(static_cast<float>(matrix::kPi) * bandwidth / sample_freq);
			const float beta = -std::cos(2.f * static_cast<float>(matrix::kPi) * notch_freq / sample_freq);
			const float a0_inv = 1.f / (alpha + 1.f);

			_b0 = a0_inv;
			_b1 = 2.f * beta * a0_inv;
			_b2 = a0_inv;
			_a1 = _b1;
			_a2 = (1.f - alpha) * a0_inv;

			if (coefficientsFinite()) {
				if ((bandwidth_change > 0.01f * bandwidth) || (sample_freq_change > 0.01f * sample_freq)) {
					_initialized = false;
				}

				return true;
			}

		} else {
			// Same sample rate and bandwidth: only the centre may move, which changes b1 = a1 only.
			const float notch_change = std::fabs(notch_freq - _notch_freq);

			if (notch_change > FLT_EPSILON) {
				_notch_freq = notch_freq;
				_b1 = -2.f * std::cos(2.f * static_cast<float>(matrix::kPi) * notch_freq / _sample_freq) * _b0;
				_a1 = _b1;

				if (notch_change > _bandwidth) {
					_initialized = false;
				}
			}

			if (coefficientsFinite()) {
				return true;
			}
		}

		disable();
		return false;
	}

	/* Pass-through: frequencies 0, b0 = 1, other coefficients 0, not initialised. */
	void disable()
	{
		_notch_freq = 0.f;
		_bandwidth = 0.f;
		_sample_freq = 0.f;

		_b0 = 1.f;
		_b1 = 0.f;
		_b2 = 0.f;
		_a1 = 0.f;
		_a2 = 0.f;

		_initialized = false;
	}

	/*
	 * Sets the state to that of a constant input equal to sample (non-finite elements count as
	 * zero): input delays = sample, output delays = sample times the DC gain.
	 */
	void reset(const T &sample)
	{
		const T input = detail::finiteOrZero(sample);
		const float dc_gain_numerator = _b0 + _b1 + _b2;

		_delay_element_1 = input;
		_delay_element_2 = input;
		_delay_element_output_1 = detail::divideOrKeep(input * dc_gain_numerator, 1.f + _a1 + _a2);
		_delay_element_output_2 = _delay_element_output_1;

		_initialized = true;
	}

	/* Filters one sample and returns the output (re-initialising first when not initialised). */
	T apply(const T &sample)
	{
		if (!_initialized) {
			reset(sample);
		}

		return step(sample);
	}

	/*
	 * Filters num_samples samples in place (re-initialising from the first one when not
	 * initialised). A count <= 0 does nothing.
	 */
	void applyArray(T samples[], int num_samples)
	{
		if (num_samples <= 0) {
			return;
		}

		if (!_initialized) {
			reset(samples[0]);
		}

		for (int i = 0; i < num_samples; i++) {
			samples[i] = step(samples[i]);
		}
	}

	/* The next sample will restart the filter state (used when the owner resets its chain). */
	void markUninitialized() { _initialized = false; }

	bool initialized() const { return _initialized; }
	float getNotchFreq() const { return _notch_freq; }
	float getBandwidth() const { return _bandwidth; }
	float getSampleFreq() const { return _sample_freq; }

private:
	T step(const T &sample)
	{
		const T output{sample * _b0 + _delay_element_1 * _b1 + _delay_element_2 * _b2
			       - _delay_element_output_1 * _a1 - _delay_element_output_2 * _a2};

		_delay_element_2 = _delay_element_1;
		_delay_element_1 = sample;
		_delay_element_output_2 = _delay_element_output_1;
		_delay_element_output_1 = output;

		return output;
	}

	bool coefficientsFinite() const
	{
		return std::isfinite(_b0) && std::isfinite(_b1) && std::isfinite(_b2)
		       && std::isfinite(_a1) && std::isfinite(_a2);
	}

	T _delay_element_1{};        // x[n-1]
	T _delay_element_2{};        // x[n-2]
	T _delay_element_output_1{}; // y[n-1]
	T _delay_element_output_2{}; // y[n-2]

	float _a1{0.f};
	float _a2{0.f};
	float _b0{1.f};
	float _b1{0.f};
	float _b2{0.f};

	float _notch_freq{0.f};
	float _bandwidth{0.f};
	float _sample_freq{0.f};

	bool _initialized{false};
};

} // namespace math
