/*
 * A stationary landing target: its velocity relative to the vehicle is the vehicle's own
 * velocity reversed. Used only when the landing target estimator is told the target is static.
 */
#define MODULE_NAME "local_position_estimator"

#include "../BlockLocalPositionEstimator.hpp"

namespace
{
constexpr uint32_t TARGET_TIMEOUT = 2000000;   // us
}

// Both failure paths return before the time stamp, so a mode other than 1 or an invalid velocity
// lets _time_last_target age until landingTargetCheckTimeout raises the flag. On failure y is left
// unset and must not be used.
int BlockLocalPositionEstimator::landingTargetMeasure(Vector<float, n_y_target> &y)
{
	if (_param_ltest_mode.get() != 1) {
		return -1;
	}

	const landing_target_pose_s &target = _sub_landing_target_pose.get();

	if (!target.rel_vel_valid) {
		return -1;
	}

	y(Y_target_x) = target.vx_rel;
	y(Y_target_y) = target.vy_rel;
	_time_last_target = _timeStamp;
	return 0;
}

void BlockLocalPositionEstimator::landingTargetInit()
{
	if (_param_ltest_mode.get() != 1) {
		return;
	}

	Vector<float, n_y_target> y;

	// One valid measurement is enough here; unlike the range finders, no count or statistics are
	// kept.
	if (landingTargetMeasure(y) == 0) {
		info("Landing target init");
		_sensorTimeout &= ~SENSOR_LAND_TARGET;
		_sensorFault &= ~SENSOR_LAND_TARGET;
	}
}

void BlockLocalPositionEstimator::landingTargetCorrect()
{
	if (_param_ltest_mode.get() != 1) {
		return;
	}

	Vector<float, n_y_target> y;

	if (landingTargetMeasure(y) != 0) {
		return;
	}

	const landing_target_pose_s &target = _sub_landing_target_pose.get();
	float cov_vx = target.cov_vx_rel;
	float cov_vy = target.cov_vy_rel;

	// An overconfident report would pin the velocity: both get the floor.
	if (cov_vx < _param_lpe_lt_cov.get() || cov_vy < _param_lpe_lt_cov.get()) {
		cov_vx = _param_lpe_lt_cov.get();
		cov_vy = _param_lpe_lt_cov.get();
	}

	Matrix<float, n_y_target, n_x> C;
	C.setZero();
	// A vehicle moving at +2 along x sees the static target move at -2, hence the factor -1 in
	// both rows.
	C(Y_target_x, X_vx) = -1;
	C(Y_target_y, X_vy) = -1;

	SquareMatrix<float, n_y_target> R;
	R.setZero();
	R(Y_target_x, Y_target_x) = cov_vx;
	R(Y_target_y, Y_target_y) = cov_vy;

	Innovation<n_y_target> innov;
	innovate(y, C, R, _x, innov);

	// A beta equal to the table value still passes. Above it the state stays uncorrected, but the
	// measurement has already refreshed the time stamp, so a faulty target does not time out as
	// well.
	if (innov.beta > BETA_TABLE[n_y_target]) {
		if (setFault(SENSOR_LAND_TARGET)) {
			info("Landing target fault, beta %5.2f", static_cast<double>(innov.beta));
		}

		return;
	}

	if (clearFault(SENSOR_LAND_TARGET)) {
		info("Landing target OK");
	}

	applyCorrection(C, innov);
}

void BlockLocalPositionEstimator::landingTargetCheckTimeout()
{
	if (_timeStamp - _time_last_target > TARGET_TIMEOUT) {
		if (!(_sensorTimeout & SENSOR_LAND_TARGET)) {
			_sensorTimeout |= SENSOR_LAND_TARGET;
			info("Landing target timeout");
		}
	}
}
