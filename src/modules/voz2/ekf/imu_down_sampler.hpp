/*
 * ImuDownSampler: turns raw IMU samples (delta angles and velocities) into one sample per
 * prediction period. Rotations are accumulated as a quaternion; each delta velocity is rotated
 * into the newest body frame, the new increment taken half-way between the two frames.
 *
 * The number of raw samples per period follows the measured IMU rate: at every reset it is
 * recomputed from the filtered raw interval and the target period (the prediction period
 * setting, read through a reference so that a new value applies at the next reset).
 *
 * No allocation; one owner thread; one quaternion product and one 3x3 rotation per raw sample.
 */
#pragma once

#include <cstdint>

#include "common.h"

namespace estimator
{

class ImuDownSampler
{
public:
	explicit ImuDownSampler(int32_t &target_dt_us);

	/* Adds one raw sample; true when a down-sampled sample is complete. */
	bool update(const imuSample &imu_sample_new);

	/* The completed sample (its delta angle the accumulated rotation vector); starts the next. */
	imuSample getDownSampledImuAndTriggerReset()
	{
		const imuSample sample = _imu_down_sampled;
		reset();
		return sample;
	}

	/* Empties the accumulation and recomputes the required count and the time limits. */
	void reset();

	int required_samples() const { return _required_samples; }
	float target_dt_s() const { return _target_dt_s; }
	float min_dt_s() const { return _min_dt_s; }
	float delta_ang_dt_avg() const { return _delta_ang_dt_avg; }

private:
	imuSample _imu_down_sampled{};
	Quatf _delta_angle_accumulated{1.f, 0.f, 0.f, 0.f};

	int _accumulated_samples{0};
	int _required_samples{1};

	int32_t &_target_dt_us;

	float _target_dt_s{0.01f};
	float _min_dt_s{0.005f};
	float _delta_ang_dt_avg{0.005f};
};

} // namespace estimator
