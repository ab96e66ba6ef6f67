/*
 * The downward range finder as the navigation filter sees it: the sample of this filter step and
 * whether it can be used. A sample is valid when the sensor reports regularly, its quality has
 * been good for the hysteresis time, the sensor axis is within the largest tilt from vertical, the
 * range lies within the sensor's limits, and the sensor is neither stuck on one value nor blocked
 * (fog or an obstruction close in front of it). The limits come from the sensor record.
 *
 * No heap memory; used from the filter's thread only.
 */
#pragma once

#include <cstdint>

#include <lib/mathlib/math/filter/MedianFilter.hpp>
#include <matrix/math.hpp>

#include "common.h"

namespace estimator
{
namespace sensor
{

class SensorRangeFinder
{
public:
	void setSample(const rangeSample &sample) { _sample = sample; }
	rangeSample *getSampleAddress() { return &_sample; }
	const rangeSample &getSample() const { return _sample; }

	void setDataReadiness(bool is_ready) { _is_sample_ready = is_ready; }
	bool isDataReady() const { return _is_sample_ready; }

	/* Sensor pitch from the body's down axis, rad; sine and cosine recomputed only on a change. */
	void setPitchOffset(float new_pitch_offset);
	void setCosMaxTilt(float cos_max_tilt) { _range_cos_max_tilt = cos_max_tilt; }
	/* How long a quality-0 sample keeps the sensor invalid, s. */
	void setQualityHysteresis(float valid_quality_threshold_s);
	/* Fog check distance, m; 0 or less disables the check. */
	void setMaxFogDistance(float max_fog_dist) { _max_fog_dist = max_fog_dist; }

	/* Shortest and longest distance the sensor measures, m. */
	void setLimits(float min_distance, float max_distance)
	{
		_rng_valid_min_val = min_distance;
		_rng_valid_max_val = max_distance;
	}

	/* The tilt of the sensor axis for the body-to-earth rotation R, then the validity at `current_time_us`. */
	void runChecks(uint64_t current_time_us, const matrix::Dcmf &R_to_earth);

	bool isDataHealthy() const { return _is_sample_ready && _is_sample_valid; }
	bool isSampleValid() const { return _is_sample_valid; }
	bool isRegularlySendingData() const { return _is_regularly_sending_data; }
	bool isStuck() const { return _is_stuck; }
	bool isBlocked() const { return _is_blocked; }

	void setRange(float rng) { _sample.rng = rng; }
	void setValidity(bool is_valid) { _is_sample_valid = is_valid; }

	float getRange() const { return _sample.rng; }
	/* The vertical distance to the ground: range times the tilt cosine, m. */
	float getDistBottom() const { return _sample.rng * _cos_tilt_rng_to_earth; }
	float getCosTilt() const { return _cos_tilt_rng_to_earth; }
	float getValidMinVal() const { return _rng_valid_min_val; }
	float getValidMaxVal() const { return _rng_valid_max_val; }

private:
	void updateSensorToEarthRotation(const matrix::Dcmf &R_to_earth);
	void updateValidity(uint64_t current_time_us);
	void updateStuckCheck();
	void updateFogCheck(float dist_bottom, uint64_t time_us);

	static constexpr uint64_t kSampleStaleUs = 400000;        // older samples are not used
	static constexpr float kDtDataLpfLimitUs = 4000000.f;     // the sample age filter saturates here
	static constexpr float kNotSendingDtUs = 2000000.f;       // mean age at which the sensor counts as silent
	static constexpr uint64_t kStuckCheckDelayUs = 10000000;  // without a valid sample this long, check for a stuck value

	rangeSample _sample{};
	bool _is_sample_ready{false};
	bool _is_sample_valid{false};
	bool _is_regularly_sending_data{false};
	uint64_t _time_last_valid_us{0};

	bool _is_stuck{false};
	float _stuck_threshold{0.1f};   // m; the least variation that proves the sensor alive, <= 0 disables
	float _stuck_min_val{0.f};      // m
	float _stuck_max_val{0.f};      // m

	float _dt_data_lpf{0.f};        // low-passed sample age, us

	float _cos_tilt_rng_to_earth{0.f};
	float _range_cos_max_tilt{0.7071f};
	float _pitch_offset_rad{0.f};
	float _sin_pitch_offset{0.f};
	float _cos_pitch_offset{1.f};

	float _rng_valid_min_val{0.f};  // m
	float _rng_valid_max_val{0.f};  // m

	uint64_t _time_bad_quality_us{0};
	uint64_t _quality_hyst_us{1000000};

	bool _is_blocked{false};
	float _max_fog_dist{0.f};       // m
	math::MedianFilter<float, 5> _median_dist{};
	float _prev_median_dist{0.f};   // m
};

} // namespace sensor
} // namespace estimator
