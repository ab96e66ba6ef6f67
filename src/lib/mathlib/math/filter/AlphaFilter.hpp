/*
 * First-order low-pass (exponential smoothing): state += alpha * (sample - state).
 *
 * T is the sample type: float, or a float vector smoothed element by element with one alpha.
 * alpha is the weight of a new sample, from the sample interval dt and the time constant tau as
 * dt / (dt + tau). No allocation; any calling context.
 *
 * A freshly constructed filter has time constant, alpha and state all zero: it holds its state
 * until alpha is set. Invalid settings leave the previous coefficients in place.
 */
#pragma once

#include <cfloat>
#include <cmath>

#include <matrix/constants.hpp>

namespace math
{
namespace detail
{
inline float timeConstantFromCutoff(float cutoff_freq)
{
	return 1.f / (2.f * static_cast<float>(matrix::kPi) * cutoff_freq);
}
} // namespace detail
} // namespace math

template<typename T>
class AlphaFilter
{
public:
	AlphaFilter() = default;

	/* Time constant 1/(2 pi cutoff_freq), or 0 (no smoothing once alpha is set) for a cutoff
	 * at or below FLT_EPSILON. alpha changes with the next update(sample, dt). */
	void setCutoffFreq(float cutoff_freq)
	{
		_time_constant = (cutoff_freq > FLT_EPSILON) ? math::detail::timeConstantFromCutoff(cutoff_freq) : 0.f;
	}

	/*
	 * Time constant and alpha for a fixed sample rate. Returns false and changes nothing when a
	 * frequency is non-finite or not positive, or the cutoff is at or above half the sample rate.
	 */
	bool setCutoffFreq(float sample_freq, float cutoff_freq)
	{
		if (!std::isfinite(sample_freq) || !std::isfinite(cutoff_freq)
		    || (sample_freq <= 0.f) || (cutoff_freq <= 0.f) || (cutoff_freq >= sample_freq / 2.f)) {
			return false;
		}

		_time_constant = math::detail::timeConstantFromCutoff(cutoff_freq);
		updateAlpha(1.f / sample_freq);
		return true;
	}

	/* Stores the time constant and sets alpha for the sample interval dt. */
	void setParameters(float dt, float time_constant)
	{
		_time_constant = time_constant;
		updateAlpha(dt);
	}

	void setAlpha(float alpha) { _alpha = alpha; }

	void reset(const T &sample) { _filter_state = sample; }

	/* One step with the stored alpha; returns the new state. */
	const T &update(const T &sample)
	{
		_filter_state = _filter_state + (sample - _filter_state) * _alpha;
		return _filter_state;
	}

	/* One step after setting alpha from dt (alpha kept when dt + tau is not above FLT_EPSILON). */
	const T &update(const T &sample, float dt)
	{
		updateAlpha(dt);
		return update(sample);
	}

	const T &getState() const { return _filter_state; }
	float getTimeConstant() const { return _time_constant; }
	float getAlpha() const { return _alpha; }

	/* 1/(2 pi tau), or 0 when the time constant is not above FLT_EPSILON. */
	float getCutoffFreq() const
	{
		return (_time_constant > FLT_EPSILON) ? 1.f / (2.f * static_cast<float>(matrix::kPi) * _time_constant) : 0.f;
	}

private:
	void updateAlpha(float dt)
	{
		const float denominator = dt + _time_constant;

		if (denominator > FLT_EPSILON) {
			_alpha = dt / denominator;
		}
	}

	float _time_constant{0.f};
	float _alpha{0.f};
	T _filter_state{};
};
