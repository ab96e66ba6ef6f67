/*
 * One strapdown step of the nominal attitude and velocity over an IMU interval: the increments
 * corrected for the sensor biases and the earth's rotation, the rotation applied on the body
 * side, gravity and the Coriolis and transport-rate terms added to the velocity, and the
 * position displacement by the trapezoid rule.
 *
 * Generic over the scalar so that the filter runs it in single precision and checks of its
 * derivatives can run the same step in double precision. Pure; no allocation.
 */
#pragma once

#include <matrix/math.hpp>

#include "common.h"

namespace estimator
{

template<typename T>
struct StrapdownResult {
	matrix::Quaternion<T> quat;        // attitude after the step
	matrix::Vector3<T> vel;            // NED velocity after the step
	matrix::Vector3<T> delta_vel_earth; // bias-corrected specific-force increment, earth frame
	matrix::Vector3<T> delta_pos;      // NED displacement over the step
};

/*
 * quat, vel: state before the step; earth_rate_ned: rotation of the earth in the navigation
 * frame; transport_rate: rotation of the navigation frame carried along at vel.
 */
template<typename T>
StrapdownResult<T> strapdownStep(const matrix::Quaternion<T> &quat, const matrix::Vector3<T> &vel,
				 const matrix::Vector3<T> &gyro_bias, const matrix::Vector3<T> &accel_bias,
				 const matrix::Vector3<T> &delta_ang, const T delta_ang_dt,
				 const matrix::Vector3<T> &delta_vel, const T delta_vel_dt,
				 const matrix::Vector3<T> &earth_rate_ned, const matrix::Vector3<T> &transport_rate)
{
	const matrix::Dcm<T> R_before(quat);

	// The earth's rotation, seen from the body, is taken out of the measured rotation.
	const matrix::Vector3<T> delta_ang_corrected = delta_ang - gyro_bias * delta_ang_dt
			- R_before.transpose() * earth_rate_ned * delta_ang_dt;

	StrapdownResult<T> result;
	result.quat = (quat * matrix::Quaternion<T>(matrix::AxisAngle<T>(delta_ang_corrected))).unit();

	const matrix::Dcm<T> R_after(result.quat);
	result.delta_vel_earth = R_after * (delta_vel - accel_bias * delta_vel_dt);

	const matrix::Vector3<T> gravity(T(0), T(0), T(CONSTANTS_ONE_G));
	const matrix::Vector3<T> coriolis = (earth_rate_ned * T(2) + transport_rate).cross(vel);
	result.vel = vel + result.delta_vel_earth + (gravity - coriolis) * delta_vel_dt;

	result.delta_pos = (vel + result.vel) * (delta_vel_dt * T(0.5));
	return result;
}

} // namespace estimator
