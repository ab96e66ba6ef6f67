/*
 * The land detector: on the ground the vehicle stands still at the terrain's height.
 */
#define MODULE_NAME "local_position_estimator"

#include "../BlockLocalPositionEstimator.hpp"

namespace
{
constexpr uint32_t REQ_LAND_INIT_COUNT = 1;
constexpr uint32_t LAND_TIMEOUT = 1000000;   // us
}

// Needs no sensor record: the measurement is the constant zero vector, so each call succeeds,
// stamps the time that landCheckTimeout compares and adds one to the count that landInit tests.
int BlockLocalPositionEstimator::landMeasure(Vector<float, n_y_land> &y)
{
	_time_last_land = _timeStamp;
	y.setZero();
	_landCount += 1;
	return 0;
}

void BlockLocalPositionEstimator::landInit()
{
	Vector<float, n_y_land> y;

	if (landMeasure(y) != 0) {
		_landCount = 0;
	}

	// The comparison is strict: with a requirement of 1, the second measurement after the count
	// was zeroed brings the detector in.
	if (_landCount > REQ_LAND_INIT_COUNT) {
		info("%sland init", msg_label);
		_sensorTimeout &= ~SENSOR_LAND;
		_sensorFault &= ~SENSOR_LAND;
	}
}

void BlockLocalPositionEstimator::landCorrect()
{
	Vector<float, n_y_land> y;

	if (landMeasure(y) != 0) {
		return;
	}

	Matrix<float, n_y_land, n_x> C;
	C.setZero();
	C(Y_land_vx, X_vx) = 1;
	C(Y_land_vy, X_vy) = 1;
	// The modelled height is X_tz minus X_z: with X_z = -2 and X_tz = 0 it is 2, which disagrees
	// with the measured 0 by 2.
	C(Y_land_agl, X_z) = -1;
	C(Y_land_agl, X_tz) = 1;

	SquareMatrix<float, n_y_land> R;
	R.setZero();
	R(Y_land_vx, Y_land_vx) = _param_lpe_land_vxy.get() * _param_lpe_land_vxy.get();
	R(Y_land_vy, Y_land_vy) = _param_lpe_land_vxy.get() * _param_lpe_land_vxy.get();
	R(Y_land_agl, Y_land_agl) = _param_lpe_land_z.get() * _param_lpe_land_z.get();

	Innovation<n_y_land> innov;
	innovate(y, C, R, _x, innov);
	_pub_innov.get().hagl = innov.r(Y_land_agl);
	_pub_innov_var.get().hagl = R(Y_land_agl, Y_land_agl);

	// Only a gross disagreement is a fault: landed means at rest on the ground.
	if (innov.beta / BETA_TABLE[n_y_land] > 1.0e2f) {
		if (setFault(SENSOR_LAND)) {
			info("%sland fault,  beta %5.2f", msg_label, static_cast<double>(innov.beta));
		}

		return;
	}

	if (clearFault(SENSOR_LAND)) {
		info("%sland OK", msg_label);
	}

	applyCorrection(C, innov);
}

void BlockLocalPositionEstimator::landCheckTimeout()
{
	if (_timeStamp - _time_last_land > LAND_TIMEOUT) {
		if (!(_sensorTimeout & SENSOR_LAND)) {
			// Runs once per timeout, since the flag then blocks the branch. Zeroing the count
			// makes landInit gather its measurements anew.
			_sensorTimeout |= SENSOR_LAND;
			_landCount = 0;
			info("%sland timeout ", msg_label);
		}
	}
}
