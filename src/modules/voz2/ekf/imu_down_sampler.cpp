#include "imu_down_sampler.hpp"

#include <algorithm>
#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{

ImuDownSampler::ImuDownSampler(int32_t &target_dt_us) : _target_dt_us(target_dt_us)
{
	reset();
}

bool ImuDownSampler::update(const imuSample &imu_sample_new)
{
	_delta_ang_dt_avg = 0.9f * _delta_ang_dt_avg + 0.1f * imu_sample_new.delta_ang_dt;

	_imu_down_sampled.time_us = imu_sample_new.time_us;
	_imu_down_sampled.delta_ang_dt += imu_sample_new.delta_ang_dt;
	_imu_down_sampled.delta_vel_dt += imu_sample_new.delta_vel_dt;

	for (int i = 0; i < 3; i++) {
		_imu_down_sampled.delta_vel_clipping[i] |= imu_sample_new.delta_vel_clipping[i];
	}

	const Quatf delta_q(matrix::AxisAnglef(imu_sample_new.delta_ang));
	_delta_angle_accumulated = (_delta_angle_accumulated * delta_q).unit();

	// Rotates the accumulated velocity into the newest body frame; the new increment is taken
	// half-way between the previous and the newest frame.
	const Dcmf delta_R(delta_q.inversed());
	_imu_down_sampled.delta_vel = delta_R * _imu_down_sampled.delta_vel
				      + (imu_sample_new.delta_vel + delta_R * imu_sample_new.delta_vel) * 0.5f;

	_accumulated_samples++;

	if ((_accumulated_samples >= _required_samples && _imu_down_sampled.delta_ang_dt > _min_dt_s)
	    || (_imu_down_sampled.delta_ang_dt > _target_dt_s)) {
		_imu_down_sampled.delta_ang = matrix::AxisAnglef(_delta_angle_accumulated);
		return true;
	}

	return false;
}

void ImuDownSampler::reset()
{
	_imu_down_sampled = imuSample{};
	_delta_angle_accumulated = Quatf(1.f, 0.f, 0.f, 0.f);
	_accumulated_samples = 0;

	const int32_t target_dt_us = math::constrain(_target_dt_us, static_cast<int32_t>(1000), static_cast<int32_t>(100000));

	// Kept within what an int holds, also for raw intervals of zero or NaN.
	const float samples = fminf(fmaxf(roundf(target_dt_us * 1e-6f / _delta_ang_dt_avg), 1.f), 100000.f);
	_required_samples = static_cast<int>(samples);
	_target_dt_s = _required_samples * _delta_ang_dt_avg;
	_min_dt_s = std::max((_required_samples - 1) * _delta_ang_dt_avg, 0.5f * _delta_ang_dt_avg);
}

} // namespace estimator
