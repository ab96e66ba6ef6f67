/*
 * The landing target estimator (see LandingTargetEstimator.hpp).
 */
#define MODULE_NAME "landing_target_estimator"

#include "LandingTargetEstimator.hpp"

#include <vyr_common/log.h>

#include <math.h>

namespace landing_target_estimator
{

LandingTargetEstimator::LandingTargetEstimator()
{
	_paramHandle.acc_unc = param_find("LTEST_ACC_UNC");
	_paramHandle.meas_unc = param_find("LTEST_MEAS_UNC");
	_paramHandle.pos_unc_init = param_find("LTEST_POS_UNC_IN");
	_paramHandle.vel_unc_init = param_find("LTEST_VEL_UNC_IN");
	_paramHandle.mode = param_find("LTEST_MODE");
	_paramHandle.scale_x = param_find("LTEST_SCALE_X");
	_paramHandle.scale_y = param_find("LTEST_SCALE_Y");
	_paramHandle.sensor_yaw = param_find("LTEST_SENS_ROT");
	_paramHandle.offset_x = param_find("LTEST_SENS_POS_X");
	_paramHandle.offset_y = param_find("LTEST_SENS_POS_Y");
	_paramHandle.offset_z = param_find("LTEST_SENS_POS_Z");

	_update_params();
}

// Runs from the constructor and again from update() after a parameter change. A running filter is
// not restarted: new initial variances wait for the next init(), while the noise values, scales
// and offsets apply from the same cycle on.
void LandingTargetEstimator::_update_params()
{
	param_get(_paramHandle.acc_unc, &_params.acc_unc);
	param_get(_paramHandle.meas_unc, &_params.meas_unc);
	param_get(_paramHandle.pos_unc_init, &_params.pos_unc_init);
	param_get(_paramHandle.vel_unc_init, &_params.vel_unc_init);

	int32_t mode = 0;
	param_get(_paramHandle.mode, &mode);
	// The number is not range-checked. The mode is used just for is_static, which compares with
	// Stationary, so a value other than 1 reads as a moving target.
	_params.mode = static_cast<TargetMode>(mode);

	param_get(_paramHandle.scale_x, &_params.scale_x);
	param_get(_paramHandle.scale_y, &_params.scale_y);

	int32_t sensor_yaw = 0;
	param_get(_paramHandle.sensor_yaw, &sensor_yaw);

	// An out-of-range rotation would index past the rotation table: take the sensor as unrotated.
	if (sensor_yaw < 0 || sensor_yaw >= ROTATION_MAX) {
		sensor_yaw = ROTATION_NONE;
	}

	_params.sensor_yaw = static_cast<enum Rotation>(sensor_yaw);
	_S_att = get_rot_matrix(_params.sensor_yaw);

	param_get(_paramHandle.offset_x, &_params.offset_x);
	param_get(_paramHandle.offset_y, &_params.offset_y);
	param_get(_paramHandle.offset_z, &_params.offset_z);
}

void LandingTargetEstimator::update()
{
	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		_update_params();
	}

	// Intake comes before the prediction, which uses this cycle's attitude and acceleration, and
	// before the correction, which uses this cycle's sighting.
	_update_topics();

	const hrt_abstime now = hrt_absolute_time();

	if (_estimator_initialized) {
		// _last_update moves on initialisation and on accepted sightings, so a stream of rejected
		// ones does not hold off the timeout. If a placed sighting arrived in this same cycle, the
		// code below starts the filter again at once.
		if (now - _last_update > landing_target_estimator_TIMEOUT_US) {
			VYR_INFO("Lost sight of Marker");
			_estimator_initialized = false;

		} else {
			// Microseconds to seconds since the last prediction: 20000 us gives 0.02 s.
			const float dt = static_cast<float>(now - _last_predict) * 1e-6f;

			// Without a fresh attitude and acceleration the target is taken as not accelerating
			// relative to the vehicle.
			matrix::Vector3f a;

			if (_vehicleAttitude_valid && _vehicle_acceleration_valid) {
				// The rotation brings the acceleration into the north and east axes in which the
				// two filters run.
				a = _R_att * matrix::Vector3f(_vehicle_acceleration.xyz);
			}

			// The relative position moves against the vehicle's own acceleration.
			_kalman_filter_x.predict(dt, -a(0), _params.acc_unc);
			_kalman_filter_y.predict(dt, -a(1), _params.acc_unc);

			_last_predict = now;
		}
	}

	if (!_new_sensorReport) {
		return;
	}

	// Cleared before the branches below, so that a sighting is used once, whether it starts the
	// filter, corrects it or is rejected.
	_new_sensorReport = false;

	if (!_estimator_initialized) {
		matrix::Vector2f vel_init;

		if (_vehicleLocalPosition_valid && _vehicleLocalPosition.v_xy_valid) {
			// A target at rest seems to move against the vehicle: flying north at 1 m/s starts the
			// x filter at -1 m/s. Without a valid velocity the start is zero.
			vel_init = matrix::Vector2f(-_vehicleLocalPosition.vx, -_vehicleLocalPosition.vy);
		}

		VYR_INFO("Init %.2f %.2f", static_cast<double>(vel_init(0)), static_cast<double>(vel_init(1)));

		_kalman_filter_x.init(_target_position_report.rel_pos_x, vel_init(0), _params.pos_unc_init, _params.vel_unc_init);
		_kalman_filter_y.init(_target_position_report.rel_pos_y, vel_init(1), _params.pos_unc_init, _params.vel_unc_init);

		_estimator_initialized = true;
		// Both clocks start here, so the next prediction covers just the time since this sighting.
		// Nothing is published until a later sighting has been fused.
		_last_update = now;
		_last_predict = now;
		return;
	}

	// The angular noise grows with the distance to the target.
	const float measurement_uncertainty = _params.meas_unc * _dist_z * _dist_z;
	// Both axes are run before either result is looked at, so a rejection on x does not keep y
	// from being corrected. A pose needs both to be accepted. With meas_unc 0.005 at 5 m the
	// variance passed is 0.005 * 25 = 0.125.
	const bool update_x = _kalman_filter_x.update(_target_position_report.rel_pos_x, measurement_uncertainty);
	const bool update_y = _kalman_filter_y.update(_target_position_report.rel_pos_y, measurement_uncertainty);

	if (!update_x || !update_y) {
		// The flag limits the log to one line for a run of rejections; the next sighting accepted
		// on both axes re-arms it.
		if (!_faulty) {
			_faulty = true;
			VYR_INFO("Landing target measurement rejected:%s%s", update_x ? "" : " x", update_y ? "" : " y");
		}

	} else {
		_faulty = false;

		matrix::Vector2f state_x;
		matrix::Vector2f state_y;
		matrix::Vector2f cov_x;
		matrix::Vector2f cov_y;
		_kalman_filter_x.getState(state_x);
		_kalman_filter_y.getState(state_y);
		_kalman_filter_x.getCovariance(cov_x);
		_kalman_filter_y.getCovariance(cov_y);

		// The pose carries the time of the sighting, not the time of this cycle.
		_target_pose.timestamp = _target_position_report.timestamp;
		_target_pose.x_rel = state_x(0);
		_target_pose.y_rel = state_y(0);
		// Height is not filtered: it is the distance the sighting was placed with.
		_target_pose.z_rel = _target_position_report.rel_pos_z;
		_target_pose.vx_rel = state_x(1);
		_target_pose.vy_rel = state_y(1);
		_target_pose.cov_x_rel = cov_x(0);
		_target_pose.cov_y_rel = cov_y(0);
		_target_pose.cov_vx_rel = cov_x(1);
		_target_pose.cov_vy_rel = cov_y(1);
		_target_pose.is_static = (_params.mode == TargetMode::Stationary);
		_target_pose.rel_pos_valid = true;
		_target_pose.rel_vel_valid = true;

		if (_vehicleLocalPosition_valid && _vehicleLocalPosition.xy_valid) {
			// The local position has z pointing down, so a vehicle 5 m up has z = -5 and a target
			// 5 m below it comes out at z_abs = 0.
			_target_pose.x_abs = _target_pose.x_rel + _vehicleLocalPosition.x;
			_target_pose.y_abs = _target_pose.y_rel + _vehicleLocalPosition.y;
			_target_pose.z_abs = _target_pose.z_rel + _vehicleLocalPosition.z;
			_target_pose.abs_pos_valid = true;

		} else {
			_target_pose.abs_pos_valid = false;
		}

		_targetPosePub.publish(_target_pose);

		_last_update = now;
		_last_predict = now;
	}

	float innov_x;
	float innov_cov_x;
	float innov_y;
	float innov_cov_y;
	// Read after the correction, so these belong to the current sighting even where the gate
	// refused it.
	_kalman_filter_x.getInnovations(innov_x, innov_cov_x);
	_kalman_filter_y.getInnovations(innov_y, innov_cov_y);

	_target_innovations.timestamp = _target_position_report.timestamp;
	_target_innovations.innov_x = innov_x;
	_target_innovations.innov_cov_x = innov_cov_x;
	_target_innovations.innov_y = innov_y;
	_target_innovations.innov_cov_y = innov_cov_y;
	_targetInnovationsPub.publish(_target_innovations);
}

void LandingTargetEstimator::_update_topics()
{
	// The flags tell whether this cycle brought a new message. The structs keep their older
	// content, which is not used for placing a sighting once its flag is false.
	_vehicleLocalPosition_valid = _vehicleLocalPositionSub.update(&_vehicleLocalPosition);
	_vehicleAttitude_valid = _attitudeSub.update(&_vehicleAttitude);
	_vehicle_acceleration_valid = _vehicle_acceleration_sub.update(&_vehicle_acceleration);

	if (_vehicleAttitude_valid) {
		_R_att = matrix::Dcmf(matrix::Quatf(_vehicleAttitude.q));
	}

	if (!_irlockReportSub.update(&_irlockReport)) {
		return;
	}

	_new_irlockReport = true;

	if (!_vehicleAttitude_valid || !_vehicleLocalPosition_valid || !_vehicleLocalPosition.dist_bottom_valid
	    || !isfinite(_irlockReport.pos_x) || !isfinite(_irlockReport.pos_y)) {
		// Without a fresh attitude and height the sighting cannot be placed.
		return;
	}

	// The report holds tangents, so the ray is given unit length along the sensor's own axis and
	// its scaled tangents across it.
	matrix::Vector3f sensor_ray(_params.scale_x * _irlockReport.pos_x, _params.scale_y * _irlockReport.pos_y, 1.f);
	// The order matters: the mounting rotation takes the ray from sensor to vehicle axes, then the
	// attitude takes it to north, east and down.
	sensor_ray = _S_att * sensor_ray;
	sensor_ray = _R_att * sensor_ray;

	// A ray along the horizon never meets the ground.
	if (fabsf(sensor_ray(2)) < 1e-6f) {
		return;
	}

	// Kept as a member because update() also scales the measurement noise with it.
	_dist_z = _vehicleLocalPosition.dist_bottom - _params.offset_z;

	_target_position_report.timestamp = _irlockReport.timestamp;
	// Dividing by the down component gives the slope of the ray, and the height turns it into
	// metres. Level, with tangent 0.1, height 5 and offset_z 1: 0.1 * 4 = 0.4 m, to which offset_x
	// is added.
	_target_position_report.rel_pos_x = sensor_ray(0) / sensor_ray(2) * _dist_z + _params.offset_x;
	_target_position_report.rel_pos_y = sensor_ray(1) / sensor_ray(2) * _dist_z + _params.offset_y;
	_target_position_report.rel_pos_z = _dist_z;

	_new_sensorReport = true;
}

} // namespace landing_target_estimator
