/*
 * Compares the rate at which the measured ground distance shrinks with the filter's down velocity
 * and turns the mismatch into a flag. Each usable pair of samples updates a signed test ratio and
 * its low-pass before the flag is decided.
 */
#include "range_finder_consistency_check.h"

#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{

void RangeFinderConsistencyCheck::update(const float dist_bottom, const float dist_bottom_var, const float vz,
		const float vz_var, const bool horizontal_motion, const uint64_t time_us)
{
	if (horizontal_motion) {
		_time_last_horizontal_motion = time_us;
	}

	if ((_time_last_update_us != 0) && (time_us > _time_last_update_us)) {
		const float dt = static_cast<float>(time_us - _time_last_update_us) * 1e-6f;

		if ((dt >= 0.001f) && (dt <= 0.5f)) {
			// the distance shrinks while the vehicle moves down (positive vz)
			const float vel_bottom = (_dist_bottom_prev - dist_bottom) / dt;
			_innov = vel_bottom - vz;
			// Two distances, each with its own variance, enter the rate: 0.01 m^2 at 0.05 s gives
			// 2 * 0.01 / 0.0025 = 8 (m/s)^2, plus the variance of vz.
			_innov_var = 2.f * dist_bottom_var / (dt * dt) + vz_var;
			_test_ratio = _innov * _innov / (_gate * _gate * _innov_var);
			_signed_test_ratio_lpf.setParameters(dt, _signed_test_ratio_tau);
			_signed_test_ratio_lpf.update(math::sign(_innov) * _test_ratio);
			updateConsistency(vz, time_us);
		}
	}

	// Stored even when the interval was unusable, so a long gap costs one comparison only.
	_dist_bottom_prev = dist_bottom;
	_time_last_update_us = time_us;
}

void RangeFinderConsistencyCheck::updateConsistency(const float vz, const uint64_t time_us)
{
	if ((fabsf(_signed_test_ratio_lpf.getState()) >= 1.f) && (time_us > _time_last_horizontal_motion + 2)) {
		_is_kinematically_consistent = false;
		_time_last_inconsistent_us = time_us;

	} else if ((fabsf(vz) > _min_vz_for_valid_consistency) && (_test_ratio < 1.f)
		   && (time_us > _time_last_inconsistent_us + _consistency_hyst_time_us)) {
		_is_kinematically_consistent = true;
	}
}

} // namespace estimator
