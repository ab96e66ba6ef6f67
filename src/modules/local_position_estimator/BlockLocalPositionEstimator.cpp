/*
 * The local position estimator's state space, cycle, prediction, validity state machine and
 * publications (see BlockLocalPositionEstimator.hpp); the sensors are in sensors/.
 */
#define MODULE_NAME "local_position_estimator"

#include "BlockLocalPositionEstimator.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr_common/log.h>
#include <vyr_platform_common/mavlink_log.h>
#include <vyr_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>
#include <stdarg.h>
#include <stdio.h>

// Estimates position, velocity, accelerometer bias and terrain height with a Kalman filter that
// new IMU samples drive. Each cycle gathers the sensor updates, decides from the covariance and
// the timeout bits which parts of the state are valid, predicts over the measured step, and then
// lets the fresh sensors initialise or correct. Publishing follows once an altitude origin exists,
// and the history for delayed measurements is written last. These steps share _x, m_P,
// _estimatorInitialized and _sensorTimeout, so their order matters.
extern "C" int local_position_estimator_main(int argc, char *argv[]);

namespace
{
constexpr float kOneG = 9.80665f;

// Sensors that make the horizontal position valid once their timeout bit is clear.
constexpr uint16_t kXyAidingMask = SENSOR_GPS | SENSOR_FLOW | SENSOR_VISION | SENSOR_MOCAP | SENSOR_LAND |
				   SENSOR_LAND_TARGET;
} // namespace

BlockLocalPositionEstimator::BlockLocalPositionEstimator() :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, vyr::wq_configurations::INS0),
	SuperBlock(nullptr, "LPE"),
	_flow_gyro_x_high_pass(this, "FGYRO_HP"),
	_flow_gyro_y_high_pass(this, "FGYRO_HP"),
	_baroStats(this, ""),
	_sonarStats(this, ""),
	_lidarStats(this, ""),
	_flowQStats(this, ""),
	_visionStats(this, ""),
	_mocapStats(this, ""),
	_gpsStats(this, ""),
	_xLowPass(this, "X_LP"),
	_aglLowPass(this, "X_LP"),
	_xDelay(this, ""),
	_tDelay(this, "")
{
	// _sub_lidar and _sub_sonar later point at members of this table, so they own nothing and live
	// as long as the estimator.
	_dist_subs[0] = &_sub_dist0;
	_dist_subs[1] = &_sub_dist1;
	_dist_subs[2] = &_sub_dist2;
	_dist_subs[3] = &_sub_dist3;

	// At most one cycle per 10 ms, whatever the IMU rate.
	_sensors_sub.set_interval_us(10000);

	// The first cycle's step starts now, not at boot: a step of the whole time since boot would
	// blow the covariance up.
	_timeStamp = hrt_absolute_time();

	// Cleared before initSS, because updateSSParams reads the horizontal velocity for the terrain
	// noise.
	_x.setZero();
	_u.setZero();
	SuperBlock::updateParams();
	initSS();


	const int32_t f = _param_lpe_fusion.get();
	// Reduced to 0 or 1, so that the message shows on or off instead of the value of the mask bit.
	const int bits[8] = {(f & FUSE_GPS) != 0, (f & FUSE_FLOW) != 0, (f & FUSE_VIS_POS) != 0,
			     (f & FUSE_LAND_TARGET) != 0, (f & FUSE_LAND) != 0, (f & FUSE_PUB_AGL_Z) != 0,
			     (f & FUSE_FLOW_GYRO_COMP) != 0, (f & FUSE_BARO) != 0
			    };
	info("fuse gps: %d, flow: %d, vis_pos: %d, landing_target: %d, land: %d, pub_agl_z: %d, flow_gyro: %d, baro: %d",
	     bits[0], bits[1], bits[2], bits[3], bits[4], bits[5], bits[6], bits[7]);
}

// Refuses to run beside another source of the local position: a record less than 1 s old counts as
// a live publisher, while an older one or one with timestamp 0 does not.
bool BlockLocalPositionEstimator::init()
{
	vehicle_local_position_s lpos{};

	if (_vehicle_local_position_sub.copy(&lpos) && lpos.timestamp != 0 && hrt_elapsed_time(&lpos.timestamp) < 1000000) {
		VYR_ERR("init failed, vehicle_local_position already advertised");
		return false;
	}

	// Registered last, so a refused start leaves no callback behind that could queue Run.
	if (!_sensors_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return false;
	}

	return true;
}

// Formats once, since vsnprintf uses up args and both outputs need the same text. Anything beyond
// 127 characters is cut off.
void BlockLocalPositionEstimator::message(int severity, bool to_operator, const char *fmt, va_list args)
{
	char text[128];
	vsnprintf(text, sizeof(text), fmt, args);

	if (severity == MAVLINK_LOG_SEVERITY_CRITICAL) {
		VYR_ERR("%s", text);

	} else {
		VYR_INFO("%s", text);
	}

	if (to_operator) {
		// The finished text goes through "%s", so a percent sign in it is not taken for a
		// conversion.
		mavlink_vasprintf(severity, &_mavlink_log_pub, "%s", text);
	}
}

void BlockLocalPositionEstimator::info(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	message(MAVLINK_LOG_SEVERITY_INFO, true, fmt, args);
	va_end(args);
}

void BlockLocalPositionEstimator::critical(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	message(MAVLINK_LOG_SEVERITY_CRITICAL, true, fmt, args);
	va_end(args);
}

// Takes the same path as info, but the text stays off the operator's link.
void BlockLocalPositionEstimator::console(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	message(MAVLINK_LOG_SEVERITY_INFO, false, fmt, args);
	va_end(args);
}

void BlockLocalPositionEstimator::Run()
{
	// The callback goes first so that no further sample queues this item during the cleanup, and
	// the return keeps the cycle from using the module afterwards.
	if (should_exit()) {
		_sensors_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	vehicle_command_s cmd;

	// Handled before the IMU check, so the origin is taken even in a run without a new sample. It
	// sets the _global_local references only; _map_ref, which publishGlobalPos uses, is left as it
	// is.
	if (_vehicle_command_sub.update(&cmd) && cmd.command == vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN) {
		const double latitude = cmd.param5;
		const double longitude = cmd.param6;
		const float altitude = cmd.param7;
		_global_local_proj_ref.initReference(latitude, longitude, hrt_absolute_time());
		_global_local_alt0 = altitude;
		VYR_INFO("New NED origin (LLA): %3.10f, %3.10f, %4.3f\n", latitude, longitude, static_cast<double>(altitude));
	}

	sensor_combined_s imu;

	// Leaving before _timeStamp moves means that the next dt covers the whole gap and no time is
	// lost to the integration.
	if (!_sensors_sub.update(&imu)) {
		return;
	}

	const uint64_t newTimeStamp = hrt_absolute_time();
	// The subtraction is done in integers, because a float cannot hold a long microsecond count
	// exactly. A step of 10000 µs becomes 0.01 s.
	const float dt = static_cast<float>(newTimeStamp - _timeStamp) / 1.0e6f;
	_timeStamp = newTimeStamp;
	setDt(dt);

	// Range finders are chosen on the ground only, once.
	_sub_armed.update();

	// The scan repeats each cycle until both kinds are found. The pointers are set only while
	// null, so the first match of each kind is kept.
	if (!_sub_armed.get().armed && (_sub_lidar == nullptr || _sub_sonar == nullptr)) {
		for (size_t i = 0; i < N_DIST_SUBS; i++) {
			vEDO::SubscriptionData<distance_sensor_s> *s = _dist_subs[i];

			// Reading a chosen sensor here would use up the sample that _lidarUpdated or
			// _sonarUpdated is to report further down.
			if (s == _sub_lidar || s == _sub_sonar) {
				continue;
			}

			if (s->update() && s->get().timestamp != 0
			    && s->get().orientation == distance_sensor_s::ROTATION_DOWNWARD_FACING) {
				if (s->get().type == distance_sensor_s::MAV_DISTANCE_SENSOR_LASER && _sub_lidar == nullptr) {
					_sub_lidar = s;
					info("%sDownward-facing Lidar detected with ID %zu", msg_label, i);

				} else if (s->get().type == distance_sensor_s::MAV_DISTANCE_SENSOR_ULTRASOUND && _sub_sonar == nullptr) {
					_sub_sonar = s;
					info("%sDownward-facing Sonar detected with ID %zu", msg_label, i);
				}
			}
		}
	}

	_baroUpdated = false;

	if (fuse(FUSE_BARO) && _sub_airdata.update()) {
		// A message published again with an unchanged timestamp is not fused a second time.
		if (_sub_airdata.get().timestamp != _timeStampLastBaro) {
			_baroUpdated = true;
			_timeStampLastBaro = _sub_airdata.get().timestamp;
		}
	}

	// With the fusion bit off, the && skips the read, so the flag stays false whatever arrives.
	_flowUpdated = fuse(FUSE_FLOW) && _sub_flow.update();
	_gpsUpdated = fuse(FUSE_GPS) && _sub_gps.update();
	_visionUpdated = fuse(FUSE_VIS_POS) && _sub_visual_odom.update();
	// Motion capture has no fusion bit in this test; it is used whenever it arrives.
	_mocapUpdated = _sub_mocap_odom.update();
	_lidarUpdated = (_sub_lidar != nullptr) && _sub_lidar->update();
	_sonarUpdated = (_sub_sonar != nullptr) && _sub_sonar->update();
	// landed() relies on _sub_armed having been refreshed above. The division gives the least gap
	// in microseconds: a rate of 10 would mean 100000 µs between landing updates.
	_landUpdated = landed() && ((_timeStamp - _time_last_land) > 1.0e6f / LAND_RATE);
	_landingTargetUpdated = _sub_landing_target_pose.update();

	_sub_att.update();
	_sub_angular_velocity.update();

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		// Both sets of parameters are reloaded before updateSSParams squares them into m_R and
		// m_Q; without that last call a changed noise parameter would not reach the filter.
		SuperBlock::updateParams();
		ModuleParams::updateParams();
		updateSSParams();
	}

	// Validity of the horizontal position, altitude and terrain.
	const bool vxy_stddev_ok = fmaxf(m_P(X_vx, X_vx), m_P(X_vy, X_vy)) < _param_lpe_vxy_pub.get() * _param_lpe_vxy_pub.get();

	// Entering and leaving have different conditions, which keeps the flag from flickering. It is
	// set by a small velocity spread plus at least one aiding sensor in time, and cleared only
	// when the spread is too large and GPS has timed out as well.
	if (_estimatorInitialized & EST_XY) {
		if (!vxy_stddev_ok && (_sensorTimeout & SENSOR_GPS)) {
			_estimatorInitialized &= ~EST_XY;
		}

	} else if (vxy_stddev_ok && ((~_sensorTimeout) & kXyAidingMask)) {
		_estimatorInitialized |= EST_XY;
	}

	const bool z_stddev_ok = sqrtf(m_P(X_z, X_z)) < _param_lpe_z_pub.get();

	// Altitude needs only a small spread to become valid, but loses validity only if the barometer
	// has timed out too.
	if (_estimatorInitialized & EST_Z) {
		if (!z_stddev_ok && (_sensorTimeout & SENSOR_BARO)) {
			_estimatorInitialized &= ~EST_Z;
		}

	} else if (z_stddev_ok) {
		_estimatorInitialized |= EST_Z;
	}

	// Terrain has no such hysteresis and follows the spread each cycle. A NaN fails the comparison
	// and so makes the terrain invalid.
	if (sqrtf(m_P(X_tz, X_tz)) < _param_lpe_z_pub.get()) {
		_estimatorInitialized |= EST_TZ;

	} else {
		_estimatorInitialized &= ~EST_TZ;
	}

	// Placed after the validity decision and before the sensor steps: a sensor that times out here
	// is sent to its init routine in this same cycle, while validity reacts in the next.
	checkTimeouts();

	// Runs only while no reference exists, so the parameters never replace an origin that is
	// already set.
	if (!_map_ref.isInitialized() && (_estimatorInitialized & EST_XY) && _param_lpe_fake_origin.get()) {
		_map_ref.initReference(static_cast<double>(_param_lpe_lat.get()), static_cast<double>(_param_lpe_lon.get()),
				       hrt_absolute_time());
		_time_origin = _timeStamp;
		info("%sglobal origin init (parameter) : lat %6.2f lon %6.2f alt %5.1f m", msg_label,
		     static_cast<double>(_param_lpe_lat.get()), static_cast<double>(_param_lpe_lon.get()),
		     static_cast<double>(_altOrigin));
	}

	// A non-finite state or covariance starts the filter over.
	for (size_t i = 0; i < n_x; i++) {
		// One bad element clears the whole vector, since the matrix products in predict would
		// spread it to the other states.
		if (!isfinite(_x(i))) {
			info("%sreinit x, x(%zu) not finite", msg_label, i);
			_x.setZero();
			info("%sreinit x", msg_label);
			break;
		}
	}

	bool reinit_P = false;

	for (size_t i = 0; i < n_x && !reinit_P; i++) {
		// Walks the lower triangle with the diagonal, so row 2 checks columns 0 to 2, and mirrors
		// each good element upwards. This also removes the small asymmetry that rounding leaves
		// after a correction.
		for (size_t j = 0; j <= i; j++) {
			if (!isfinite(m_P(i, j))) {
				info("%sreinit P (%zu, %zu) not finite", msg_label, i, j);
				reinit_P = true;
				break;
			}

			if (i == j) {
				if (m_P(i, i) <= 0) {
					info("%sreinit P (%zu, %zu) negative", msg_label, i, j);
					reinit_P = true;
					break;
				}

			} else {
				// Kept symmetric.
				m_P(j, i) = m_P(i, j);
			}
		}
	}

	// Done after the loops because initP rewrites the entire matrix, including rows not yet
	// checked when the scan stopped.
	if (reinit_P) {
		initP();
	}

	// Prediction comes first, so that the corrections below work on a state brought up to this
	// cycle's time.
	predict(imu);

	// A sensor goes through its init routine until it has enough good samples, then corrects.
	using E = BlockLocalPositionEstimator;

	// Ties a sensor's fresh-data flag to its timeout bit and its two routines, so that one loop
	// serves all sensors.
	struct SensorStep {
		bool E::*updated;
		uint16_t bit;
		void (E::*init)();
		void (E::*correct)();
	};
	// The table order is the order of fusion. Each correction changes _x and m_P, which the next
	// one then starts from.
	static constexpr SensorStep kSensorSteps[] = {
		{&E::_gpsUpdated, SENSOR_GPS, &E::gpsInit, &E::gpsCorrect},
		{&E::_baroUpdated, SENSOR_BARO, &E::baroInit, &E::baroCorrect},
		{&E::_lidarUpdated, SENSOR_LIDAR, &E::lidarInit, &E::lidarCorrect},
		{&E::_sonarUpdated, SENSOR_SONAR, &E::sonarInit, &E::sonarCorrect},
		{&E::_flowUpdated, SENSOR_FLOW, &E::flowInit, &E::flowCorrect},
		{&E::_visionUpdated, SENSOR_VISION, &E::visionInit, &E::visionCorrect},
		{&E::_mocapUpdated, SENSOR_MOCAP, &E::mocapInit, &E::mocapCorrect},
		{&E::_landUpdated, SENSOR_LAND, &E::landInit, &E::landCorrect},
		{&E::_landingTargetUpdated, SENSOR_LAND_TARGET, &E::landingTargetInit, &E::landingTargetCorrect},
	};

	for (const SensorStep &step : kSensorSteps) {
		if (this->*step.updated) {
			(this->*((_sensorTimeout & step.bit) ? step.init : step.correct))();
		}
	}

	// Without an altitude origin, ref_alt and the global altitude would have no meaning, so
	// nothing at all goes out before it exists.
	if (_altOriginInitialized) {
		publishLocalPos();
		publishOdom();
		publishEstimatorStatus();

		// Only the timestamps are written here; the other fields go out as they stand.
		_pub_innov.get().timestamp_sample = _timeStamp;
		_pub_innov.get().timestamp = hrt_absolute_time();
		_pub_innov.update();

		_pub_innov_var.get().timestamp_sample = _timeStamp;
		_pub_innov_var.get().timestamp = hrt_absolute_time();
		_pub_innov_var.update();

		if ((_estimatorInitialized & EST_XY) && (_map_ref.isInitialized() || _param_lpe_fake_origin.get())) {
			publishGlobalPos();
		}
	}

	// The first entry is stored at once, later ones when more than HIST_STEP seconds have passed.
	// Time and state are pushed together, so the same index in _tDelay and _xDelay belongs to the
	// same moment. Coming after the sensor steps, the stored state includes this cycle's
	// corrections.
	if (_time_last_hist == 0 || (1e-6f * static_cast<float>(_timeStamp - _time_last_hist)) > HIST_STEP) {
		Matrix<uint64_t, 1, 1> t;
		t(0, 0) = _timeStamp;
		_tDelay.update(t);
		_xDelay.update(_x);
		_time_last_hist = _timeStamp;
	}
}

void BlockLocalPositionEstimator::checkTimeouts()
{
	baroCheckTimeout();
	gpsCheckTimeout();
	lidarCheckTimeout();
	flowCheckTimeout();
	sonarCheckTimeout();
	visionCheckTimeout();
	mocapCheckTimeout();
	landCheckTimeout();
	landingTargetCheckTimeout();
}

bool BlockLocalPositionEstimator::landed()
{
	if (!fuse(FUSE_LAND)) {
		return false;
	}

	_sub_land.update();
	// A disarmed vehicle that is not in free fall counts as landed even if the land detector has
	// not said so.
	const bool disarmed_not_falling = !_sub_armed.get().armed && !_sub_land.get().freefall;
	return _sub_land.get().landed || disarmed_not_falling;
}

void BlockLocalPositionEstimator::initP()
{
	// Clears the correlations between states too, so nothing learnt before a reset remains.
	m_P.setZero();
	m_P(X_x, X_x) = 2 * EST_STDDEV_XY_VALID * EST_STDDEV_XY_VALID;
	m_P(X_y, X_y) = 2 * EST_STDDEV_XY_VALID * EST_STDDEV_XY_VALID;
	m_P(X_z, X_z) = 2 * EST_STDDEV_Z_VALID * EST_STDDEV_Z_VALID;
	// Twice the square of the publishing limit, so the velocity starts out as not valid: a limit
	// of 0.3 gives a variance of 0.18 against the 0.09 that Run accepts.
	const float vxy_var = 2 * _param_lpe_vxy_pub.get() * _param_lpe_vxy_pub.get();
	m_P(X_vx, X_vx) = vxy_var;
	m_P(X_vy, X_vy) = vxy_var;
	m_P(X_vz, X_vz) = vxy_var;
	// A standard deviation of 0.001. It must stay above zero, because Run resets the covariance
	// when a diagonal element is not positive.
	m_P(X_bx, X_bx) = 1e-6f;
	m_P(X_by, X_by) = 1e-6f;
	m_P(X_bz, X_bz) = 1e-6f;
	m_P(X_tz, X_tz) = 2 * EST_STDDEV_TZ_VALID * EST_STDDEV_TZ_VALID;
}

// Sets the constant part of the model: position changes with velocity, and velocity with
// acceleration. The rows for bias and terrain stay zero, so these are modelled as constant and
// move only through noise and corrections. The bias block of m_A and the noise matrices are filled
// by the two calls at the end.
void BlockLocalPositionEstimator::initSS()
{
	initP();

	m_A.setZero();
	m_A(X_x, X_vx) = 1;
	m_A(X_y, X_vy) = 1;
	m_A(X_z, X_vz) = 1;

	m_B.setZero();
	m_B(X_vx, U_ax) = 1;
	m_B(X_vy, U_ay) = 1;
	m_B(X_vz, U_az) = 1;

	updateSSStates();
	updateSSParams();
}

void BlockLocalPositionEstimator::updateSSStates()
{
	// The bias is in body axes and is removed in the earth frame.
	for (size_t i = 0; i < 3; i++) {
		for (size_t j = 0; j < 3; j++) {
			// The offsets need the three velocity states and the three bias states to be
			// consecutive and in axis order.
			m_A(X_vx + i, X_bx + j) = -_R_att(i, j);
		}
	}
}

void BlockLocalPositionEstimator::updateSSParams()
{
	m_R.setZero();
	m_R(U_ax, U_ax) = _param_lpe_acc_xy.get() * _param_lpe_acc_xy.get();
	m_R(U_ay, U_ay) = _param_lpe_acc_xy.get() * _param_lpe_acc_xy.get();
	m_R(U_az, U_az) = _param_lpe_acc_z.get() * _param_lpe_acc_z.get();

	const float pn_p_sq = _param_lpe_pn_p.get() * _param_lpe_pn_p.get();
	const float pn_v_sq = _param_lpe_pn_v.get() * _param_lpe_pn_v.get();
	const float pn_b_sq = _param_lpe_pn_b.get() * _param_lpe_pn_b.get();

	m_Q.setZero();
	m_Q(X_x, X_x) = pn_p_sq;
	m_Q(X_y, X_y) = pn_p_sq;
	m_Q(X_z, X_z) = pn_p_sq;
	m_Q(X_vx, X_vx) = pn_v_sq;
	m_Q(X_vy, X_vy) = pn_v_sq;
	m_Q(X_vz, X_vz) = pn_v_sq;
	m_Q(X_bx, X_bx) = pn_b_sq;
	m_Q(X_by, X_by) = pn_b_sq;
	m_Q(X_bz, X_bz) = pn_b_sq;

	// The terrain wanders more the faster the vehicle moves over it.
	const float speed = sqrtf(_x(X_vx) * _x(X_vx) + _x(X_vy) * _x(X_vy));
	// The grade is in percent: a grade of 2 at 5 m/s adds 0.1 to the base noise.
	const float pn_t = _param_lpe_pn_t.get() + (_param_lpe_t_max_grade.get() / 100.f) * speed;
	m_Q(X_tz, X_tz) = pn_t * pn_t;
}

// Turns the accelerometer reading into an earth-frame acceleration, moves the state and covariance
// over one step and feeds the low-pass filters that the publishers read.
void BlockLocalPositionEstimator::predict(const sensor_combined_s &imu)
{
	const Quatf q(_sub_att.get().q);
	_R_att = Dcmf(q);
	const Vector3f a(imu.accelerometer_m_s2);
	_u = _R_att * a;
	// At rest the accelerometer shows about -9.81 on the downward axis, so adding gravity leaves
	// an acceleration near zero.
	_u(U_az) += kOneG;

	// Must follow the new _R_att, or the bias would be removed along the axes of the previous
	// attitude.
	updateSSStates();

	const float h = getDt();
	// Fourth-order Runge-Kutta with m_A and _u held over the step: one slope at the start, two at
	// the middle and one at the end, weighted 1, 2, 2, 1 and divided by 6.
	const Vector<float, n_x> k1 = m_A * _x + m_B * _u;
	const Vector<float, n_x> k2 = m_A * (_x + k1 * (h / 2)) + m_B * _u;
	const Vector<float, n_x> k3 = m_A * (_x + k2 * (h / 2)) + m_B * _u;
	const Vector<float, n_x> k4 = m_A * (_x + k3 * h) + m_B * _u;
	Vector<float, n_x> dx = (k1 + k2 * 2 + k3 * 2 + k4) * (h / 6);

	// Only what is valid moves.
	if (!(_estimatorInitialized & EST_XY)) {
		dx(X_x) = 0;
		dx(X_vx) = 0;
		dx(X_y) = 0;
		dx(X_vy) = 0;
	}

	// Only the altitude is held; the vertical velocity goes on integrating.
	if (!(_estimatorInitialized & EST_Z)) {
		dx(X_z) = 0;
	}

	if (!(_estimatorInitialized & EST_TZ)) {
		dx(X_tz) = 0;
	}

	for (size_t i = X_bx; i <= X_bz; i++) {
		const float b = _x(i) + dx(i);

		if (fabsf(b) > BIAS_MAX) {
			// Shortens the change so that the bias ends exactly on the limit. With a limit of 0.1,
			// a bias of 0.09 and a change of 0.03, the change becomes 0.01.
			dx(i) = BIAS_MAX * math::sign(b) - _x(i);
		}
	}

	_x += dx;

	// A single Euler step of the continuous covariance equation: the model's spread, the
	// accelerometer noise and the process noise, scaled by the step length.
	SquareMatrix<float, n_x> dP = (m_A * m_P + m_P * m_A.transpose() + m_B * m_R * m_B.transpose() + m_Q) * h;

	// A state beyond P_MAX stops growing.
	for (size_t i = 0; i < n_x; i++) {
		if (m_P(i, i) > P_MAX) {
			// Row and column are cleared together, which keeps dP symmetric. The test uses the
			// variance before this step, so it can pass P_MAX by one step's growth.
			for (size_t j = 0; j < n_x; j++) {
				dP(i, j) = 0;
				dP(j, i) = 0;
			}
		}
	}

	m_P += dP;
	// Filtered before this cycle's corrections, which therefore show in the published position
	// only from the next cycle on.
	_xLowPass.update(_x);
	_aglLowPass.update(agl());
}

// Finds how many history entries to go back for a measurement that is delay seconds old, by taking
// the first entry older than that. If entries 1, 2 and 3 are 0.06, 0.11 and 0.16 s old, a delay of
// 0.12 gives 3.
int BlockLocalPositionEstimator::getDelayPeriods(float delay, uint8_t *periods)
{
	float t_delay = 0;
	uint8_t i_hist = 0;

	for (i_hist = 1; i_hist < HIST_LEN; i_hist++) {
		t_delay = 1.0e-6f * static_cast<float>(_timeStamp - _tDelay.get(i_hist)(0, 0));

		if (t_delay > delay) {
			break;
		}
	}

	*periods = i_hist;

	// The index has been written even when -1 is returned, so callers must look at the result
	// before using it.
	if (t_delay > DELAY_MAX) {
		info("%sdelayed data old: %8.4f", msg_label, static_cast<double>(t_delay));
		return -1;
	}

	return 0;
}

// Compares a measurement with the state x that the caller passes, which may be a delayed one,
// while the spread comes from the current m_P. Nothing in the filter changes, so the result can be
// judged before applyCorrection. beta is the squared residual scaled by its variance: a residual
// of 2 with S of 4 gives 1.
template<size_t n>
void BlockLocalPositionEstimator::innovate(const Vector<float, n> &y, const Matrix<float, n, n_x> &C,
		const SquareMatrix<float, n> &R, const Vector<float, n_x> &x, Innovation<n> &out) const
{
	out.r = y - C * x;
	out.S = C * m_P * C.transpose() + R;
	// Stays zero unless an inverse is found, in which case beta would be 0 too.
	out.S_I.setZero();

	if (n <= 3) {
		// A singular S gives a zero gain: the update has no effect.
		const float det = (n == 1) ? out.S(0, 0) : (n == 2) ? out.S(0, 0) * out.S(1, 1) - out.S(0, 1) * out.S(1, 0) :
				  out.S(0, 0) * (out.S(1, 1) * out.S(2, 2) - out.S(1, 2) * out.S(2, 1))
				  - out.S(0, 1) * (out.S(1, 0) * out.S(2, 2) - out.S(1, 2) * out.S(2, 0))
				  + out.S(0, 2) * (out.S(1, 0) * out.S(2, 1) - out.S(1, 1) * out.S(2, 0));

		if (isfinite(det) && fabsf(det) >= FLT_EPSILON) {
			SquareMatrix<float, n> S_I;

			if (inv(out.S, S_I)) {
				out.S_I = S_I;
			}
		}

	} else {
		// For larger sizes no determinant is worked out, and the result of inv alone decides.
		SquareMatrix<float, n> S_I;

		if (inv(out.S, S_I)) {
			out.S_I = S_I;
		}
	}

	out.beta = (out.r.transpose() * (out.S_I * out.r))(0, 0);
}

// Weighs the residual by the gain K. With one state of variance 4 and measurement noise 1, S is 5
// and K is 0.8, and the variance drops to 0.8. innov must come from innovate with the same C and
// an unchanged m_P, as its S_I was built from them.
template<size_t n>
void BlockLocalPositionEstimator::applyCorrection(const Matrix<float, n, n_x> &C, const Innovation<n> &innov)
{
	const Matrix<float, n_x, n> K = m_P * C.transpose() * innov.S_I;
	const Vector<float, n_x> dx = K * innov.r;
	_x += dx;
	m_P -= K * C * m_P;
}

// The template bodies are in this source file, so a measurement size used from another one needs
// its own line here for both templates, or the program does not link.
template void BlockLocalPositionEstimator::innovate<1>(const Vector<float, 1> &, const Matrix<float, 1, n_x> &,
		const SquareMatrix<float, 1> &, const Vector<float, n_x> &, Innovation<1> &) const;
template void BlockLocalPositionEstimator::innovate<2>(const Vector<float, 2> &, const Matrix<float, 2, n_x> &,
		const SquareMatrix<float, 2> &, const Vector<float, n_x> &, Innovation<2> &) const;
template void BlockLocalPositionEstimator::innovate<3>(const Vector<float, 3> &, const Matrix<float, 3, n_x> &,
		const SquareMatrix<float, 3> &, const Vector<float, n_x> &, Innovation<3> &) const;
template void BlockLocalPositionEstimator::innovate<6>(const Vector<float, 6> &, const Matrix<float, 6, n_x> &,
		const SquareMatrix<float, 6> &, const Vector<float, n_x> &, Innovation<6> &) const;
template void BlockLocalPositionEstimator::applyCorrection<1>(const Matrix<float, 1, n_x> &, const Innovation<1> &);
template void BlockLocalPositionEstimator::applyCorrection<2>(const Matrix<float, 2, n_x> &, const Innovation<2> &);
template void BlockLocalPositionEstimator::applyCorrection<3>(const Matrix<float, 3, n_x> &, const Innovation<3> &);
template void BlockLocalPositionEstimator::applyCorrection<6>(const Matrix<float, 6, n_x> &, const Innovation<6> &);

void BlockLocalPositionEstimator::publishLocalPos()
{
	// Position and velocity go out low-pass filtered, whereas the accuracies come straight from
	// the covariance.
	const Vector<float, n_x> xLP = _xLowPass.getState();

	const float evh = sqrtf(m_P(X_vx, X_vx) + m_P(X_vy, X_vy));
	const float evv = sqrtf(m_P(X_vz, X_vz));
	float eph = sqrtf(m_P(X_x, X_x) + m_P(X_y, X_y));
	float epv = sqrtf(m_P(X_z, X_z));

	// A well-known velocity keeps the reported position accuracy usable.
	if (evh < _param_lpe_vxy_pub.get()) {
		// A spread of 7 m is reported as 3, and one of 2 stays 2.
		eph = fminf(eph, 3.f);
		epv = fminf(epv, 3.f);
	}

	if (!(isfinite(_x(X_x)) && isfinite(_x(X_y)) && isfinite(_x(X_z)) && isfinite(_x(X_vx)) && isfinite(_x(X_vy))
	      && isfinite(_x(X_vz)))) {
		// Nothing is sent, so subscribers keep the last good message and can tell its age by the
		// timestamp.
		return;
	}

	vehicle_local_position_s &lpos = _pub_lpos.get();
	// Cleared first, so that a field not set below does not carry over from the previous cycle.
	lpos = vehicle_local_position_s{};
	lpos.timestamp_sample = _timeStamp;
	lpos.xy_valid = _estimatorInitialized & EST_XY;
	lpos.z_valid = _estimatorInitialized & EST_Z;
	lpos.v_xy_valid = _estimatorInitialized & EST_XY;
	lpos.v_z_valid = _estimatorInitialized & EST_Z;
	lpos.x = xLP(X_x);
	lpos.y = xLP(X_y);
	// Height above ground counts upwards and z downwards, hence the minus sign.
	lpos.z = fuse(FUSE_PUB_AGL_Z) ? -_aglLowPass.getState() : xLP(X_z);
	lpos.vx = xLP(X_vx);
	lpos.vy = xLP(X_vy);
	lpos.vz = xLP(X_vz);
	lpos.z_deriv = xLP(X_vz);
	lpos.ax = _u(U_ax);
	lpos.ay = _u(U_ay);
	lpos.az = _u(U_az);
	lpos.heading = Eulerf(Quatf(_sub_att.get().q)).psi();
	lpos.heading_good_for_control = isfinite(lpos.heading);
	lpos.unaided_heading = NAN;
	lpos.xy_global = _estimatorInitialized & EST_XY;
	// Needs both a barometer that is in time and an altitude origin marked as global.
	lpos.z_global = !(_sensorTimeout & SENSOR_BARO) && _altOriginGlobal;
	lpos.ref_timestamp = _time_origin;
	lpos.ref_lat = _map_ref.getProjectionReferenceLat();
	lpos.ref_lon = _map_ref.getProjectionReferenceLon();
	lpos.ref_alt = _altOrigin;
	lpos.dist_bottom = _aglLowPass.getState();
	lpos.dist_bottom_valid = _estimatorInitialized & EST_Z;
	lpos.eph = eph;
	lpos.epv = epv;
	lpos.evh = evh;
	lpos.evv = evv;
	// Infinity stands for no limit: this filter does not restrict the vehicle's speed.
	lpos.vxy_max = INFINITY;
	lpos.vz_max = INFINITY;
	lpos.hagl_min = INFINITY;
	lpos.hagl_max_z = INFINITY;
	lpos.hagl_max_xy = INFINITY;
	lpos.timestamp = hrt_absolute_time();
	_pub_lpos.update();
}

void BlockLocalPositionEstimator::publishOdom()
{
	const Vector<float, n_x> xLP = _xLowPass.getState();

	if (!(isfinite(xLP(X_x)) && isfinite(xLP(X_y)) && isfinite(xLP(X_z)) && isfinite(xLP(X_vx))
	      && isfinite(xLP(X_vy)) && isfinite(xLP(X_vz)))) {
		return;
	}

	vehicle_odometry_s &odom = _pub_odom.get();
	odom = vehicle_odometry_s{};
	odom.timestamp_sample = _timeStamp;
	odom.pose_frame = vehicle_odometry_s::POSE_FRAME_NED;
	odom.position[0] = xLP(X_x);
	odom.position[1] = xLP(X_y);
	odom.position[2] = fuse(FUSE_PUB_AGL_Z) ? -_aglLowPass.getState() : xLP(X_z);

	for (int i = 0; i < 4; i++) {
		odom.q[i] = _sub_att.get().q[i];
	}

	odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_FRD;
	odom.velocity[0] = xLP(X_vx);
	odom.velocity[1] = xLP(X_vy);
	odom.velocity[2] = xLP(X_vz);

	for (int i = 0; i < 3; i++) {
		// NaN marks these as not estimated; a zero would claim a perfect value.
		odom.angular_velocity[i] = NAN;
		odom.orientation_variance[i] = NAN;
		// Relies on the position states, and likewise the velocity states, being consecutive in x,
		// y, z order.
		odom.position_variance[i] = m_P(X_x + i, X_x + i);
		odom.velocity_variance[i] = m_P(X_vx + i, X_vx + i);
	}

	odom.timestamp = hrt_absolute_time();
	_pub_odom.update();
}

void BlockLocalPositionEstimator::publishEstimatorStatus()
{
	estimator_states_s &states = _pub_est_states.get();
	states = estimator_states_s{};
	states.timestamp_sample = _timeStamp;

	for (size_t i = 0; i < n_x; i++) {
		// The states keep this filter's own order, unlike the covariances below, so an index does
		// not mean the same in both arrays.
		states.states[i] = _x(i);
	}

	states.n_states = n_x;

	// The covariances in the navigation filter's index layout; what this filter lacks is NaN.
	for (float &c : states.covariances) {
		c = NAN;
	}

	states.covariances[4] = m_P(X_vx, X_vx);
	states.covariances[5] = m_P(X_vy, X_vy);
	states.covariances[6] = m_P(X_vz, X_vz);
	states.covariances[7] = m_P(X_x, X_x);
	states.covariances[8] = m_P(X_y, X_y);
	states.covariances[9] = m_P(X_z, X_z);
	states.covariances[13] = m_P(X_bx, X_bx);
	states.covariances[14] = m_P(X_by, X_by);
	states.covariances[15] = m_P(X_bz, X_bz);
	states.covariances[22] = m_P(X_tz, X_tz);
	states.timestamp = hrt_absolute_time();
	_pub_est_states.update();

	estimator_status_s &status = _pub_est_status.get();
	status = estimator_status_s{};
	status.timestamp_sample = _timeStamp;
	// publishGlobalPos stores these later in the cycle, so they belong to the last global position
	// sent before now.
	status.pos_horiz_accuracy = _last_eph;
	status.pos_vert_accuracy = _last_epv;
	// Only the low eight bits fit the field; a sensor with a higher bit does not show up here.
	status.health_flags = static_cast<uint8_t>(_sensorFault & 0xff);
	status.timeout_flags = static_cast<uint8_t>(_sensorTimeout & 0xff);
	status.timestamp = hrt_absolute_time();
	_pub_est_status.update();
}

void BlockLocalPositionEstimator::publishGlobalPos()
{
	const Vector<float, n_x> xLP = _xLowPass.getState();

	double lat = 0;
	double lon = 0;
	_map_ref.reproject(xLP(X_x), xLP(X_y), lat, lon);
	// z counts downwards: with the origin at 488 m, a z of -12 gives 500 m.
	const float alt = -xLP(X_z) + _altOrigin;

	const float evh = sqrtf(m_P(X_vx, X_vx) + m_P(X_vy, X_vy));
	float eph = sqrtf(m_P(X_x, X_x) + m_P(X_y, X_y));
	float epv = sqrtf(m_P(X_z, X_z));

	if (evh < _param_lpe_vxy_pub.get()) {
		eph = fminf(eph, 3.f);
		epv = fminf(epv, 3.f);
	}

	if (!(isfinite(lat) && isfinite(lon) && isfinite(alt) && isfinite(xLP(X_vx)) && isfinite(xLP(X_vy))
	      && isfinite(xLP(X_vz)))) {
		return;
	}

	vehicle_global_position_s &gpos = _pub_gpos.get();
	gpos = vehicle_global_position_s{};
	gpos.timestamp_sample = _timeStamp;
	gpos.lat = lat;
	gpos.lon = lon;
	gpos.alt = alt;
	gpos.eph = eph;
	gpos.epv = epv;
	// Terrain is a downward coordinate as well: 3 m below an origin at 488 m gives 485 m.
	gpos.terrain_alt = _altOrigin - xLP(X_tz);
	gpos.terrain_alt_valid = _estimatorInitialized & EST_TZ;
	gpos.dead_reckoning = !(_estimatorInitialized & EST_XY);
	gpos.timestamp = hrt_absolute_time();
	_pub_gpos.update();

	// Kept for publishEstimatorStatus, and only after the checks above, so a position that was not
	// sent leaves the earlier values in place.
	_last_eph = eph;
	_last_epv = epv;
}

int BlockLocalPositionEstimator::task_spawn(int argc, char *argv[])
{
	// With nothrow, a failed allocation passes a null pointer on instead of throwing.
	return start_work_item(new (std::nothrow) BlockLocalPositionEstimator());
}

int BlockLocalPositionEstimator::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

// Returns 0 with or without a reason, so an unknown verb also ends with 0 through custom_command.
int BlockLocalPositionEstimator::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("local_position_estimator", "estimator");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int local_position_estimator_main(int argc, char *argv[])
{
	return BlockLocalPositionEstimator::main(argc, argv);
}
