/*
 * Fixed-wing land detection (see FixedwingLandDetector.h).
 */
#include "FixedwingLandDetector.h"

#include <drivers/drv_hrt.h>
#include <lib/mathlib/math/Functions.hpp>

#include <math.h>

using matrix::Vector2f;

namespace land_detector
{

namespace
{
constexpr hrt_abstime kLaunchStatusTimeoutUs = 500000;
constexpr hrt_abstime kEstimateTimeoutUs = 1000000;
constexpr hrt_abstime kAirspeedTimeoutUs = 1000000;
constexpr float kAirspeedlessSpeedFactor = 0.7f;

// Fresh when younger than the timeout, or stamped in the future.
bool fresh(hrt_abstime now, hrt_abstime timestamp, hrt_abstime timeout)
{
	return (timestamp > now) || (now - timestamp < timeout);
}
} // namespace

FixedwingLandDetector::FixedwingLandDetector()
{
	// Set once: a changed LNDFW_TRIG_TIME applies from the next start.
	_landed_hysteresis.set_hysteresis_time_from(true, FLYING_TRIGGER_TIME_US);
	_landed_hysteresis.set_hysteresis_time_from(false, static_cast<hrt_abstime>(_param_lndfw_trig_time.get() * 1e6f));
}

bool FixedwingLandDetector::_get_landed_state()
{
	if (!_armed) {
		return true;
	}

	const hrt_abstime now = hrt_absolute_time();

	// A vehicle waiting for its launch stays landed.
	launch_detection_status_s launch_detection_status{};

	if (_landed_hysteresis.get_state() && _launch_detection_status_sub.copy(&launch_detection_status)
	    && fresh(now, launch_detection_status.timestamp, kLaunchStatusTimeoutUs)
	    && launch_detection_status.launch_detection_state == launch_detection_status_s::STATE_WAITING_FOR_LAUNCH) {
		return true;
	}

	// Without an estimate the vehicle is assumed landed.
	if (!fresh(now, _vehicle_local_position.timestamp, kEstimateTimeoutUs)) {
		return true;
	}

	if (_vehicle_local_position.v_xy_valid) {
		const float val = 0.97f * _velocity_xy_filtered + 0.03f * Vector2f(_vehicle_local_position.vx,
				  _vehicle_local_position.vy).norm();

		if (isfinite(val)) {
			_velocity_xy_filtered = val;
		}

	} else {
		_velocity_xy_filtered = 0.f;
	}

	const float val_z = 0.99f * _velocity_z_filtered + 0.01f * fabsf(_vehicle_local_position.vz);

	if (isfinite(val_z)) {
		_velocity_z_filtered = val_z;
	}

	airspeed_validated_s airspeed_validated{};
	_airspeed_validated_sub.copy(&airspeed_validated);

	const bool airspeed_usable = (airspeed_validated.airspeed_source >= airspeed_validated_s::SOURCE_SENSOR_1)
				     && (airspeed_validated.airspeed_source <= airspeed_validated_s::SOURCE_SENSOR_3)
				     && isfinite(airspeed_validated.true_airspeed_m_s)
				     && fresh(now, airspeed_validated.timestamp, kAirspeedTimeoutUs + 1);

	if (airspeed_usable) {
		_airspeed_filtered = 0.95f * _airspeed_filtered + 0.05f * airspeed_validated.true_airspeed_m_s;

	} else {
		_airspeed_filtered = 0.f;
	}

	// The weights sum to 0.98: a constant input settles at 0.9 of its value.
	const float acc_hor = Vector2f(_acceleration(0), _acceleration(1)).norm();
	_xy_accel_filtered = _xy_accel_filtered * 0.8f + acc_hor * 0.18f;

	const float val_rot = 0.95f * _velocity_rot_filtered + 0.05f * _angular_velocity.norm();

	if (isfinite(val_rot)) {
		_velocity_rot_filtered = val_rot;
	}

	// Without airspeed, ground speed must be lower; without any speed, the body must be still.
	const float vel_xy_max_threshold = airspeed_usable ? _param_lndfw_vel_xy_max.get() :
					   kAirspeedlessSpeedFactor * _param_lndfw_vel_xy_max.get();
	const float max_rotation_threshold = (!_vehicle_local_position.v_xy_valid && !airspeed_usable) ?
					     math::radians(_param_lndfw_rot_max.get()) : INFINITY;

	return (_airspeed_filtered < _param_lndfw_airspd.get())
	       && (_velocity_xy_filtered < vel_xy_max_threshold)
	       && (_velocity_z_filtered < _param_lndfw_vel_z_max.get())
	       && (_xy_accel_filtered < _param_lndfw_xyaccel_max.get())
	       && (_velocity_rot_filtered < max_rotation_threshold);
}

} // namespace land_detector
