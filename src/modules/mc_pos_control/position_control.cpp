/*
 * The multicopter position, velocity and acceleration cascade (see position_control.hpp).
 */
#include "position_control.hpp"

#include "control_math.hpp"

#include <lib/geo/geo.h>
#include <lib/mathlib/math/Functions.hpp>

#include <float.h>

using matrix::Vector2f;
using matrix::Vector3f;

const trajectory_setpoint_s PositionControl::empty_trajectory_setpoint = {0, {NAN, NAN, NAN}, {NAN, NAN, NAN}, {NAN, NAN, NAN}, {NAN, NAN, NAN}, NAN, NAN};

void PositionControl::setVelocityGains(const Vector3f &P, const Vector3f &I, const Vector3f &D)
{
	_gain_vel_p = P;
	_gain_vel_i = I;
	_gain_vel_d = D;
}

void PositionControl::setVelocityLimits(float vel_horizontal, float vel_up, float vel_down)
{
	_lim_vel_horizontal = vel_horizontal;
	_lim_vel_up = vel_up;
	_lim_vel_down = vel_down;
}

void PositionControl::setThrustLimits(float min, float max)
{
	// A thrust of zero would lose the thrust direction, and with it the attitude.
	_lim_thr_min = fmaxf(min, 0.001f);
	_lim_thr_max = max;
}

void PositionControl::setHoverThrust(float hover_thrust)
{
	_hover_thrust = math::constrain(hover_thrust, HOVER_THRUST_MIN, HOVER_THRUST_MAX);
}

void PositionControl::updateHoverThrust(float hover_thrust_new)
{
	const float previous_hover_thrust = _hover_thrust;
	setHoverThrust(hover_thrust_new);

	// Same vertical thrust before and after: (acc_z - g) * hover / g is what the output scales.
	_vel_int(2) += (_acc_sp(2) - CONSTANTS_STANDARD_GRAVITY) * previous_hover_thrust / _hover_thrust + CONSTANTS_STANDARD_GRAVITY - _acc_sp(2);
}

void PositionControl::setState(const PositionControlStates &states)
{
	_pos = states.position;
	_vel = states.velocity;
	_yaw = states.yaw;
	_vel_dot = states.acceleration;
}

void PositionControl::setInputSetpoint(const trajectory_setpoint_s &setpoint)
{
	_pos_sp = Vector3f(setpoint.position);
	_vel_sp = Vector3f(setpoint.velocity);
	_acc_sp = Vector3f(setpoint.acceleration);
	_yaw_sp = setpoint.yaw;
	_yawspeed_sp = setpoint.yawspeed;
}

bool PositionControl::update(float dt)
{
	if (!_inputValid()) {
		return false;
	}

	_positionControl();
	_velocityControl(dt);

	_yawspeed_sp = isfinite(_yawspeed_sp) ? _yawspeed_sp : 0.f;
	_yaw_sp = isfinite(_yaw_sp) ? _yaw_sp : _yaw; // no yaw setpoint: hold the current heading

	return _acc_sp.isAllFinite() && _thr_sp.isAllFinite();
}

void PositionControl::_positionControl()
{
	// P position control; NaN where the position setpoint or state is NaN.
	Vector3f vel_sp_position = (_pos_sp - _pos).emult(_gain_pos_p);

	// The velocity setpoint is feed-forward on top of the position loop.
	ControlMath::addIfNotNanVector3f(_vel_sp, vel_sp_position);
	ControlMath::setZeroIfNanVector3f(vel_sp_position);

	// Correcting the position error keeps priority over the feed-forward.
	const Vector2f vel_sp_xy = ControlMath::constrainXY(Vector2f(vel_sp_position.xy()),
				   Vector2f((_vel_sp - vel_sp_position).xy()), _lim_vel_horizontal);
	_vel_sp(0) = vel_sp_xy(0);
	_vel_sp(1) = vel_sp_xy(1);
	_vel_sp(2) = math::constrain(_vel_sp(2), -_lim_vel_up, _lim_vel_down);
}

void PositionControl::_velocityControl(float dt)
{
	// A vertical integral beyond gravity can only wind up.
	_vel_int(2) = math::constrain(_vel_int(2), -CONSTANTS_STANDARD_GRAVITY, CONSTANTS_STANDARD_GRAVITY);

	// PID, with the D term on the measured acceleration.
	Vector3f vel_error = _vel_sp - _vel;
	const Vector3f acc_sp_velocity = vel_error.emult(_gain_vel_p) + _vel_int - _vel_dot.emult(_gain_vel_d);

	// An acceleration setpoint is feed-forward; axes without velocity control keep it alone.
	ControlMath::addIfNotNanVector3f(_acc_sp, acc_sp_velocity);

	_accelerationControl();

	// No integration into a saturated vertical thrust.
	if ((_thr_sp(2) >= -_lim_thr_min && vel_error(2) >= 0.f) || (_thr_sp(2) <= -_lim_thr_max && vel_error(2) <= 0.f)) {
		vel_error(2) = 0.f;
	}

	// Vertical priority: keep a margin for horizontal control, give it the rest.
	const Vector2f thrust_sp_xy(_thr_sp.xy());
	const float thrust_sp_xy_norm = thrust_sp_xy.norm();
	const float thrust_max_squared = _lim_thr_max * _lim_thr_max;
	const float allocated_horizontal_thrust = fminf(thrust_sp_xy_norm, _lim_thr_xy_margin);
	const float thrust_z_max_squared = thrust_max_squared - allocated_horizontal_thrust * allocated_horizontal_thrust;
	_thr_sp(2) = fmaxf(_thr_sp(2), -sqrtf(thrust_z_max_squared));

	const float thrust_max_xy_squared = thrust_max_squared - _thr_sp(2) * _thr_sp(2);
	float thrust_max_xy = 0.f;

	if (thrust_max_xy_squared > 0.f) {
		thrust_max_xy = sqrtf(thrust_max_xy_squared);
	}

	if (thrust_sp_xy_norm > thrust_max_xy) {
		const Vector2f limited = thrust_sp_xy / thrust_sp_xy_norm * thrust_max_xy;
		_thr_sp(0) = limited(0);
		_thr_sp(1) = limited(1);
	}

	// Horizontal tracking anti-windup: integrate only what the limited thrust can produce.
	const Vector2f acc_sp_xy_produced = Vector2f(_thr_sp.xy()) * (CONSTANTS_STANDARD_GRAVITY / _hover_thrust);
	const Vector2f acc_sp_xy(_acc_sp.xy());

	if (acc_sp_xy.norm_squared() > acc_sp_xy_produced.norm_squared()) {
		const float arw_gain = 2.f / _gain_vel_p(0);
		const Vector2f correction = (acc_sp_xy - acc_sp_xy_produced) * arw_gain;
		vel_error(0) -= correction(0);
		vel_error(1) -= correction(1);
	}

	ControlMath::setZeroIfNanVector3f(vel_error);
	_vel_int += vel_error.emult(_gain_vel_i) * dt;
}

void PositionControl::_accelerationControl()
{
	// Direction of the specific force, limited in tilt.
	const float z_specific_force = _decouple_horizontal_and_vertical_acceleration ? -CONSTANTS_STANDARD_GRAVITY : _acc_sp(2) - CONSTANTS_STANDARD_GRAVITY;
	Vector3f body_z = Vector3f(-_acc_sp(0), -_acc_sp(1), -z_specific_force).unit();
	ControlMath::limitTilt(body_z, Vector3f(0.f, 0.f, 1.f), _lim_tilt);

	// Collective thrust from the vertical demand, scaled by the tilt.
	const float thrust_ned_z = _acc_sp(2) * (_hover_thrust / CONSTANTS_STANDARD_GRAVITY) - _hover_thrust;
	const float collective_thrust = fminf(thrust_ned_z / body_z(2), -_lim_thr_min);
	_thr_sp = body_z * collective_thrust;
}

bool PositionControl::_inputValid()
{
	bool valid = true;

	// Every axis needs some setpoint.
	for (int i = 0; i <= 2; i++) {
		valid = valid && (isfinite(_pos_sp(i)) || isfinite(_vel_sp(i)) || isfinite(_acc_sp(i)));
	}

	// Horizontal setpoints come in pairs.
	valid = valid && (isfinite(_pos_sp(0)) == isfinite(_pos_sp(1)));
	valid = valid && (isfinite(_vel_sp(0)) == isfinite(_vel_sp(1)));
	valid = valid && (isfinite(_acc_sp(0)) == isfinite(_acc_sp(1)));

	// A controlled axis needs its state.
	for (int i = 0; i <= 2; i++) {
		if (isfinite(_pos_sp(i))) {
			valid = valid && isfinite(_pos(i));
		}

		if (isfinite(_vel_sp(i))) {
			valid = valid && isfinite(_vel(i)) && isfinite(_vel_dot(i));
		}
	}

	return valid;
}

void PositionControl::getLocalPositionSetpoint(vehicle_local_position_setpoint_s &local_position_setpoint) const
{
	local_position_setpoint.x = _pos_sp(0);
	local_position_setpoint.y = _pos_sp(1);
	local_position_setpoint.z = _pos_sp(2);
	local_position_setpoint.yaw = _yaw_sp;
	local_position_setpoint.yawspeed = _yawspeed_sp;
	local_position_setpoint.vx = _vel_sp(0);
	local_position_setpoint.vy = _vel_sp(1);
	local_position_setpoint.vz = _vel_sp(2);
	_acc_sp.copyTo(local_position_setpoint.acceleration);
	_thr_sp.copyTo(local_position_setpoint.thrust);
}

void PositionControl::getAttitudeSetpoint(vehicle_attitude_setpoint_s &attitude_setpoint) const
{
	ControlMath::thrustToAttitude(_thr_sp, _yaw_sp, attitude_setpoint);
	attitude_setpoint.yaw_sp_move_rate = _yawspeed_sp;
}
