/*
 * The quaternion complementary attitude filter (see attitude_estimator_q.hpp).
 */
#define MODULE_NAME "attitude_estimator_q"

#include "attitude_estimator_q.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <lib/world_magnetic_model/geo_mag_declination.h>
#include <vyr_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>

using matrix::Dcmf;
using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;
using matrix::wrap_pi;

extern "C" int attitude_estimator_q_main(int argc, char *argv[]);

namespace
{
constexpr float kDegToRad = 0.017453292f;
constexpr float kOneG = 9.80665f;

// Above this spin the magnetometer correction grows with the rate, so that the heading keeps up
// with a fast yaw; the gyro bias is learned only below kBiasLearningMaxSpin.
constexpr float kFastSpin = 0.873f;   // rad/s
constexpr float kFastSpinGainMax = 10.f;
constexpr float kBiasLearningMaxSpin = 0.175f;   // rad/s

// The accelerometer is taken as gravity only within 0.9 g and 1.1 g.
constexpr float kAccelNormSqMin = (0.9f * kOneG) * (0.9f * kOneG);
// The bounds are squared so that they can be compared with norm_squared() without a square root:
// about 77.9 and 116.4 for 8.83 and 10.79 m/s².
constexpr float kAccelNormSqMax = (1.1f * kOneG) * (1.1f * kOneG);

constexpr hrt_abstime kExternalHeadingMaxAgeUs = 500000;
constexpr hrt_abstime kLocalPositionMaxAgeUs = 20000;
} // namespace

AttitudeEstimatorQ::AttitudeEstimatorQ() :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, vyr::wq_configurations::nav_and_controllers)
{
	// Forced, so that the bias limit, the magnetometer weight and the declination are loaded
	// before the first Run() even when no parameter update has been published.
	update_parameters(true);
}

AttitudeEstimatorQ::~AttitudeEstimatorQ() = default;

bool AttitudeEstimatorQ::init()
{
	vehicle_attitude_s attitude{};

	// An attitude younger than one second (1000000 µs) means another publisher is active, and
	// starting is refused. An older one, left behind by a publisher that has stopped, does not
	// block the start.
	if (_vehicle_attitude_sub.copy(&attitude) && attitude.timestamp != 0
	    && hrt_elapsed_time(&attitude.timestamp) < 1000000) {
		VYR_ERR("init failed, vehicle_attitude already advertised");
		return false;
	}

	if (!_sensors_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return false;
	}

	return true;
}

void AttitudeEstimatorQ::Run()
{
	if (should_exit()) {
		// The callback goes first, so that new sensor data no longer schedules this work item
		// while it is being cleaned up.
		_sensors_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	if (!_sensors_sub.updated()) {
		return;
	}

	_data_good = true;
	// Cleared on each run, so an external heading counts only in the run that receives it; in the
	// runs between, correction() falls back to the magnetometer branch.
	_ext_hdg_good = false;

	update_parameters(false);
	update_sensors();
	update_magnetometer();
	update_visual_odometry();
	update_motion_capture_odometry();
	update_gps_position();
	update_vehicle_local_position();
	update_vehicle_attitude();
}

void AttitudeEstimatorQ::update_parameters(bool force)
{
	if (_parameter_update_sub.updated() || force) {
		parameter_update_s update;
		// The copy marks the update as seen; its content is not used.
		_parameter_update_sub.copy(&update);
		updateParams();

		_bias_max = _param_att_bias_max.get();
		_w_mag = (_param_sys_has_mag.get() == 0) ? 0.f : _param_att_w_mag.get();

		// Without a magnetometer the initial heading is the body's x axis.
		if (_w_mag < FLT_EPSILON) {
			_mag = Vector3f(1.f, 0.f, 0.f);
		}

		update_mag_declination(_param_att_mag_decl.get() * kDegToRad);
	}
}

void AttitudeEstimatorQ::update_sensors()
{
	sensor_combined_s sensors;

	if (!_sensors_sub.update(&sensors)) {
		return;
	}

	if (sensors.timestamp != 0) {
		_imu_timestamp = sensors.timestamp;
		_gyro = Vector3f(sensors.gyro_rad);
	}

	if (sensors.accelerometer_timestamp_relative != sensor_combined_s::RELATIVE_TIMESTAMP_INVALID) {
		_accel = Vector3f(sensors.accelerometer_m_s2);

		if (_accel.norm() < 0.01f) {
			VYR_ERR("degenerate accel!");
		}
	}
}

void AttitudeEstimatorQ::update_magnetometer()
{
	vehicle_magnetometer_s magnetometer;

	if (_vehicle_magnetometer_sub.update(&magnetometer)) {
		_mag = Vector3f(magnetometer.magnetometer_ga);

		if (_mag.norm() < 0.01f) {
			VYR_ERR("degenerate mag!");
		}
	}
}

bool AttitudeEstimatorQ::take_external_heading(const vehicle_odometry_s &odom, Vector3f &hdg)
{
	// A variance that is not finite means none was given, and the heading is then accepted without
	// the limit on its standard deviation.
	const bool variance_given = isfinite(odom.orientation_variance[0]);
	bool accepted = isfinite(odom.q[0]);

	if (accepted && variance_given) {
		const float max_var = fmaxf(fmaxf(odom.orientation_variance[0], odom.orientation_variance[1]),
						odom.orientation_variance[2]);
		accepted = sqrtf(max_var) <= _eo_max_std_dev;
	}

	if (!accepted) {
		return false;
	}

	// The body's view of a point ahead and below the external system's x axis.
	const Dcmf R(Quatf(odom.q));
	// The transpose turns the vector from the external frame into the body frame. It is stored
	// even when the sample proves too old below; the return value alone says whether it may be
	// used.
	hdg = R.transpose() * Vector3f(1.f, 0.f, 0.4f);
	return odom.timestamp_sample != 0 && hrt_elapsed_time(&odom.timestamp_sample) < kExternalHeadingMaxAgeUs;
}

void AttitudeEstimatorQ::update_visual_odometry()
{
	vehicle_odometry_s odom;

	if (_vehicle_visual_odometry_sub.update(&odom)) {
		const bool fresh = take_external_heading(odom, _vision_hdg);

		// The heading is stored in either mode, but the flag is raised only for the selected
		// source: 1 for vision here, 2 for motion capture in the next method.
		if (_param_att_ext_hdg_m.get() == 1) {
			_ext_hdg_good = fresh;
		}
	}
}

void AttitudeEstimatorQ::update_motion_capture_odometry()
{
	vehicle_odometry_s odom;

	if (_vehicle_mocap_odometry_sub.update(&odom)) {
		const bool fresh = take_external_heading(odom, _mocap_hdg);

		if (_param_att_ext_hdg_m.get() == 2) {
			_ext_hdg_good = fresh;
		}
	}
}

void AttitudeEstimatorQ::update_gps_position()
{
	sensor_gps_s gps;

	if (_vehicle_gps_position_sub.update(&gps) && _param_att_mag_decl_a.get() && gps.eph < 20.f) {
		const float declination_deg = get_mag_declination_degrees(static_cast<float>(gps.latitude_deg),
					      static_cast<float>(gps.longitude_deg));
		update_mag_declination(declination_deg * kDegToRad);
	}
}

void AttitudeEstimatorQ::update_vehicle_local_position()
{
	vehicle_local_position_s lpos;

	if (!_vehicle_local_position_sub.update(&lpos)) {
		return;
	}

	if (_param_att_acc_comp.get() && hrt_elapsed_time(&lpos.timestamp) < kLocalPositionMaxAgeUs
	    && lpos.v_xy_valid && lpos.v_z_valid && lpos.eph < 5.f && _initialized) {

		const Vector3f vel(lpos.vx, lpos.vy, lpos.vz);

		// The first sample after a reset has no predecessor, so it is only remembered. After that,
		// a change of 0.1 m/s over 10000 µs gives 10 m/s², turned into body axes to match the
		// accelerometer.
		if (_vel_prev_timestamp != 0 && lpos.timestamp != _vel_prev_timestamp) {
			const float elapsed_us = static_cast<float>(static_cast<int64_t>(lpos.timestamp - _vel_prev_timestamp));
			_pos_acc = _q.rotateVectorInverse((vel - _vel_prev) * 1e6f / elapsed_us);
		}

		_vel_prev_timestamp = lpos.timestamp;
		_vel_prev = vel;

	} else {
		// Forgetting the previous velocity keeps the next valid sample from being differenced
		// across the gap.
		_pos_acc.setZero();
		_vel_prev.setZero();
		_vel_prev_timestamp = 0;
	}
}

void AttitudeEstimatorQ::update_vehicle_attitude()
{
	const hrt_abstime now = hrt_absolute_time();
	const float elapsed_s = static_cast<float>(static_cast<int64_t>(now - _imu_prev_timestamp)) / 1e6f;
	// The limits keep a long pause between runs, or a very short one, from reaching the
	// integration as it is.
	const float dt = math::constrain(elapsed_s, _dt_min, _dt_max);
	_imu_prev_timestamp = now;

	if (update(dt)) {
		vehicle_attitude_s attitude{};
		attitude.timestamp_sample = _imu_timestamp;
		_q.copyTo(attitude.q);
		attitude.timestamp = hrt_absolute_time();
		_vehicle_attitude_pub.publish(attitude);
	}
}

void AttitudeEstimatorQ::update_mag_declination(float new_declination)
{
	// Before initialisation the value is just stored, because init_attitude_q() applies it.
	// Afterwards the running estimate is turned by the difference, so a change from 0.05 to 0.07
	// rad turns it by 0.02 at once instead of leaving that to the slow correction.
	if (!_initialized || fabsf(new_declination - _mag_decl) < 0.0001f) {
		_mag_decl = new_declination;

	} else {
		_q = _q * Quatf(Eulerf(0.f, 0.f, new_declination - _mag_decl));
		_mag_decl = new_declination;
	}
}

bool AttitudeEstimatorQ::init_attitude_q()
{
	// The rows of the body-to-earth rotation are the earth axes seen in body axes.
	const Vector3f k = (-_accel).unit();
	// Removes the part of the field along k, leaving its horizontal direction. Level and at rest,
	// accel (0, 0, -9.8) gives k = (0, 0, 1); a field of (0.2, 0, 0.4) then gives i = (1, 0, 0)
	// and j = (0, 1, 0), the identity rotation.
	const Vector3f i = (_mag - k * _mag.dot(k)).unit();
	const Vector3f j = k.cross(i);

	Dcmf R;

	for (int c = 0; c < 3; c++) {
		R(0, c) = i(c);
		R(1, c) = j(c);
		R(2, c) = k(c);
	}

	_q = Quatf(R);
	_q = _q * Quatf(Eulerf(0.f, 0.f, _mag_decl));
	_q.normalize();

	// When this check fails the filter stays uninitialised, and update() tries again on the next
	// run with newer data.
	_initialized = _q.isAllFinite() && _q.norm() > 0.95f && _q.norm() < 1.05f;
	return _initialized;
}

// Returns a turn rate in body axes that pulls the estimate towards the measured heading and
// gravity. It reads _q as a unit quaternion, so update() normalises before calling it.
Vector3f AttitudeEstimatorQ::correction(float spin) const
{
	Vector3f corr;
	const int ext_hdg_mode = _param_att_ext_hdg_m.get();

	if ((ext_hdg_mode == 1 || ext_hdg_mode == 2) && _ext_hdg_good) {
		const Vector3f hdg = _q.rotateVector(ext_hdg_mode == 1 ? _vision_hdg : _mocap_hdg);
		const float err = wrap_pi(atan2f(hdg(1), hdg(0)));
		corr += _q.rotateVectorInverse(Vector3f(0.f, 0.f, -err)) * _param_att_w_ext_hdg.get();

	} else {
		const Vector3f mag_earth = _q.rotateVector(_mag);
		// With a correct estimate the field's horizontal angle equals the declination. An angle of
		// 0.15 rad against a declination of 0.05 leaves an error of 0.10, which is countered about
		// the earth's vertical axis.
		const float err = wrap_pi(atan2f(mag_earth(1), mag_earth(0)) - _mag_decl);
		float gain = 1.f;

		if (spin > kFastSpin) {
			// At 1.746 rad/s the gain is 2; from 8.73 rad/s upwards it stays at 10.
			gain = fminf(spin / kFastSpin, kFastSpinGainMax);
		}

		corr += _q.rotateVectorInverse(Vector3f(0.f, 0.f, -err)) * _w_mag * gain;
	}

	// The earth's down axis in body axes.
	const Vector3f k(2.f * (_q(1) * _q(3) - _q(0) * _q(2)),
			 2.f * (_q(2) * _q(3) + _q(0) * _q(1)),
			 _q(0) * _q(0) - _q(1) * _q(1) - _q(2) * _q(2) + _q(3) * _q(3));

	const float accel_norm_sq = _accel.norm_squared();

	if (_param_att_acc_comp.get() || (accel_norm_sq > kAccelNormSqMin && accel_norm_sq < kAccelNormSqMax)) {
		// The cross product vanishes when the two directions are aligned and grows with the sine
		// of the angle between them. With acceleration compensation on, the norm check is skipped,
		// as the vehicle's own acceleration is subtracted here.
		corr += k.cross((_accel - _pos_acc).unit()) * _param_att_w_acc.get();
	}

	return corr;
}

bool AttitudeEstimatorQ::update(float dt)
{
	if (!_initialized) {
		if (!_data_good) {
			return false;
		}

		return init_attitude_q();
	}

	const Quatf q_last = _q;
	const float spin = _gyro.norm();

	// The corrections are taken against the normalised estimate.
	_q.normalize();
	Vector3f corr = correction(spin);

	if (spin < kBiasLearningMaxSpin) {
		// This must come before the rates are added to corr below: the bias learns from the
		// correction alone, not from the rotation itself.
		_gyro_bias += corr * (_param_att_w_gyro_bias.get() * dt);

		for (int axis = 0; axis < 3; axis++) {
			_gyro_bias(axis) = math::constrain(_gyro_bias(axis), -_bias_max, _bias_max);
		}
	}

	_rates = _gyro + _gyro_bias;
	corr += _rates;

	// One integration step of the quaternion's derivative, half the product of q and the body
	// rate. The sum drifts off unit length, hence the normalisation that follows.
	_q += _q * Quatf(0.f, corr(0), corr(1), corr(2)) * (0.5f * dt);
	_q.normalize();

	if (!_q.isAllFinite()) {
		// Goes back to the estimate from before this step and drops the learned bias, which may be
		// what spoiled the result. Returning false keeps this run from publishing.
		_q = q_last;
		_rates.setZero();
		_gyro_bias.setZero();
		return false;
	}

	return true;
}

int AttitudeEstimatorQ::task_spawn(int argc, char *argv[])
{
	return start_work_item(new (std::nothrow) AttitudeEstimatorQ());
}

int AttitudeEstimatorQ::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int AttitudeEstimatorQ::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("AttitudeEstimatorQ", "estimator");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int attitude_estimator_q_main(int argc, char *argv[])
{
	return AttitudeEstimatorQ::main(argc, argv);
}
