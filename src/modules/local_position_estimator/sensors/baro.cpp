/*
 * The barometer: altitude above its own origin, with the first samples' mean as that origin.
 */
#define MODULE_NAME "local_position_estimator"

#include "../BlockLocalPositionEstimator.hpp"

namespace
{
constexpr uint32_t REQ_BARO_INIT_COUNT = 100;
constexpr uint32_t BARO_TIMEOUT = 100000;   // us
}

void BlockLocalPositionEstimator::baroInit()
{
	Vector<float, n_y_baro> y;

	if (baroMeasure(y) != 0) {
		_baroStats.reset();
		return;
	}

	// The count includes the sample baroMeasure has just added, so the origin is the mean of at
	// least 101 samples.
	if (_baroStats.getCount() > REQ_BARO_INIT_COUNT) {
		_baroAltOrigin = _baroStats.getMean()(0);
		info("%sbaro init %d m std %d cm", msg_label, static_cast<int>(_baroStats.getMean()(0)),
		     as_int(100 * _baroStats.getStdDev()(0)));
		_sensorTimeout &= ~SENSOR_BARO;
		_sensorFault &= ~SENSOR_BARO;

		// The barometer's mean serves as the altitude origin only when nothing else has set one.
		// It is marked as not global, and the first GNSS initialisation may still replace it in
		// gpsInit.
		if (!_altOriginInitialized) {
			_altOriginInitialized = true;
			_altOriginGlobal = false;
			_altOrigin = _baroAltOrigin;
		}
	}
}

int BlockLocalPositionEstimator::baroMeasure(Vector<float, n_y_baro> &y)
{
	y.setZero();
	y(0) = _sub_airdata.get().baro_alt_meter;
	_baroStats.update(y);
	_time_last_baro = _sub_airdata.get().timestamp;
	return 0;
}

void BlockLocalPositionEstimator::baroCorrect()
{
	Vector<float, n_y_baro> y;

	if (baroMeasure(y) != 0) {
		return;
	}

	// With an origin of 500 m and a reading of 512 m this leaves 12, which the -1 in C matches to
	// a down state of -12.
	y(0) -= _baroAltOrigin;

	Matrix<float, n_y_baro, n_x> C;
	C.setZero();
	C(Y_baro_z, X_z) = -1;   // the altitude is up, the state down

	SquareMatrix<float, n_y_baro> R;
	R.setZero();
	R(0, 0) = _param_lpe_bar_z.get() * _param_lpe_bar_z.get();

	Innovation<n_y_baro> innov;
	innovate(y, C, R, _x, innov);

	if (innov.beta > BETA_TABLE[n_y_baro]) {
		if (setFault(SENSOR_BARO)) {
			critical("%sbaro fault, r %5.2f m, beta %5.2f", msg_label, static_cast<double>(innov.r(0)),
				 static_cast<double>(innov.beta));
		}

	} else if (clearFault(SENSOR_BARO)) {
		info("%sbaro OK", msg_label);
	}

	// Corrected even while faulty: the barometer is the altitude reference.
	applyCorrection(C, innov);
}

void BlockLocalPositionEstimator::baroCheckTimeout()
{
	if (_timeStamp - _time_last_baro > BARO_TIMEOUT) {
		// The bit makes this run once per outage. The statistics restart so that a later baroInit
		// averages fresh samples, not ones from before the gap.
		if (!(_sensorTimeout & SENSOR_BARO)) {
			_sensorTimeout |= SENSOR_BARO;
			_baroStats.reset();
			info("%sbaro timeout ", msg_label);
		}
	}
}
