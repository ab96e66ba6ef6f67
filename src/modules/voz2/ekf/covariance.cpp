/*
 * Covariance of the navigation filter: start values, prediction with its process noise,
 * block resets and the variance limits.
 */
#include "ekf.h"

#include <cmath>

#include <lib/mathlib/math/Functions.hpp>
#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
// Attitude variance for x and y when the start setting is too small to be meaningful (rad^2).
constexpr float kTiltVarianceFloor = 1e-4f;

} // namespace

void Ekf::initialiseCovariance()
{
	P.setZero();

	resetQuatCov(0.f);

	const float vel_noise = fmaxf(_params.voz2_gps_v_noise, 0.01f);
	resetStateCovariance<State::vel>(Vector3f(sq(vel_noise), sq(vel_noise), 2.25f * sq(vel_noise)));

	const float pos_noise = fmaxf(_params.voz2_gps_p_noise, 0.01f);
	float z_pos_var = sq(fmaxf(_params.voz2_baro_noise, 0.01f));

	if (_control_status.flags.gps_hgt) {
		z_pos_var = sq(fmaxf(1.5f * _params.voz2_gps_p_noise, 0.01f));
	}

	if (_control_status.flags.rng_hgt) {
		z_pos_var = sq(fmaxf(_params.voz2_rng_noise, 0.01f));
	}

	resetStateCovariance<State::pos>(Vector3f(sq(pos_noise), sq(pos_noise), z_pos_var));

	resetStateCovariance<State::gyro_bias>(Vector3f(1.f, 1.f, 1.f) * sq(_params.voz2_gbias_init));
	resetStateCovariance<State::accel_bias>(Vector3f(1.f, 1.f, 1.f) * sq(_params.voz2_abias_init));

	resetMagEarthCov();
	resetMagBiasCov();
	resetWindCov();

	matrix::Vector<float, 1> terrain_var;
	terrain_var(0) = sq(_params.voz2_min_rng);
	resetStateCovariance<State::terrain>(terrain_var);
}

void Ekf::resetQuatCov(const float yaw_noise)
{
	const float tilt_var = (_params.voz2_angerr_init > 0.01f) ? sq(_params.voz2_angerr_init) : kTiltVarianceFloor;
	const float yaw_var = std::isfinite(yaw_noise) ? sq(yaw_noise) : 1e-4f;
	resetStateCovariance<State::quat_nominal>(Vector3f(tilt_var, tilt_var, yaw_var));
}

void Ekf::resetMagEarthCov()
{
	resetStateCovariance<State::mag_I>(Vector3f(1.f, 1.f, 1.f) * sq(_params.voz2_mag_noise));
}

void Ekf::resetMagBiasCov()
{
	resetStateCovariance<State::mag_B>(Vector3f(1.f, 1.f, 1.f) * sq(_params.voz2_mag_noise));
}

void Ekf::resetWindCov()
{
	const float var = sq(_params.initial_wind_uncertainty);
	resetStateCovariance<State::wind_vel>(Vector2f(var, var));
}

void Ekf::resetGyroBias()
{
	_state.gyro_bias.setZero();
	resetStateCovariance<State::gyro_bias>(Vector3f(1.f, 1.f, 1.f) * sq(_params.voz2_gbias_init));
}

void Ekf::resetAccelBias()
{
	_state.accel_bias.setZero();
	resetStateCovariance<State::accel_bias>(Vector3f(1.f, 1.f, 1.f) * sq(_params.voz2_abias_init));
}

void Ekf::predictCovariance(const imuSample &imu_delayed)
{
	const float dt = 0.5f * (imu_delayed.delta_ang_dt + imu_delayed.delta_vel_dt);

	const float gyro_var = sq(_params.voz2_gyr_noise);

	// A clipping axis, or a vertical acceleration known to be bad, gets a large noise.
	Vector3f accel_var;

	for (unsigned i = 0; i < 3; i++) {
		accel_var(i) = (_fault_status.flags.bad_acc_vertical || imu_delayed.delta_vel_clipping[i])
			       ? sq(BADACC_BIAS_PNOISE) : sq(_params.voz2_acc_noise);
	}

	P = sym::PredictCovariance(_state.vector(), P,
				   imu_delayed.delta_vel / imu_delayed.delta_vel_dt, accel_var,
				   imu_delayed.delta_ang / imu_delayed.delta_ang_dt, gyro_var, dt);

	// Bias and field noise, each only while its variance is below a cap, so that a state that
	// cannot be observed does not grow without bound.
	const float gyro_bias_noise = sq(dt * _params.voz2_gyr_b_noise);
	const float accel_bias_noise = sq(dt * _params.voz2_acc_b_noise);
	const float mag_var = sq(_params.voz2_mag_noise);
	const float mag_earth_noise = sq(dt * _params.voz2_mag_e_noise);
	const float mag_bias_noise = sq(dt * _params.voz2_mag_b_noise);

	for (unsigned i = 0; i < 3; i++) {
		const unsigned gb = State::gyro_bias.idx + i;

		if (P(gb, gb) < gyro_var) {
			P(gb, gb) += gyro_bias_noise;
		}

		const unsigned ab = State::accel_bias.idx + i;

		if (P(ab, ab) < accel_var(i)) {
			P(ab, ab) += accel_bias_noise;
		}

		const unsigned mi = State::mag_I.idx + i;

		if (P(mi, mi) < mag_var) {
			P(mi, mi) += mag_earth_noise;
		}

		const unsigned mb = State::mag_B.idx + i;

		if (P(mb, mb) < mag_var) {
			P(mb, mb) += mag_bias_noise;
		}
	}

	// Wind: more noise when climbing or descending fast.
	const float height_rate = _height_rate_lpf.update(_state.vel(2), imu_delayed.delta_vel_dt);
	const float wind_nsd = _params.voz2_wind_nsd * (1.f + _params.wind_vel_nsd_scaler * fabsf(height_rate));
	const float wind_noise = sq(wind_nsd) * dt;
	const float wind_var_max = sq(_params.initial_wind_uncertainty);

	for (unsigned i = 0; i < State::wind_vel.dof; i++) {
		const unsigned w = State::wind_vel.idx + i;

		if (P(w, w) < wind_var_max) {
			P(w, w) += wind_noise;
		}
	}

	// Terrain: with the range finder as height reference the terrain is the reference itself.
	if (_height_sensor_ref != HeightSensor::RANGE) {
		const float horizontal_speed_sq = sq(_state.vel(0)) + sq(_state.vel(1));
		const unsigned t = State::terrain.idx;
		P(t, t) += sq(imu_delayed.delta_vel_dt * _params.voz2_terr_noise)
			   + sq(imu_delayed.delta_vel_dt * _params.voz2_terr_grad) * horizontal_speed_sq;
	}

	// The generated prediction writes the upper triangle only.
	for (unsigned row = 1; row < State::size; row++) {
		for (unsigned column = 0; column < row; column++) {
			P(row, column) = P(column, row);
		}
	}

	constrainStateVariances();
}

void Ekf::constrainStateVariances()
{
	constrainStateVar(State::quat_nominal, 1e-9f, 1.f);
	constrainStateVar(State::vel, 1e-6f, 1.e6f);
	constrainStateVar(State::pos, 1e-6f, 1.e6f);
	constrainStateVarLimitRatio(State::gyro_bias, kGyroBiasVarianceMin, 1.f);
	constrainStateVarLimitRatio(State::accel_bias, kAccelBiasVarianceMin, 1.f);

	if (_control_status.flags.mag) {
		constrainStateVarLimitRatio(State::mag_I, kMagVarianceMin, 1.f);
		constrainStateVarLimitRatio(State::mag_B, kMagVarianceMin, 1.f);
	}

	if (_control_status.flags.wind) {
		constrainStateVarLimitRatio(State::wind_vel, 1e-6f, 1.e6f);
	}

	constrainStateVarLimitRatio(State::terrain, 0.f, 1.e4f);
}

void Ekf::constrainStateVar(const IdxDof &state, const float min, const float max)
{
	for (unsigned i = state.idx; i < state.idx + state.dof; i++) {
		const float var = P(i, i);

		if (var < min) {
			P(i, i) = min;

		} else if (var > max) {
			// A zero-innovation fusion with innovation variance 11 v and observation variance
			// 10 v scales the variance by 10/11 and keeps the correlations consistent.
			fuseDirectStateMeasurement(0.f, 11.f * var, 10.f * var, i, false);
		}
	}
}

void Ekf::constrainStateVarLimitRatio(const IdxDof &state, const float min, const float max, const float max_ratio)
{
	float var_max = P(state.idx, state.idx);

	for (unsigned i = state.idx + 1; i < state.idx + state.dof; i++) {
		var_max = fmaxf(var_max, P(i, i));
	}

	const float limited_max = math::constrain(var_max, min, max);
	const float limited_min = math::constrain(limited_max / max_ratio, min, max);
	constrainStateVar(state, limited_min, limited_max);
}

} // namespace estimator
