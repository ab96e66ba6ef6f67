/*
 * Vision and motion-capture positions: both come as odometry records in the external system's
 * local north-east-down frame. Vision is fused against the state of its delay; motion capture
 * against the current state. Their initialisation can place the global origin where
 * SET_GPS_GLOBAL_ORIGIN put it.
 */
#define MODULE_NAME "local_position_estimator"

#include "../BlockLocalPositionEstimator.hpp"

#include <initializer_list>

namespace
{
constexpr uint32_t REQ_VISION_INIT_COUNT = 1;
constexpr uint32_t VISION_TIMEOUT = 500000;   // us
constexpr uint32_t REQ_MOCAP_INIT_COUNT = 20;
constexpr uint32_t MOCAP_TIMEOUT = 200000;    // us
constexpr float EP_MAX_STD_DEV = 100.f;       // m

// Position innovations and their variances; external systems give no velocity here.
void write_innovations(const matrix::Vector<float, 3> &r, const matrix::SquareMatrix<float, 3> &S, estimator_innovations_s &innovations,
		       estimator_innovations_s &variances)
{
	innovations.ev_hpos[0] = r(0);
	innovations.ev_hpos[1] = r(1);
	innovations.ev_vpos = r(2);
	variances.ev_hpos[0] = S(0, 0);
	variances.ev_hpos[1] = S(1, 1);
	variances.ev_vpos = S(2, 2);

	for (estimator_innovations_s *e : {&innovations, &variances}) {
		e->ev_hvel[0] = NAN;
		e->ev_hvel[1] = NAN;
		e->ev_vvel = NAN;
	}
}
}

// Shared by vision and motion capture: the caller passes its own accuracy, validity and time
// fields by reference, and these can change even when the record is refused. On -1 only y is sure
// to be untouched, so callers must not use it then.
int BlockLocalPositionEstimator::odometryMeasure(const vehicle_odometry_s &odom, float &eph, float &epv, bool &xy_valid,
		bool &z_valid, hrt_abstime &time_last, Vector3f &y)
{
	if (isfinite(odom.position_variance[0])) {
		// The worse horizontal axis stands for both. Variances of 0.04 and 0.09 give eph = 0.3 m,
		// well under the limit.
		eph = sqrtf(fmaxf(odom.position_variance[0], odom.position_variance[1]));
		epv = sqrtf(odom.position_variance[2]);
		xy_valid = eph <= EP_MAX_STD_DEV;
		z_valid = epv <= EP_MAX_STD_DEV;

	} else {
		// No accuracy given: the parameters' noise is used.
		xy_valid = true;
		z_valid = true;
	}

	// Set before the checks, so a refused record still counts as a sign of life: the timeouts fire
	// when records stop coming, not when they are inaccurate.
	time_last = odom.timestamp_sample;

	if (!xy_valid || !z_valid || !isfinite(odom.position[0])) {
		return -1;
	}

	y = Vector3f(odom.position);
	return 0;
}

// Takes the reference from the commanded origin if there is one, else zeros. A null source skips
// only the global origin; the altitude origin is still set if there is none yet.
void BlockLocalPositionEstimator::externalOriginInit(const char *source)
{
	const bool commanded = _global_local_proj_ref.isInitialized();
	_ref_lat = commanded ? _global_local_proj_ref.getProjectionReferenceLat() : 0.0;
	_ref_lon = commanded ? _global_local_proj_ref.getProjectionReferenceLon() : 0.0;
	_ref_alt = commanded ? _global_local_alt0 : 0.f;
	_is_global_cov_init = commanded;

	// An existing map reference is kept, so a restart of vision or motion capture does not move
	// the origin. Without a commanded origin this step leaves the map unset, and gpsInit can still
	// place it.
	if (source != nullptr && !_map_ref.isInitialized() && _is_global_cov_init) {
		info("%sglobal origin init (%s) : lat %6.2f lon %6.2f alt %5.1f m", msg_label, source, _ref_lat, _ref_lon,
		     static_cast<double>(_ref_alt));
		_map_ref.initReference(_ref_lat, _ref_lon, hrt_absolute_time());
		_time_origin = _timeStamp;
	}

	// An altitude origin already set, for example by baroInit, stays as it is, even if a commanded
	// altitude is now known.
	if (!_altOriginInitialized) {
		_altOriginInitialized = true;
		_altOriginGlobal = true;
		_altOrigin = _ref_alt;
	}
}

int BlockLocalPositionEstimator::visionMeasure(Vector<float, n_y_vision> &y)
{
	Vector3f position;

	if (odometryMeasure(_sub_visual_odom.get(), _vision_eph, _vision_epv, _vision_xy_valid, _vision_z_valid,
			    _time_last_vision_p, position) != 0) {
		return -1;
	}

	y = position;
	_visionStats.update(y);
	return 0;
}

void BlockLocalPositionEstimator::visionInit()
{
	Vector<float, n_y_vision> y;

	if (visionMeasure(y) != 0) {
		// One refused record restarts the count, so the samples behind an initialisation are
		// consecutive valid ones.
		_visionStats.reset();
		return;
	}

	// The comparison is strict: the second accepted record in a row completes the initialisation.
	// The mean and deviation are only reported; no position offset is taken from them, unlike the
	// barometer's origin.
	if (_visionStats.getCount() > REQ_VISION_INIT_COUNT) {
		const Vector<float, n_y_vision> mean = _visionStats.getMean();
		const Vector<float, n_y_vision> std_dev = _visionStats.getStdDev();
		info("%svision position init: %5.2f %5.2f %5.2f m std %5.2f %5.2f %5.2f m", msg_label,
		     static_cast<double>(mean(0)), static_cast<double>(mean(1)), static_cast<double>(mean(2)),
		     static_cast<double>(std_dev(0)), static_cast<double>(std_dev(1)), static_cast<double>(std_dev(2)));
		_sensorTimeout &= ~SENSOR_VISION;
		_sensorFault &= ~SENSOR_VISION;
		externalOriginInit("vision");
	}
}

void BlockLocalPositionEstimator::visionCorrect()
{
	Vector<float, n_y_vision> y;

	if (visionMeasure(y) != 0) {
		info("%svision data invalid. eph: %f epv: %f", msg_label, static_cast<double>(_vision_eph),
		     static_cast<double>(_vision_epv));
		return;
	}

	Matrix<float, n_y_vision, n_x> C;
	C.setZero();
	C(Y_vision_x, X_x) = 1;
	C(Y_vision_y, X_y) = 1;
	C(Y_vision_z, X_z) = 1;

	// The parameter is a floor under the reported accuracy: with eph 0.02 m and a parameter of 0.1
	// m, 0.1 is used and the variance is 0.01.
	const float xy = fmaxf(_vision_eph, _param_lpe_vis_xy.get());
	const float z = fmaxf(_vision_epv, _param_lpe_vis_z.get());
	SquareMatrix<float, n_y_vision> R;
	R.setZero();
	R(0, 0) = xy * xy;
	R(1, 1) = xy * xy;
	R(2, 2) = z * z;

	// A fixed delay when configured, else the record's own age.
	const float delay = (_param_lpe_vis_delay.get() > 0.f) ? _param_lpe_vis_delay.get() :
			    static_cast<float>(hrt_absolute_time() - _sub_visual_odom.get().timestamp_sample) * 1e-6f;
	uint8_t i_hist = 0;

	// With no fixed delay, a record sampled 150000 us ago asks for the state of 0.15 s back. When
	// no history index can be had for the delay, the record is dropped before its innovation is
	// written or a fault bit is changed.
	if (getDelayPeriods(delay, &i_hist) < 0) {
		return;
	}

	const Vector<float, n_x> x0 = _xDelay.get(i_hist);

	Innovation<n_y_vision> innov;
	innovate(y, C, R, x0, innov);

	// Written ahead of the fault test, so a rejected record's innovation still reaches the
	// innovation messages.
	write_innovations(innov.r, innov.S, _pub_innov.get(), _pub_innov_var.get());

	// A faulty vision record is not fused, unlike one from motion capture. Later records are still
	// tested, so the first one back within the bound clears the fault and is applied.
	if (innov.beta > BETA_TABLE[n_y_vision]) {
		if (setFault(SENSOR_VISION)) {
			info("%svision position fault, beta %5.2f", msg_label, static_cast<double>(innov.beta));
		}

		return;
	}

	if (clearFault(SENSOR_VISION)) {
		info("%svision position OK", msg_label);
	}

	applyCorrection(C, innov);
}

void BlockLocalPositionEstimator::visionCheckTimeout()
{
	if (_timeStamp - _time_last_vision_p > VISION_TIMEOUT) {
		if (!(_sensorTimeout & SENSOR_VISION)) {
			_sensorTimeout |= SENSOR_VISION;
			_visionStats.reset();
			critical("%svision position timeout ", msg_label);
		}
	}
}

int BlockLocalPositionEstimator::mocapMeasure(Vector<float, n_y_mocap> &y)
{
	Vector3f position;

	if (odometryMeasure(_sub_mocap_odom.get(), _mocap_eph, _mocap_epv, _mocap_xy_valid, _mocap_z_valid,
			    _time_last_mocap, position) != 0) {
		return -1;
	}

	y = position;
	_mocapStats.update(y);
	return 0;
}

void BlockLocalPositionEstimator::mocapInit()
{
	Vector<float, n_y_mocap> y;

	if (mocapMeasure(y) != 0) {
		_mocapStats.reset();
		return;
	}

	// Needs 21 valid samples in a row, far more than vision's two.
	if (_mocapStats.getCount() > REQ_MOCAP_INIT_COUNT) {
		const Vector<float, n_y_mocap> mean = _mocapStats.getMean();
		const Vector<float, n_y_mocap> std_dev = _mocapStats.getStdDev();
		info("%smocap position init: %5.2f, %5.2f, %5.2f m std %5.2f, %5.2f, %5.2f m", msg_label,
		     static_cast<double>(mean(0)), static_cast<double>(mean(1)), static_cast<double>(mean(2)),
		     static_cast<double>(std_dev(0)), static_cast<double>(std_dev(1)), static_cast<double>(std_dev(2)));
		_sensorTimeout &= ~SENSOR_MOCAP;
		_sensorFault &= ~SENSOR_MOCAP;
		// Vision, when it also arrived in this cycle, places the global origin.
		externalOriginInit(_visionUpdated ? nullptr : "mocap");
	}
}

void BlockLocalPositionEstimator::mocapCorrect()
{
	Vector<float, n_y_mocap> y;

	if (mocapMeasure(y) != 0) {
		info("%smocap data invalid. eph: %f epv: %f", msg_label, static_cast<double>(_mocap_eph),
		     static_cast<double>(_mocap_epv));
		return;
	}

	Matrix<float, n_y_mocap, n_x> C;
	C.setZero();
	C(Y_mocap_x, X_x) = 1;
	C(Y_mocap_y, X_y) = 1;
	C(Y_mocap_z, X_z) = 1;

	const float xy = fmaxf(_mocap_eph, _param_lpe_vic_p.get());
	const float z = fmaxf(_mocap_epv, _param_lpe_vic_p.get());
	SquareMatrix<float, n_y_mocap> R;
	R.setZero();
	R(0, 0) = xy * xy;
	R(1, 1) = xy * xy;
	R(2, 2) = z * z;

	Innovation<n_y_mocap> innov;
	innovate(y, C, R, _x, innov);

	write_innovations(innov.r, innov.S, _pub_innov.get(), _pub_innov_var.get());

	if (innov.beta > BETA_TABLE[n_y_mocap]) {
		setFault(SENSOR_MOCAP);

	} else {
		clearFault(SENSOR_MOCAP);
	}

	// Corrected even while faulty.
	applyCorrection(C, innov);
}

void BlockLocalPositionEstimator::mocapCheckTimeout()
{
	// 200000 us is 0.2 s, against half a second for vision. The age is counted from the record's
	// sample time, so transport delay uses up part of it.
	if (_timeStamp - _time_last_mocap > MOCAP_TIMEOUT) {
		if (!(_sensorTimeout & SENSOR_MOCAP)) {
			_sensorTimeout |= SENSOR_MOCAP;
			_mocapStats.reset();
			info("%smocap timeout ", msg_label);
		}
	}
}
