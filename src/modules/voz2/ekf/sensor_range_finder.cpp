/*
 * Validity of the range finder's samples: data rate, quality hysteresis, tilt, limits, and the
 * stuck and fog checks.
 */
#include "sensor_range_finder.h"

#include <cfloat>
#include <cmath>

namespace estimator
{
namespace sensor
{

void SensorRangeFinder::setPitchOffset(const float new_pitch_offset)
{
	if (fabsf(_pitch_offset_rad - new_pitch_offset) > FLT_EPSILON) {
		_pitch_offset_rad = new_pitch_offset;
		_sin_pitch_offset = sinf(new_pitch_offset);
		_cos_pitch_offset = cosf(new_pitch_offset);
	}
}

void SensorRangeFinder::setQualityHysteresis(const float valid_quality_threshold_s)
{
	_quality_hyst_us = (valid_quality_threshold_s > 0.f) ? static_cast<uint64_t>(valid_quality_threshold_s * 1e6f) : 0;
}

void SensorRangeFinder::runChecks(const uint64_t current_time_us, const matrix::Dcmf &R_to_earth)
{
	updateSensorToEarthRotation(R_to_earth);
	updateValidity(current_time_us);
}

void SensorRangeFinder::updateSensorToEarthRotation(const matrix::Dcmf &R_to_earth)
{
	// The sensor axis is the body down axis pitched by the offset; its earth down component.
	_cos_tilt_rng_to_earth = R_to_earth(2, 0) * _sin_pitch_offset + R_to_earth(2, 2) * _cos_pitch_offset;
}

void SensorRangeFinder::updateValidity(const uint64_t current_time_us)
{
	const float age_us = (current_time_us > _sample.time_us) ? static_cast<float>(current_time_us - _sample.time_us) : 0.f;
	_dt_data_lpf = fminf(0.995f * _dt_data_lpf + 0.005f * age_us, kDtDataLpfLimitUs);

	if ((current_time_us > _sample.time_us + kSampleStaleUs) || (_dt_data_lpf >= kNotSendingDtUs)) {
		_is_sample_valid = false;
		_is_regularly_sending_data = false;
		return;
	}

	_is_regularly_sending_data = true;

	if (!_is_sample_ready) {
		return;
	}

	_is_sample_valid = false;

	if (_sample.quality == 0) {
		_time_bad_quality_us = current_time_us;
		return;
	}

	const bool quality_recovered = current_time_us > _time_bad_quality_us + _quality_hyst_us;
	const bool tilt_ok = _cos_tilt_rng_to_earth > _range_cos_max_tilt;
	const bool in_limits = (_sample.rng >= _rng_valid_min_val) && (_sample.rng <= _rng_valid_max_val);

	if (quality_recovered && tilt_ok && in_limits) {
		updateStuckCheck();
		updateFogCheck(getDistBottom(), _sample.time_us);

		if (!_is_stuck && !_is_blocked) {
			_is_sample_valid = true;
			_time_last_valid_us = _sample.time_us;
		}
	}
}

void SensorRangeFinder::updateStuckCheck()
{
	if (_stuck_threshold <= 0.f) {
		_is_stuck = false;
		return;
	}

	// A sensor that has given no valid sample for a while is watched for a value that never moves.
	if (_sample.time_us > _time_last_valid_us + kStuckCheckDelayUs) {
		if (_stuck_max_val - _stuck_min_val > _stuck_threshold) {
			_stuck_min_val = 0.f;
			_stuck_max_val = 0.f;
			_is_stuck = false;

		} else {
			if (_sample.rng > _stuck_max_val) {
				_stuck_max_val = _sample.rng;
			}

			if ((_sample.rng < _stuck_min_val) || (_stuck_min_val < 0.1f)) {
				_stuck_min_val = _sample.rng;
			}

			_is_stuck = true;
		}
	}
}

void SensorRangeFinder::updateFogCheck(const float dist_bottom, const uint64_t time_us)
{
	(void)time_us;

	if (_max_fog_dist <= 0.f) {
		return;
	}

	_median_dist.insert(dist_bottom);
	const float median_dist = _median_dist.median();

	if (_is_blocked) {
		if (median_dist > 2.f * _max_fog_dist) {
			_is_blocked = false;
		}

	} else if ((median_dist < _max_fog_dist) && (_prev_median_dist - median_dist > 2.f * _max_fog_dist)) {
		// A sudden drop to a short distance: something in front of the sensor, not the ground.
		_is_blocked = true;
	}

	_prev_median_dist = median_dist;
}

} // namespace sensor
} // namespace estimator
