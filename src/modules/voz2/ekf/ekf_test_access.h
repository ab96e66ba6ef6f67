/*
 * Test access to the filter's internals: the tests set states, covariances and flags directly
 * and call the prediction halves on samples of their own.
 */
#pragma once

#include "ekf.h"

namespace estimator
{

class TestEkf : public Ekf
{
public:
	using Ekf::P;
	using Ekf::_control_status;
	using Ekf::_fault_status;
	using Ekf::_filter_initialised;
	using Ekf::_gpos;
	using Ekf::_height_sensor_ref;
	using Ekf::_imu_buffer;
	using Ekf::_imu_updated;
	using Ekf::_params;
	using Ekf::_R_to_earth;
	using Ekf::_state;
	using Ekf::initialiseFilter;
	using Ekf::initialiseTilt;
	using Ekf::predictCovariance;
	using Ekf::predictState;
	using Ekf::updateIMUBiasInhibit;

	/* Queues a delayed sample as the down-sampler would, bypassing its interval limits. */
	void queueDelayedSample(const imuSample &sample)
	{
		_imu_buffer.push(sample);
		_time_delayed_us = _imu_buffer.get_oldest().time_us;
		_imu_updated = true;
	}

	void setAttitude(const Quatf &q)
	{
		_state.quat_nominal = q;
		_R_to_earth = Dcmf(q);
	}
};

/* A delayed IMU sample of constant rate (rad/s) and specific force (m/s^2) over dt. */
inline imuSample imuSampleOf(uint64_t time_us, const Vector3f &rate, const Vector3f &specific_force, float dt)
{
	imuSample s{};
	s.time_us = time_us;
	s.delta_ang = rate * dt;
	s.delta_vel = specific_force * dt;
	s.delta_ang_dt = dt;
	s.delta_vel_dt = dt;
	return s;
}

} // namespace estimator
