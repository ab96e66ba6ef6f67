/*
 * Stick to horizontal acceleration with virtual drag (see StickAccelerationXY.hpp).
 */
#include "StickAccelerationXY.hpp"

#include <lib/geo/geo.h>
#include <lib/mathlib/math/Functions.hpp>
#include <lib/stick_input/Sticks.hpp>

#include <algorithm>
#include <float.h>
#include <math.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
// Integrates a stick acceleration, less a drag, into a velocity setpoint that settles at the
// allowed speed. generateSetpoints() runs the chain once per cycle: speed limit, stick scaling and
// rotation, collision prevention, drag, jerk and tilt limits, integration, position lock. The
// position, velocity and acceleration setpoints persist between cycles, so the reset methods set
// where the next cycle continues, and getSetpoints() returns the result of the last one.
constexpr float kBrakeBoostTimeConstant = 0.8f; // s
constexpr float kMinBrakeBoost = 2.f;
} // namespace

StickAccelerationXY::StickAccelerationXY(ModuleParams *parent) : ModuleParams(parent)
{
	_brake_boost_filter.reset(1.f);
	_velocity_slew_rate_xy.setSlewRate(_param_mpc_acc_hor.get());
	_velocity_slew_rate_xy.setForcedValue(_param_mpc_vel_manual.get());
	_position_setpoint.setNaN();
	_velocity_setpoint.setZero();
	_acceleration_setpoint.setZero();
	_acceleration_setpoint_prev.setZero();
}

void StickAccelerationXY::resetVelocity(const Vector2f &velocity)
{
	// A vector with a non-finite component is ignored as a whole, since a NaN here would stay in
	// the integrated setpoint.
	if (velocity.isAllFinite()) {
		_velocity_setpoint = velocity;
	}
}

void StickAccelerationXY::resetAcceleration(const Vector2f &acceleration)
{
	if (acceleration.isAllFinite()) {
		// Forces the slew rate states, so the next jerk-limited step starts from this
		// acceleration.
		_acceleration_slew_rate_x.setForcedValue(acceleration(0));
		_acceleration_slew_rate_y.setForcedValue(acceleration(1));
	}
}

void StickAccelerationXY::generateSetpoints(Vector2f stick_xy, float yaw, float yaw_setpoint, const Vector3f &pos,
		const Vector2f &vel_sp_feedback, float dt)
{
	const float vel_manual = _param_mpc_vel_manual.get();

	// A lower limit holds for one cycle only: its owner sets it again every cycle.
	_velocity_slew_rate_xy.setSlewRate(_param_mpc_acc_hor.get());
	// The limit moves towards the request at MPC_ACC_HOR, so a changed constraint does not make
	// the speed limit jump. It has to be read before the next line puts the request back to the
	// full manual speed.
	const float velocity_limit = std::min(_velocity_slew_rate_xy.update(_velocity_constraint, dt), vel_manual);
	_velocity_constraint = vel_manual;

	// Twice the configured acceleration, because the drag takes away half of it at half the speed
	// limit. With MPC_ACC_HOR 3, manual speed 10 and a limit of 5, this is 2 x 3 x 5 / 10 = 3
	// m/s^2.
	const float acceleration_scale = 2.f * _param_mpc_acc_hor.get() * velocity_limit / vel_manual;

	Sticks::limitStickUnitLengthXY(stick_xy);

	// A negative value turns the separate limit off. Scaling has to come before the rotation,
	// while the components still mean right and forward. As the unboosted drag is linear, a
	// backward limit of 2 out of 10 m/s scales the stick by 0.2 and the terminal speed with it.
	if (_param_mpc_vel_man_side.get() >= 0.f) {
		stick_xy(1) *= _param_mpc_vel_man_side.get() / vel_manual;
	}

	if (_param_mpc_vel_man_back.get() >= 0.f && stick_xy(0) < 0.f) {
		stick_xy(0) *= _param_mpc_vel_man_back.get() / vel_manual;
	}

	Sticks::rotateIntoHeadingFrameXY(stick_xy, yaw, yaw_setpoint);
	_acceleration_setpoint = stick_xy * acceleration_scale;

	if (_collision_prevention.is_active()) {
		_collision_prevention.modifySetpoint(_acceleration_setpoint, _velocity_setpoint);
	}

	// Drag that makes velocity_limit the terminal speed of full stick.
	const float drag_per_axis = acceleration_scale / velocity_limit;
	Vector2f drag = calculateDrag(Vector2f(drag_per_axis, drag_per_axis), dt, stick_xy, _velocity_setpoint);

	// The drag may stop the velocity setpoint but never reverse it.
	const bool sign_changed = (_acceleration_setpoint(0) * _acceleration_setpoint_prev(0) < 0.f)
				  || (_acceleration_setpoint(1) * _acceleration_setpoint_prev(1) < 0.f);

	if (_acceleration_setpoint.norm_squared() < FLT_EPSILON || sign_changed) {
		// Compares the speed the drag would remove in this cycle with the speed left: 1 m/s^2 over
		// 0.02 s removes 0.02 m/s, so a setpoint of 0.01 m/s is set to zero instead.
		if (drag.norm_squared() * dt * dt > _velocity_setpoint.norm_squared()) {
			_velocity_setpoint.setZero();
			drag.setZero();
		}
	}

	_acceleration_setpoint -= drag;

	applyJerkLimit(dt);
	// Comes after the jerk limit so that the tilt bound holds for the final value, even when it
	// drops faster than the jerk limit allows.
	applyTiltLimit(_acceleration_setpoint);

	_velocity_setpoint += _acceleration_setpoint * dt;

	lockPosition(pos, vel_sp_feedback);

	_acceleration_setpoint_prev = _acceleration_setpoint;
}

void StickAccelerationXY::getSetpoints(Vector3f &pos_sp, Vector3f &vel_sp, Vector3f &acc_sp) const
{
	pos_sp.xy() = _position_setpoint;
	vel_sp.xy() = _velocity_setpoint;
	acc_sp.xy() = _acceleration_setpoint;
}

Vector2f StickAccelerationXY::calculateDrag(Vector2f drag_coefficient, float dt, const Vector2f &stick_xy,
		const Vector2f &vel_sp)
{
	// Brake harder once the stick is released.
	_brake_boost_filter.setParameters(dt, kBrakeBoostTimeConstant);

	if (stick_xy.norm_squared() < FLT_EPSILON) {
		// For a manual speed of 10 m/s the target is sqrt(10) = 3.16. The minimum of 2 is what
		// lets k below approach 1 at low manual speeds.
		_brake_boost_filter.update(std::max(kMinBrakeBoost, sqrtf(_param_mpc_vel_manual.get())));

	} else {
		_brake_boost_filter.update(1.f);
	}

	const float brake_boost = _brake_boost_filter.getState();
	drag_coefficient *= brake_boost;

	// With the boost the drag grows like the square root of low speeds, so the vehicle stops in
	// finite time instead of creeping.
	const float k = math::constrain(brake_boost - 1.f, 0.f, 1.f);
	const Vector2f direction = vel_sp.unit_or_zero();
	const float speed = vel_sp.norm();
	// Below 1 m/s the root is the larger value: 0.25 m/s brakes like 0.5 m/s.
	const float shaped_speed = (speed < 1.f) ? sqrtf(speed) : speed;
	const Vector2f drag_velocity = direction * shaped_speed * k + vel_sp * (1.f - k);
	return drag_coefficient.emult(drag_velocity);
}

void StickAccelerationXY::applyJerkLimit(float dt)
{
	const Vector2f step_direction = (_acceleration_setpoint - _acceleration_setpoint_prev).unit_or_zero();
	// Splitting the jerk by the direction of the step bounds the length of the change, not each
	// axis alone: a step along (0.6, 0.8) gets 0.6 and 0.8 of MPC_JERK_MAX.
	_acceleration_slew_rate_x.setSlewRate(fabsf(step_direction(0)) * _param_mpc_jerk_max.get());
	_acceleration_slew_rate_y.setSlewRate(fabsf(step_direction(1)) * _param_mpc_jerk_max.get());
	_acceleration_setpoint(0) = _acceleration_slew_rate_x.update(_acceleration_setpoint(0), dt);
	_acceleration_setpoint(1) = _acceleration_slew_rate_y.update(_acceleration_setpoint(1), dt);
}

void StickAccelerationXY::applyTiltLimit(Vector2f &acceleration)
{
	// Without any takeoff status the vehicle is taken to be on the ground: no tilt.
	takeoff_status_s takeoff_status{};
	_takeoff_status_sub.copy(&takeoff_status);

	const float max_acceleration = tanf(takeoff_status.tilt_limit) * CONSTANTS_STANDARD_GRAVITY;

	if (acceleration.norm() > max_acceleration) {
		acceleration = acceleration.unit_or_zero() * max_acceleration;
	}
}

void StickAccelerationXY::lockPosition(const Vector3f &pos, const Vector2f &vel_sp_feedback)
{
	const bool moving = _velocity_setpoint.norm_squared() > FLT_EPSILON;
	const bool position_locked = _position_setpoint.isAllFinite();

	if (!moving && !position_locked) {
		// Captured once on stopping; later cycles keep this point while the estimate drifts around
		// it.
		_position_setpoint = Vector2f(pos(0), pos(1));

	} else if (moving && position_locked) {
		_position_setpoint.setNaN();

		// The position loop opens: continue from the velocity the controller was using.
		if (vel_sp_feedback.isAllFinite()) {
			_velocity_setpoint = vel_sp_feedback;
		}
	}
}
