/*
 * The downward range finders: a lidar and a sonar measure the height above ground (terrain
 * minus altitude). The sonar is used only while the lidar gives nothing usable.
 */
#define MODULE_NAME "local_position_estimator"

#include "../BlockLocalPositionEstimator.hpp"

namespace
{
constexpr uint32_t REQ_LIDAR_INIT_COUNT = 10;
constexpr uint32_t LIDAR_TIMEOUT = 1000000;   // us
constexpr uint32_t REQ_SONAR_INIT_COUNT = 10;
constexpr uint32_t SONAR_TIMEOUT = 5000000;   // us
constexpr float SONAR_MAX_INIT_STD = 0.3f;    // m
constexpr float kMinVariance = 1e-3f;         // m^2: below this the record's own variance is ignored
}

// Shared by both sensors. Only an accepted reading touches y and time_last, so a run of rejected
// readings ends in that sensor's timeout. The caller passes its own mounting offset and time
// stamp.
int BlockLocalPositionEstimator::rangeMeasure(const distance_sensor_s &dist, float offset, float &y, hrt_abstime &time_last)
{
	const float d = dist.current_distance;
	const float eps = 0.01f;   // readings at the very ends of the range are not trusted
	// For limits of 0.2 and 40 m the accepted span is 0.21 to 39.99 m. The outer fmaxf keeps the
	// lower limit at 0.01 m or more even if the record gives a negative minimum.
	const float min_dist = fmaxf(dist.min_distance + eps, eps);
	const float max_dist = dist.max_distance - eps;

	if (d > max_dist || d < min_dist) {
		return -1;
	}

	time_last = _timeStamp;

	// The slant range seen straight down.
	const Eulerf euler(_R_att);
	// The offset is added along the beam, before the tilt is taken out: 9.9 m plus 0.1 m at 60
	// degrees of roll and no pitch gives 10 * 0.5 = 5 m.
	y = (d + offset) * cosf(euler.phi()) * cosf(euler.theta());
	return 0;
}

void BlockLocalPositionEstimator::lidarInit()
{
	Vector<float, n_y_lidar> y;

	if (lidarMeasure(y) != 0) {
		// One rejected reading discards the statistics, so the lidar needs an unbroken run; as the
		// test below is strict, that means at least 11 accepted readings.
		_lidarStats.reset();
	}

	if (_lidarStats.getCount() > REQ_LIDAR_INIT_COUNT) {
		info("%slidar init: mean %d cm stddev %d cm", msg_label, static_cast<int>(100 * _lidarStats.getMean()(0)),
		     as_int(100 * _lidarStats.getStdDev()(0)));
		_sensorTimeout &= ~SENSOR_LIDAR;
		_sensorFault &= ~SENSOR_LIDAR;
	}
}

int BlockLocalPositionEstimator::lidarMeasure(Vector<float, n_y_lidar> &y)
{
	float height = 0.f;

	if (rangeMeasure(_sub_lidar->get(), _param_lpe_ldr_off_z.get(), height, _time_last_lidar) != 0) {
		return -1;
	}

	y.setZero();
	y(0) = height;
	// Corrections call this too, so the statistics go on growing after the initialisation, until a
	// reset.
	_lidarStats.update(y);
	return 0;
}

void BlockLocalPositionEstimator::lidarCorrect()
{
	Vector<float, n_y_lidar> y;

	if (lidarMeasure(y) != 0) {
		return;
	}

	Matrix<float, n_y_lidar, n_x> C;
	C.setZero();
	C(Y_lidar_z, X_z) = -1;
	C(Y_lidar_z, X_tz) = 1;

	const float variance = _sub_lidar->get().variance;
	SquareMatrix<float, n_y_lidar> R;
	// A variance of 0 or 0.0005 falls back to the square of the configured deviation; 0.002 is
	// used as reported.
	R(0, 0) = (variance < kMinVariance) ? _param_lpe_ldr_z.get() * _param_lpe_ldr_z.get() : variance;

	Innovation<n_y_lidar> innov;
	innovate(y, C, R, _x, innov);
	_pub_innov.get().hagl = innov.r(0);
	_pub_innov_var.get().hagl = innov.S(0, 0);

	// The innovation is published before this test, so rejected readings show up in the output
	// too.
	if (innov.beta > BETA_TABLE[n_y_lidar]) {
		if (setFault(SENSOR_LIDAR)) {
			info("%slidar fault,  beta %5.2f", msg_label, static_cast<double>(innov.beta));
		}

		return;
	}

	if (clearFault(SENSOR_LIDAR)) {
		info("%slidar OK", msg_label);
	}

	applyCorrection(C, innov);
}

void BlockLocalPositionEstimator::lidarCheckTimeout()
{
	if (_timeStamp - _time_last_lidar > LIDAR_TIMEOUT) {
		if (!(_sensorTimeout & SENSOR_LIDAR)) {
			_sensorTimeout |= SENSOR_LIDAR;
			// Old samples must not count towards the next lidarInit, which has to see a fresh run.
			_lidarStats.reset();
			info("%slidar timeout ", msg_label);
		}
	}
}

void BlockLocalPositionEstimator::sonarInit()
{
	Vector<float, n_y_sonar> y;

	// An empty set of statistics marks the start of a new attempt, from which the time limit below
	// is measured.
	if (_sonarStats.getCount() == 0) {
		_time_init_sonar = _timeStamp;
	}

	// Unlike lidarInit, a rejected reading keeps the samples gathered so far; the limit on the
	// attempt's length bounds how old they can get.
	if (sonarMeasure(y) != 0) {
		return;
	}

	if (_sonarStats.getCount() > REQ_SONAR_INIT_COUNT) {
		if (_sonarStats.getStdDev()(0) > SONAR_MAX_INIT_STD) {
			info("%ssonar init std > min", msg_label);
			_sonarStats.reset();

		} else if ((_timeStamp - _time_init_sonar) > SONAR_TIMEOUT) {
			// Enough samples that took more than 5 s to gather are dropped, and the next call
			// starts a new attempt.
			info("%ssonar init timeout ", msg_label);
			_sonarStats.reset();

		} else {
			console("%ssonar init mean %d cm std %d cm", msg_label, static_cast<int>(100 * _sonarStats.getMean()(0)),
				as_int(100 * _sonarStats.getStdDev()(0)));
			_sensorTimeout &= ~SENSOR_SONAR;
			_sensorFault &= ~SENSOR_SONAR;
		}
	}
}

int BlockLocalPositionEstimator::sonarMeasure(Vector<float, n_y_sonar> &y)
{
	float height = 0.f;

	if (rangeMeasure(_sub_sonar->get(), _param_lpe_snr_off_z.get(), height, _time_last_sonar) != 0) {
		return -1;
	}

	y.setZero();
	y(0) = height;
	_sonarStats.update(y);
	return 0;
}

void BlockLocalPositionEstimator::sonarCorrect()
{
	// The lidar is the better sensor: the sonar only stands in while the lidar is not usable.
	if (_lidarUpdated && !(_sensorFault & SENSOR_LIDAR) && !(_sensorTimeout & SENSOR_LIDAR)) {
		return;
	}

	Vector<float, n_y_sonar> y;

	if (sonarMeasure(y) != 0) {
		return;
	}

	Matrix<float, n_y_sonar, n_x> C;
	C.setZero();
	C(Y_sonar_z, X_z) = -1;
	C(Y_sonar_z, X_tz) = 1;

	const float variance = _sub_sonar->get().variance;
	SquareMatrix<float, n_y_sonar> R;
	R(0, 0) = (variance < kMinVariance) ? _param_lpe_snr_z.get() * _param_lpe_snr_z.get() : variance;

	Innovation<n_y_sonar> innov;
	innovate(y, C, R, _x, innov);
	_pub_innov.get().hagl = innov.r(0);
	_pub_innov_var.get().hagl = innov.S(0, 0);

	if (innov.beta > BETA_TABLE[n_y_sonar]) {
		if (setFault(SENSOR_SONAR)) {
			info("%ssonar fault,  beta %5.2f", msg_label, static_cast<double>(innov.beta));
		}

		return;
	}

	clearFault(SENSOR_SONAR);
	applyCorrection(C, innov);
}

void BlockLocalPositionEstimator::sonarCheckTimeout()
{
	if (_timeStamp - _time_last_sonar > SONAR_TIMEOUT) {
		if (!(_sensorTimeout & SENSOR_SONAR)) {
			_sensorTimeout |= SENSOR_SONAR;
			// Emptying the statistics also makes the next sonarInit restart its attempt clock.
			_sonarStats.reset();
			info("%ssonar timeout ", msg_label);
		}
	}
}
