/*
 * Tracks one sensor offset by alternating predict, which widens the variance, with fuseBias, which
 * corrects the bias and narrows it. The two are also linked through innovation monitors: fuseBias
 * updates a filtered signed ratio and two one-sided timers, and the next predict reads them to
 * decide whether to boost the process noise. After a reset the variance is zero, so a prediction
 * must come first for a measurement to have effect.
 */
#include "bias_estimator.h"

#include <cfloat>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
constexpr float kStateVarMin = 1e-8f;
constexpr float kMeasurementVarMin = 1e-4f;
constexpr float kOffsetTestRatioMin = 0.2f; // filtered signed ratio that reveals an offset
} // namespace

BiasEstimator::BiasEstimator()
{
	_signed_innov_test_ratio_lpf.setParameters(_dt, _innov_sequence_monitnoring_time_constant);
}

void BiasEstimator::reset()
{
	_state = 0.f;
	_state_var = 0.f;
	_signed_innov_test_ratio_lpf.reset(0.f);
	_time_since_last_negative_innov = 0.f;
	_time_since_last_positive_innov = 0.f;
}

bool BiasEstimator::isOffsetDetected() const
{
	return (fabsf(_signed_innov_test_ratio_lpf.getState()) > kOffsetTestRatioMin)
	       || (_time_since_last_negative_innov > _innov_sequence_monitnoring_time_constant)
	       || (_time_since_last_positive_innov > _innov_sequence_monitnoring_time_constant);
}

void BiasEstimator::predict(const float dt)
{
	float delta_var = dt * _process_psd;

	if (isOffsetDetected()) {
		delta_var *= _process_var_boost_gain;
	}

	_state_var = math::constrain(_state_var + delta_var, kStateVarMin, _state_var_max);

	// Small jitter in the step does not retune the filter. The stored step is also what fuseBias
	// adds to its timers.
	if ((dt > FLT_EPSILON) && (fabsf(_dt - dt) > 0.001f)) {
		_dt = dt;
		_signed_innov_test_ratio_lpf.setParameters(dt, _innov_sequence_monitnoring_time_constant);
	}

	_status.bias_var = _state_var;
}

void BiasEstimator::fuseBias(const float measurement, const float measurement_var)
{
	const float innov = measurement - _state;
	const float innov_var = _state_var + fmaxf(measurement_var, kMeasurementVarMin);
	// A ratio of 1 lies at the gate: with a total variance of 0.25, that is an innovation of 1.5,
	// since 2.25 / (9 * 0.25) = 1.
	const float test_ratio = innov * innov / (_gate_size * _gate_size * innov_var);

	if (test_ratio < 1.f) {
		const float K = _state_var / innov_var;
		_state += K * innov;
		_state_var = math::constrain(_state_var - K * _state_var, kStateVarMin, _state_var_max);
	}

	// Refused measurements count here too, so a lasting jump can raise the boost that lets it in
	// later. The clamp limits the weight of a single outlier.
	_signed_innov_test_ratio_lpf.update(math::constrain(math::sign(innov) * test_ratio, -1.f, 1.f));

	_status.bias = _state;
	_status.bias_var = _state_var;
	_status.innov = innov;
	_status.innov_var = innov_var;
	_status.innov_test_ratio = test_ratio;

	// The timers advance per fusion, not per prediction. An innovation of exactly zero is counted
	// with the negative ones.
	if (innov > 0.f) {
		_time_since_last_negative_innov += _dt;
		_time_since_last_positive_innov = 0.f;

	} else {
		_time_since_last_positive_innov += _dt;
		_time_since_last_negative_innov = 0.f;
	}
}

} // namespace estimator
