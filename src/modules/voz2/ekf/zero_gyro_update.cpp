/*
 * Averages the gyro increments while the vehicle rests and fuses the mean rate into the three gyro
 * bias states, then starts the next average.
 */
#include "ekf.h"

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{

void ZeroGyroUpdate::reset()
{
	_zgup_delta_ang.setZero();
	_zgup_delta_ang_dt = 0.f;
}

bool ZeroGyroUpdate::update(Ekf &ekf, const imuSample &imu_delayed)
{
	if (!ekf.control_status().flags.vehicle_at_rest) {
		// a rest period that ended starts no average
		if (ekf.control_status_prev().flags.vehicle_at_rest) {
			reset();
		}

		return false;
	}

	_zgup_delta_ang += imu_delayed.delta_ang;
	_zgup_delta_ang_dt += imu_delayed.delta_ang_dt;

	if (_zgup_delta_ang_dt < kAveragingTime) {
		return false;
	}

	const Vector3f rate = _zgup_delta_ang / _zgup_delta_ang_dt;
	const float gyro_noise = math::constrain(ekf.getParamHandle()->voz2_gyr_noise, 0.f, 1.f);
	const float obs_var = gyro_noise * gyro_noise;

	for (unsigned i = 0; i < 3; i++) {
		const unsigned n = State::gyro_bias.idx + i;
		// At rest the true rate is taken as zero, so the measured mean is itself the bias: a state
		// of 0.01 against a mean of 0.004 rad/s gives 0.006.
		const float innovation = ekf.state().gyro_bias(i) - rate(i);
		ekf.fuseDirectStateMeasurement(innovation, ekf.stateCovariance(n, n) + obs_var, obs_var, n);
	}

	reset();
	return true;
}

} // namespace estimator
