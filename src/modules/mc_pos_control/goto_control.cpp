/*
 * Go-to control (see goto_control.hpp).
 */
#include "goto_control.hpp"

#include <drivers/drv_hrt.h>
#include <lib/mathlib/math/Functions.hpp>

#include <math.h>

using matrix::Vector3f;

namespace
{
// In microseconds, like the hrt timestamps it is added to.
constexpr uint64_t kSetpointTimeoutUs = 500000;
} // namespace

// Takes over a new setpoint if there is one and tells whether the stored one may be flown.
// update() works on that stored copy, so this has to run before it.
bool GotoControl::checkForSetpoint(uint64_t now, bool enabled)
{
	_goto_setpoint_sub.update(&_goto_setpoint);

	// Forgets the stored setpoint, so that enabling again does not resume an old target: a message
	// published after that is needed.
	if (!enabled) {
		_goto_setpoint.timestamp = 0;
	}

	const bool timestamp_initialized = _goto_setpoint.timestamp != 0;
	// A setpoint stamped 1000000 is active at 1499999 and no longer at 1500000. Adding to the
	// timestamp, instead of subtracting it from now, avoids an unsigned wrap when the stamp is
	// slightly ahead.
	const bool no_timeout = now < _goto_setpoint.timestamp + kSetpointTimeoutUs;
	const bool active = timestamp_initialized && no_timeout && enabled;

	// The next update() then starts from the vehicle's position and not from where the smoother
	// stopped.
	if (!active) {
		_is_initialized = false;
	}

	return active;
}

void GotoControl::update(float dt, const Vector3f &position, float heading)
{
	if (!_is_initialized) {
		resetPositionSmoother(position);
		resetHeadingSmoother(heading);
		_is_initialized = true;
	}

	const Vector3f goto_position(_goto_setpoint.position);

	if (!goto_position.isAllFinite() || !position.isAllFinite()) {
		// Nothing to fly to, or nowhere to start from: start afresh once both are known.
		_need_smoother_reset = true;
		// Neither topic is published in this case. _is_initialized stays true, so the flag set
		// above is what brings about the later reset.
		return;
	}

	if (_need_smoother_reset) {
		resetPositionSmoother(position);
	}

	// Repeated in every call, since the limits depend on the setpoint's flags and on the
	// smoother's present speed and height.
	setPositionSmootherLimits(_goto_setpoint);

	PositionSmoothing::PositionSmoothingSetpoints smoothed{};
	_position_smoothing.generateSetpoints(position, goto_position, Vector3f(0.f, 0.f, 0.f), dt, false, smoothed);

	trajectory_setpoint_s trajectory_setpoint{};
	smoothed.position.copyTo(trajectory_setpoint.position);
	smoothed.velocity.copyTo(trajectory_setpoint.velocity);
	smoothed.acceleration.copyTo(trajectory_setpoint.acceleration);
	smoothed.jerk.copyTo(trajectory_setpoint.jerk);

	if (_goto_setpoint.flag_control_heading && isfinite(_goto_setpoint.heading) && isfinite(heading)) {
		// When heading control begins, the smoother starts from the measured heading and not from
		// where an earlier target left it.
		if (!_controlling_heading || _need_smoother_reset) {
			resetHeadingSmoother(heading);
		}

		setHeadingSmootherLimits(_goto_setpoint);
		_heading_smoothing.update(_goto_setpoint.heading, dt);
		trajectory_setpoint.yaw = _heading_smoothing.getSmoothedHeading();
		trajectory_setpoint.yawspeed = _heading_smoothing.getSmoothedHeadingRate();
		_controlling_heading = true;

	} else {
		// The position controller then holds the current heading.
		trajectory_setpoint.yaw = NAN;
		trajectory_setpoint.yawspeed = NAN;
		_controlling_heading = false;
	}

	_need_smoother_reset = false;

	trajectory_setpoint.timestamp = hrt_absolute_time();
	_trajectory_setpoint_pub.publish(trajectory_setpoint);

	// Shares the trajectory's timestamp. The speeds are NaN because the smoothed trajectory
	// already keeps to its own limits.
	vehicle_constraints_s vehicle_constraints{};
	vehicle_constraints.timestamp = trajectory_setpoint.timestamp;
	vehicle_constraints.speed_up = NAN;
	vehicle_constraints.speed_down = NAN;
	vehicle_constraints.want_takeoff = false;
	_vehicle_constraints_pub.publish(vehicle_constraints);
}

// Puts the smoother at rest at the given position. A position that is not finite leaves it
// untouched and keeps the request open for a later update().
void GotoControl::resetPositionSmoother(const Vector3f &position)
{
	if (position.isAllFinite()) {
		_position_smoothing.reset(Vector3f(0.f, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f), position);
		_need_smoother_reset = false;

	} else {
		_need_smoother_reset = true;
	}
}

void GotoControl::resetHeadingSmoother(float heading)
{
	if (isfinite(heading)) {
		_heading_smoothing.reset(heading, 0.f);

	} else {
		// Makes the next update() with a finite heading reset the smoother again.
		_controlling_heading = false;
	}
}

// The setpoint can only lower the configured limits, and a flag whose value is not finite is
// ignored.
void GotoControl::setPositionSmootherLimits(const goto_setpoint_s &goto_setpoint)
{
	// Horizontal. A lower speed also lowers the acceleration, but only once the smoother is
	// within the new speed, so that it can still brake down to it.
	float max_horizontal_speed = _param_mpc_xy_cruise;
	float max_horizontal_accel = _param_mpc_acc_hor;

	if (goto_setpoint.flag_set_max_horizontal_speed && isfinite(goto_setpoint.max_horizontal_speed)) {
		max_horizontal_speed = math::constrain(goto_setpoint.max_horizontal_speed, 0.f, _param_mpc_xy_cruise);

		const matrix::Vector2f velocity_xy = _position_smoothing.getCurrentVelocityXY();

		if (max_horizontal_speed * max_horizontal_speed >= velocity_xy.norm_squared()) {
			// With a cruise speed of 5, an acceleration of 3 and a requested speed of 2, the limit
			// becomes 2 / 5 * 3 = 1.2. A smoother still moving at 4 keeps the full 3 until it has
			// slowed to 2.
			max_horizontal_accel = math::constrain(max_horizontal_speed / _param_mpc_xy_cruise * max_horizontal_accel,
							       0.f, max_horizontal_accel);
		}
	}

	_position_smoothing.setCruiseSpeed(max_horizontal_speed);
	_position_smoothing.setMaxAccelerationXY(max_horizontal_accel);

	// Vertical: climb or descent limits by where the target lies.
	float vehicle_max_vertical_speed = _param_mpc_z_v_auto_dn;
	float vehicle_max_vertical_accel = _param_mpc_acc_down_max;

	// With z pointing down, a smaller value is higher: a target at -20 seen from a smoothed -10 is
	// a climb. Equal heights use the descent limits.
	if (goto_setpoint.position[2] < _position_smoothing.getCurrentPositionZ()) {
		vehicle_max_vertical_speed = _param_mpc_z_v_auto_up;
		vehicle_max_vertical_accel = _param_mpc_acc_up_max;
	}

	float max_vertical_speed = vehicle_max_vertical_speed;
	float max_vertical_accel = vehicle_max_vertical_accel;

	if (goto_setpoint.flag_set_max_vertical_speed && isfinite(goto_setpoint.max_vertical_speed)) {
		max_vertical_speed = math::constrain(goto_setpoint.max_vertical_speed, 0.f, vehicle_max_vertical_speed);

		// The speed is signed, so its magnitude decides. With limits of 3 and 4, a requested 1.5
		// gives an acceleration of 2 once the smoother is no faster than 1.5.
		if (fabsf(_position_smoothing.getCurrentVelocityZ()) <= max_vertical_speed) {
			max_vertical_accel = math::constrain(max_vertical_speed / vehicle_max_vertical_speed * max_vertical_accel,
							     0.f, max_vertical_accel);
		}
	}

	_position_smoothing.setMaxVelocityZ(max_vertical_speed);
	_position_smoothing.setMaxAccelerationZ(max_vertical_accel);
}

// Follows the same scheme as the position limits: half the configured rate also halves the
// acceleration, but only once the smoothed rate, in either direction, is within the new limit.
void GotoControl::setHeadingSmootherLimits(const goto_setpoint_s &goto_setpoint)
{
	float max_heading_rate = _param_mpc_yawrauto_max;
	float max_heading_accel = _param_mpc_yawrauto_acc;

	if (goto_setpoint.flag_set_max_heading_rate && isfinite(goto_setpoint.max_heading_rate)) {
		max_heading_rate = math::constrain(goto_setpoint.max_heading_rate, 0.f, _param_mpc_yawrauto_max);

		if (fabsf(_heading_smoothing.getSmoothedHeadingRate()) <= max_heading_rate) {
			max_heading_accel = math::constrain(max_heading_rate / _param_mpc_yawrauto_max * max_heading_accel,
							    0.f, max_heading_accel);
		}
	}

	_heading_smoothing.setMaxHeadingRate(max_heading_rate);
	_heading_smoothing.setMaxHeadingAccel(max_heading_accel);
}
