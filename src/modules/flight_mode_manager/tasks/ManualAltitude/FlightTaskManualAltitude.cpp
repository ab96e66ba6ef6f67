/*
 * Altitude mode (see FlightTaskManualAltitude.hpp).
 */
#include "FlightTaskManualAltitude.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <algorithm>
#include <float.h>

using matrix::Vector2f;

namespace
{
constexpr float kTakeoffThrottle = 0.3f;        // raw stick, above which the pilot wants to take off
constexpr float kStickCentred = 0.001f;         // horizontal stick deflection counted as none
} // namespace

FlightTaskManualAltitude::FlightTaskManualAltitude()
{
	_sticks_data_required = true;
}

// The sticks are polled even when the base has already failed, because the call stands outside the
// && chain. Only vertical position, vertical velocity and yaw have to be finite, so the task can
// run without a horizontal position.
bool FlightTaskManualAltitude::updateInitialize()
{
	bool ret = FlightTask::updateInitialize();

	const bool sticks_available = _sticks.checkAndUpdateStickInputs();

	if (_sticks_data_required) {
		ret = ret && sticks_available;
	}

	return ret && isfinite(_position(2)) && isfinite(_velocity(2)) && isfinite(_yaw);
}

// Starts out holding the current altitude with zero vertical speed. The NAN heading and vertical
// acceleration leave those setpoints open until update() fills in what it needs.
bool FlightTaskManualAltitude::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);
	_yaw_setpoint = NAN;
	_yawspeed_setpoint = 0.f;
	_acceleration_setpoint = matrix::Vector3f(0.f, 0.f, NAN);
	_position_setpoint(2) = _position(2);
	_velocity_setpoint(2) = 0.f;
	_stick_yaw.reset(_yaw, _unaided_yaw);
	_setDefaultConstraints();
	_updateConstraintsFromEstimator();
	return ret;
}

// The order matters: the height limits have to be known before the setpoints are formed, and the
// stick speed has to exist before the altitude lock and ground slow-down can change it.
bool FlightTaskManualAltitude::update()
{
	const bool ret = FlightTask::update();
	_updateConstraintsFromEstimator();
	_scaleSticks();
	_updateSetpoints();
	_constraints.want_takeoff = _checkTakeoff();
	// A limit for horizontal control lasts one cycle; its owner sets it again.
	_max_distance_to_ground = INFINITY;
	return ret;
}

void FlightTaskManualAltitude::_updateConstraintsFromEstimator()
{
	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();
	// An unknown minimum becomes -INFINITY, which makes every "below the minimum" test false
	// without a separate check.
	_min_distance_to_ground = isfinite(lpos.hagl_min) ? lpos.hagl_min : -INFINITY;

	// A finite maximum that is already set, such as the one the acceleration task writes before
	// update(), takes precedence over hagl_max_z.
	if (!isfinite(_max_distance_to_ground) && isfinite(lpos.hagl_max_z)) {
		_max_distance_to_ground = lpos.hagl_max_z;
	}
}

// The z axis points down, hence the minus sign: a curve value of 0.5 upwards with a 3 m/s limit
// gives -1.5 m/s. The direction selects the limit, and a tighter constraint from a derived task
// wins over the parameter.
void FlightTaskManualAltitude::_scaleSticks()
{
	const float throttle = _sticks.getThrottleZeroCentered();
	const float limit = (throttle >= 0.f)
			    ? std::min(_velocity_constraint_up, _param_mpc_z_vel_max_up.get())
			    : std::min(_velocity_constraint_down, _param_mpc_z_vel_max_dn.get());
	_velocity_setpoint(2) = -_sticks.getThrottleZeroCenteredExpo(kStickExpo) * limit;
}

bool FlightTaskManualAltitude::_checkTakeoff()
{
	return _sticks.getThrottleZeroCentered() > kTakeoffThrottle;
}

// The tilt mapping uses the yaw setpoint, and the ground slow-down uses the speed constraints and
// vertical speed left by the altitude lock, so these calls cannot be swapped freely.
void FlightTaskManualAltitude::_updateSetpoints()
{
	_updateYawSetpoint();
	_updateXYSetpoint();
	_updateAltitudeLock();
	_respectGroundSlowdown();
}

void FlightTaskManualAltitude::_updateYawSetpoint()
{
	_stick_yaw.generateYawSetpoint(_yawspeed_setpoint, _yaw_setpoint, _sticks.getYawExpo(kStickExpo), _yaw,
				       _deltatime, _unaided_yaw);
}

void FlightTaskManualAltitude::_updateXYSetpoint()
{
	_acceleration_setpoint.xy() = _stick_tilt_xy.generateAccelerationSetpoints(_sticks.getPitchRollExpo(), _deltatime,
				      _yaw, _yaw_setpoint);
}

// Chooses between holding a height above ground and an altitude. A finite vertical position
// setpoint is the lock; NAN means that the vertical speed alone is in charge. Each path ends in
// _respectMaxAltitude(), which refreshes the speed constraints when a range is available.
void FlightTaskManualAltitude::_updateAltitudeLock()
{
	const float throttle = _sticks.getThrottleZeroCenteredExpo(kStickExpo);
	const bool apply_brake = fabsf(throttle) <= FLT_EPSILON;
	const float hold_max_z = _param_mpc_hold_max_z.get();
	// A hold_max_z of practically zero disables the speed check, so the lock engages as soon as
	// the throttle is centred.
	const bool stopped = hold_max_z < FLT_EPSILON || fabsf(_velocity(2)) < hold_max_z;
	const bool range_valid = isfinite(_dist_to_bottom);

	if (_param_mpc_alt_mode.get() == 2) {
		const float speed_xy = Vector2f(_velocity(0), _velocity(1)).norm();
		const float stick_xy = _sticks.getPitchRollExpo().norm();
		const bool sticks_centred = stick_xy <= kStickCentred;

		if (_terrain_hold) {
			if (sticks_centred && speed_xy <= _param_mpc_hold_max_xy.get() && range_valid) {
				_terrainFollowing(apply_brake, stopped);
				_respectMaxAltitude();
				return;
			}

			// Back to holding the altitude where the vehicle is now.
			_terrain_hold = false;

			if (isfinite(_dist_to_ground_lock) && range_valid) {
				// Turns the held height into an altitude so that the target does not jump. At z
				// -10 with 5.2 m measured and 5 m locked, the setpoint is -9.8, which is 0.2 m
				// lower.
				_position_setpoint(2) = _position(2) + (_dist_to_bottom - _dist_to_ground_lock);

			} else {
				_position_setpoint(2) = _position(2);
				_dist_to_ground_lock = NAN;
			}

		} else if (sticks_centred && speed_xy < 0.5f * _param_mpc_hold_max_xy.get() && stopped && range_valid) {
			_terrain_hold = true;

			if (isfinite(_position_setpoint(2))) {
				// Takes over the altitude lock as a height: at z -10, setpoint -10.3 and 5 m
				// measured, the lock is 5.3 m, so the target stays at -10.3.
				_dist_to_ground_lock = _position(2) - _position_setpoint(2) + _dist_to_bottom;
			}

			_terrainFollowing(apply_brake, stopped);
			_respectMaxAltitude();
			return;
		}

	} else if ((_param_mpc_alt_mode.get() == 1 || _terrain_hold) && range_valid) {
		_terrainFollowing(apply_brake, stopped);
		_respectMaxAltitude();
		return;
	}

	// Hold the altitude above the local origin.
	if (apply_brake && stopped && !isfinite(_position_setpoint(2))) {
		_position_setpoint(2) = _position(2);

		// Stopping below the minimum height goes through the terrain logic, which raises a fresh
		// lock to that minimum.
		if (range_valid && _dist_to_bottom < _min_distance_to_ground) {
			_terrainFollowing(apply_brake, stopped);

		} else {
			_dist_to_ground_lock = NAN;
		}

	} else if (apply_brake && !isfinite(_position_setpoint(2))) {
		// Still moving: wait with the lock until the vehicle has slowed down.

	} else if (apply_brake) {
		const uint8_t z_reset_counter = _sub_vehicle_local_position.get().z_reset_counter;

		// A changed counter means that the estimated altitude has jumped. Keeping the old lock
		// would command a real climb or descent, so it moves to the current altitude.
		if (z_reset_counter != _reset_counter) {
			_reset_counter = z_reset_counter;
			_position_setpoint(2) = _position(2);
		}

	} else {
		// Releasing the lock lets the stick speed act and makes the next centring capture a new
		// altitude.
		_position_setpoint(2) = NAN;
	}

	_respectMaxAltitude();
}

// An existing height lock survives movement while the throttle is centred, but a new one is taken
// only once stopped. Stick input, or braking without a lock, clears both the lock and the position
// setpoint.
void FlightTaskManualAltitude::_terrainFollowing(bool apply_brake, bool stopped)
{
	if (apply_brake && stopped) {
		if (isfinite(_dist_to_ground_lock)) {
			_position_setpoint(2) = _position(2) + (_dist_to_bottom - _dist_to_ground_lock);

		} else {
			_position_setpoint(2) = _position(2);
			_respectMinAltitude();
			// Derived from the setpoint after the minimum was applied. At z -5 with 0.7 m measured
			// and a 1 m minimum, the setpoint is -5.3 and the lock 1 m.
			_dist_to_ground_lock = _position(2) - _position_setpoint(2) + _dist_to_bottom;
		}

	} else if (apply_brake && isfinite(_dist_to_ground_lock)) {
		_position_setpoint(2) = _position(2) + (_dist_to_bottom - _dist_to_ground_lock);

	} else {
		_position_setpoint(2) = NAN;
		_dist_to_ground_lock = NAN;
	}
}

void FlightTaskManualAltitude::_respectMinAltitude()
{
	if (isfinite(_dist_to_bottom) && _dist_to_bottom < _min_distance_to_ground) {
		// Climb by the shortfall.
		_position_setpoint(2) = _position(2) + (_dist_to_bottom - _min_distance_to_ground);
	}
}

void FlightTaskManualAltitude::_respectMaxAltitude()
{
	if (!isfinite(_dist_to_bottom)) {
		return;
	}

	const float max_up = _param_mpc_z_vel_max_up.get();
	const float max_down = _param_mpc_z_vel_max_dn.get();
	// Despite its name this is a speed, the remaining height times the position gain. With a gain
	// of 1, 1 m below the maximum allows a 1 m/s climb; 2 m above it gives -2.
	const float distance_to_max = (_max_distance_to_ground - _dist_to_bottom) * _param_mpc_z_p.get();

	_constraints.speed_up = isfinite(_max_distance_to_ground)
				? math::constrain(distance_to_max, -max_down, max_up) : max_up;

	const bool climbing = !(_sticks.getThrottleZeroCenteredExpo(kStickExpo) < FLT_EPSILON);

	// Replaces an upward stick command above the maximum with a descent proportional to the
	// excess, capped at max_down. Positive is down here.
	if (_dist_to_bottom > _max_distance_to_ground && climbing) {
		_velocity_setpoint(2) = (distance_to_max >= 0.f) ? 0.f : std::min(max_down, -distance_to_max);
	}

	_constraints.speed_down = max_down;
}

// Both limits blend linearly from the landing or takeoff speed at alt2 to the normal constraint at
// alt1. With alt2 5 m, alt1 10 m, landing speed 0.7 and speed_down 1.5, a height of 7.5 m allows
// 1.1 m/s down.
void FlightTaskManualAltitude::_respectGroundSlowdown()
{
	if (!isfinite(_dist_to_ground)) {
		return;
	}

	const float alt1 = _param_mpc_land_alt1.get();
	const float alt2 = _param_mpc_land_alt2.get();
	const float limit_down = math::interpolate(_dist_to_ground, alt2, alt1, _param_mpc_land_speed.get(),
				 _constraints.speed_down);
	const float limit_up = math::interpolate(_dist_to_ground, alt2, alt1, _param_mpc_tko_speed.get(),
			       _constraints.speed_up);
	_velocity_setpoint(2) = math::constrain(_velocity_setpoint(2), -limit_up, limit_down);
}

// The locked height refers to the ground distance before the reset, so it is dropped and not
// shifted; terrain following captures a new one.
void FlightTaskManualAltitude::_ekfResetHandlerHagl(float delta_hagl)
{
	(void)delta_hagl;
	_dist_to_ground_lock = NAN;
}

// Shifts the heading setpoint with the estimate so that the vehicle does not turn. Wrapping keeps
// it in range: 3.0 + 0.3 becomes about -2.98 rad. A NAN setpoint stays unset.
void FlightTaskManualAltitude::_ekfResetHandlerHeading(float delta_psi)
{
	if (isfinite(_yaw_setpoint)) {
		_yaw_setpoint = matrix::wrap_pi(_yaw_setpoint + delta_psi);
	}

	_stick_yaw.ekfResetHandler(delta_psi);
}
