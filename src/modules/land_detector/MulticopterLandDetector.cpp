/*
 * Multicopter land detection (see MulticopterLandDetector.h).
 */
#define MODULE_NAME "land_detector"

#include "MulticopterLandDetector.h"

#include <drivers/drv_hrt.h>
#include <lib/mathlib/math/Functions.hpp>

#include <math.h>

using matrix::Vector2f;

namespace land_detector
{

namespace
{
constexpr hrt_abstime kEstimateTimeoutUs = 1000000;
constexpr hrt_abstime kHoverThrustEstimateTimeoutUs = 1000000;
constexpr hrt_abstime kMinimumThrustHoldUs = 8000000;
constexpr float kFreefallAcceleration = 2.f;  // m/s^2
constexpr float kLandedMovementFactor = 2.5f; // limits while landed: harder to leave
constexpr float kDescentFactor = 1.1f;
constexpr float kLandSpeedMargin = 1.2f;
} // namespace

MulticopterLandDetector::MulticopterLandDetector()
{
	// These parameters are looked up by name once; _update_params then reads their values through
	// the handles at each parameter update.
	_paramHandle.minThrottle = param_find("MPC_THR_MIN");
	_paramHandle.hoverThrottle = param_find("MPC_THR_HOVER");
	_paramHandle.minManThrottle = param_find("MPC_MANTHR_MIN");
	_paramHandle.useHoverThrustEstimate = param_find("MPC_USE_HTE");
	_paramHandle.landSpeed = param_find("MPC_LAND_SPEED");
	_paramHandle.crawlSpeed = param_find("MPC_LAND_CRWL");

	// The free-fall delay holds whatever the factor.
	_freefall_hysteresis.set_hysteresis_time_from(false, FREEFALL_TRIGGER_TIME_US);
	// Minimum thrust must hold for 8 s before this turns true. It stands in for ground contact
	// when there is no vertical estimate.
	_minimum_thrust_8s_hysteresis.set_hysteresis_time_from(false, kMinimumThrustHoldUs);
}

void MulticopterLandDetector::_update_topics()
{
	vehicle_thrust_setpoint_s vehicle_thrust_setpoint;

	if (_vehicle_thrust_setpoint_sub.update(&vehicle_thrust_setpoint)) {
		// The body z axis points down, so upward thrust is negative: a setpoint of -0.5 becomes a
		// throttle of 0.5.
		_vehicle_thrust_setpoint_throttle = -vehicle_thrust_setpoint.xyz[2];
	}

	vehicle_control_mode_s vehicle_control_mode;

	if (_vehicle_control_mode_sub.update(&vehicle_control_mode)) {
		_flag_control_climb_rate_enabled = vehicle_control_mode.flag_control_climb_rate_enabled;
	}

	if (_params.useHoverThrustEstimate) {
		hover_thrust_estimate_s hte;

		// An invalid estimate changes neither the hover throttle nor the stamp, so the last good
		// value stays in use while its age grows.
		if (_hover_thrust_estimate_sub.update(&hte) && hte.valid) {
			_params.hoverThrottle = hte.hover_thrust;
			_hover_thrust_estimate_last_valid = hte.timestamp;
		}
	}

	takeoff_status_s takeoff_status;

	if (_takeoff_status_sub.update(&takeoff_status)) {
		_takeoff_state = takeoff_status.takeoff_state;
	}
}

void MulticopterLandDetector::_update_params()
{
	param_get(_paramHandle.minThrottle, &_params.minThrottle);
	param_get(_paramHandle.minManThrottle, &_params.minManThrottle);
	param_get(_paramHandle.landSpeed, &_params.landSpeed);
	param_get(_paramHandle.crawlSpeed, &_params.crawlSpeed);

	// 1.1 times the threshold must stay below both landing speeds, so that a landing descent
	// counts as a descent in the ground-contact test.
	const float lndmc_upper_threshold = fminf(_params.crawlSpeed, _params.landSpeed) / kLandSpeedMargin;

	// Example: a crawl speed of 0.3 and a land speed of 0.7 allow at most 0.3 / 1.2 = 0.25 m/s.
	// The descent test then asks for 1.1 * 0.25 = 0.275 m/s, which a crawl at 0.3 still meets.
	if (_param_lndmc_z_vel_max.get() > lndmc_upper_threshold) {
		VYR_ERR("LNDMC_Z_VEL_MAX > MPC_LAND_CRWL or MPC_LAND_SPEED, updating %.3f -> %.3f",
			static_cast<double>(_param_lndmc_z_vel_max.get()), static_cast<double>(lndmc_upper_threshold));
		_param_lndmc_z_vel_max.commit_no_notification(lndmc_upper_threshold);
	}

	int32_t use_hover_thrust_estimate = 0;
	param_get(_paramHandle.useHoverThrustEstimate, &use_hover_thrust_estimate);
	_params.useHoverThrustEstimate = (use_hover_thrust_estimate == 1);

	// With the estimate on, later values come from it.
	if (!_params.useHoverThrustEstimate || !_hover_thrust_initialized) {
		// The first load seeds the hover throttle even with the estimate on, so the thresholds
		// have a value until a valid estimate arrives.
		param_get(_paramHandle.hoverThrottle, &_params.hoverThrottle);
		_hover_thrust_initialized = true;
	}
}

bool MulticopterLandDetector::_get_freefall_state()
{
	// An accelerometer reads about 9.8 m/s^2 at rest and near zero in free fall, so a small norm
	// in any direction means falling.
	return _acceleration.norm() < kFreefallAcceleration;
}

// First of the three landing stages. Besides its result it refreshes the movement, descent and
// throttle flags, which the ground-effect test and the published message use later in the same
// cycle.
bool MulticopterLandDetector::_get_ground_contact_state()
{
	const hrt_abstime time_now_us = hrt_absolute_time();
	const bool lpos_available = (time_now_us - _vehicle_local_position.timestamp) < kEstimateTimeoutUs
				    && (time_now_us >= _vehicle_local_position.timestamp);

	if (lpos_available) {
		// The landed state read here is that of the previous cycle. With a limit of 0.25 m/s, a
		// landed vehicle must exceed 0.625 m/s to count as moving. If neither the velocity nor the
		// height is valid, the test below reports vertical movement.
		const float max_climb_rate = _landed_hysteresis.get_state() ? _param_lndmc_z_vel_max.get() * kLandedMovementFactor :
					     _param_lndmc_z_vel_max.get();

		// Both the velocity and the vertical channel's own derivative must be moving to count.
		_vertical_movement = !((_vehicle_local_position.v_z_valid && fabsf(_vehicle_local_position.vz) < max_climb_rate)
				       || (_vehicle_local_position.z_valid && fabsf(_vehicle_local_position.z_deriv) < max_climb_rate));

		const float xy_vel_max = _param_lndmc_xy_vel_max.get();
		// Unlike the vertical test, an invalid horizontal velocity counts as no movement, so its
		// absence alone does not prevent a landing from being detected.
		_horizontal_movement = _vehicle_local_position.v_xy_valid
				       && (Vector2f(_vehicle_local_position.vx, _vehicle_local_position.vy).norm_squared() > xy_vel_max * xy_vel_max);

		// A height limit of zero or less turns this part of the ground-effect test off.
		_below_gnd_effect_hgt = _vehicle_local_position.dist_bottom_valid && (_param_lndmc_alt_gnd.get() > 0.f)
					&& (_vehicle_local_position.dist_bottom < _param_lndmc_alt_gnd.get());

	} else {
		// No estimate: assume movement.
		_horizontal_movement = false;
		// This flag alone is enough to deny ground contact while armed.
		_vertical_movement = true;
		_below_gnd_effect_hgt = false;
	}

	const bool hover_thrust_estimate_fresh = (time_now_us - _hover_thrust_estimate_last_valid) < kHoverThrustEstimateTimeoutUs;

	// During a descent a stale estimate keeps the last validity.
	if (!_in_descend || hover_thrust_estimate_fresh) {
		// _in_descend still holds the previous cycle's value here, as it is worked out further
		// down. Holding the validity keeps the throttle limit below from jumping in the middle of
		// a landing.
		_hover_thrust_estimate_valid = hover_thrust_estimate_fresh;
	}

	// Example: with a minimum of 0.1 and a hover throttle of 0.5, the limit is 0.34 with a valid
	// hover estimate and 0.22 without, where the hover throttle is less certain.
	const float sys_min_throttle = _params.minThrottle + (_params.hoverThrottle - _params.minThrottle) *
				       (_hover_thrust_estimate_valid ? 0.6f : 0.3f);
	_has_low_throttle = (_vehicle_thrust_setpoint_throttle <= sys_min_throttle);

	bool ground_contact = _has_low_throttle;

	// In climb-rate modes low thrust means ground contact only with a commanded descent, unless
	// already (maybe) landed.
	if (_flag_control_climb_rate_enabled) {
		trajectory_setpoint_s trajectory_setpoint;

		if (_trajectory_setpoint_sub.update(&trajectory_setpoint)) {
			// Velocity z is positive downwards. A setpoint that is not finite commands no speed
			// and so is no descent; without a new message the last answer stands.
			_in_descend = isfinite(trajectory_setpoint.velocity[2])
				      && (trajectory_setpoint.velocity[2] >= kDescentFactor * _param_lndmc_z_vel_max.get());
		}

		const bool check_for_descent = !_maybe_landed_hysteresis.get_state() && !_landed_hysteresis.get_state();

		if (check_for_descent) {
			ground_contact &= _in_descend;
		}

	} else {
		// Cleared so that a descent from an earlier climb-rate mode cannot keep ground effect
		// reported or the hover estimate's validity held.
		_in_descend = false;
	}

	_close_to_ground_or_skipped_check = _is_close_to_ground();

	// Returns only after the flags are refreshed, so they stay current for the message while
	// disarmed.
	if (!_armed) {
		return true;
	}

	return _close_to_ground_or_skipped_check && ground_contact && !_horizontal_movement && !_vertical_movement;
}

bool MulticopterLandDetector::_get_maybe_landed_state()
{
	const hrt_abstime time_now_us = hrt_absolute_time();

	float minimum_thrust_threshold = 0.f;

	if (_flag_control_climb_rate_enabled) {
		// A tenth of the way from minimum to hover throttle, stricter than the ground-contact
		// limit: 0.1 and 0.5 give 0.14.
		minimum_thrust_threshold = _params.minThrottle + (_params.hoverThrottle - _params.minThrottle) * 0.1f;

	} else {
		minimum_thrust_threshold = _params.minManThrottle + 0.01f;
	}

	const bool minimum_thrust_now = _vehicle_thrust_setpoint_throttle <= minimum_thrust_threshold;
	// Updated whether or not its result is used below, so the 8 s are already running if the
	// vertical estimate drops out.
	_minimum_thrust_8s_hysteresis.set_state_and_update(minimum_thrust_now, time_now_us);

	// Yaw is left out: a landed vehicle may still turn.
	const float max_rotation_threshold = math::radians(_param_lndmc_rot_max.get()) *
					     (_landed_hysteresis.get_state() ? kLandedMovementFactor : 1.f);
	// A landed vehicle gets 2.5 times the limit, so a limit of 20 deg/s becomes 50 and a small
	// rocking does not end the landed state.
	_rotational_movement = Vector2f(_angular_velocity(0), _angular_velocity(1)).norm() > max_rotation_threshold;

	const bool vertical_estimate = (time_now_us - _vehicle_local_position.timestamp) < kEstimateTimeoutUs
				       && (time_now_us >= _vehicle_local_position.timestamp) && _vehicle_local_position.v_z_valid;

	if (!_armed) {
		return true;
	}

	if (minimum_thrust_now && !_freefall_hysteresis.get_state() && !_rotational_movement) {
		// Without a vertical estimate, held minimum thrust has to do.
		return vertical_estimate ? _ground_contact_hysteresis.get_state() : _minimum_thrust_8s_hysteresis.get_state();
	}

	return false;
}

bool MulticopterLandDetector::_get_landed_state()
{
	if (!_armed) {
		return true;
	}

	// The hysteresis is read, not the raw state, so this stage's delay starts only after the
	// previous one has run out.
	return _maybe_landed_hysteresis.get_state();
}

bool MulticopterLandDetector::_get_ground_effect_state()
{
	// Ground effect is reported in a commanded descent without sideways motion, in flight below
	// the height limit, or while thrust ramps up for takeoff.
	return (_in_descend && !_horizontal_movement)
	       || (_below_gnd_effect_hgt && _takeoff_state == takeoff_status_s::TAKEOFF_STATE_FLIGHT)
	       || _takeoff_state == takeoff_status_s::TAKEOFF_STATE_RAMPUP;
}

bool MulticopterLandDetector::_is_close_to_ground()
{
	// Without a usable distance the check passes rather than blocking every landing. If a range
	// sensor was seen before, the base's factor of 3 makes up for it with longer delays.
	if (!_dist_bottom_is_observable || !_vehicle_local_position.dist_bottom_valid) {
		return true;
	}

	return _vehicle_local_position.dist_bottom < DIST_FROM_GROUND_THRESHOLD;
}

void MulticopterLandDetector::_set_hysteresis_factor(const int factor)
{
	// Example: a trigger time of 1 s gives 333333 µs per stage with factor 1, and 1 s per stage, 3
	// s in all, with factor 3. Run calls this each cycle, so a changed LNDMC_TRIG_TIME takes
	// effect without a restart.
	const hrt_abstime stage_time_us = static_cast<hrt_abstime>(_param_lndmc_trig_time.get() * 1e6f / 3.f * factor);
	_ground_contact_hysteresis.set_hysteresis_time_from(false, stage_time_us);
	_landed_hysteresis.set_hysteresis_time_from(false, stage_time_us);
	_maybe_landed_hysteresis.set_hysteresis_time_from(false, stage_time_us);
	_freefall_hysteresis.set_hysteresis_time_from(false, FREEFALL_TRIGGER_TIME_US);
}

} // namespace land_detector
