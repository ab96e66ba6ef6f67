/*
 * Acceleration-based position mode (see FlightTaskManualAcceleration.hpp).
 */
#include "FlightTaskManualAcceleration.hpp"

#include <algorithm>
#include <float.h>

using matrix::Vector2f;

namespace
{
constexpr float kHaglSlowdownRatio = 0.8f;   // of hagl_max_xy, where the slow-down starts
constexpr float kHaglLimitSpeed = 2.f;       // m/s at and above hagl_max_xy
} // namespace

bool FlightTaskManualAcceleration::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTaskManualAltitudeSmoothVel::activate(last_setpoint);

	_stick_acceleration_xy.resetPosition();

	// The previous setpoint's velocity is preferred so that the handover has no step. If either
	// axis is not finite, both are taken from the estimate instead.
	if (isfinite(last_setpoint.velocity[0]) && isfinite(last_setpoint.velocity[1])) {
		_stick_acceleration_xy.resetVelocity(Vector2f(last_setpoint.velocity[0], last_setpoint.velocity[1]));

	} else {
		_stick_acceleration_xy.resetVelocity(Vector2f(_velocity(0), _velocity(1)));
	}

	_stick_acceleration_xy.resetAcceleration(Vector2f(last_setpoint.acceleration[0], last_setpoint.acceleration[1]));
	return ret;
}

bool FlightTaskManualAcceleration::update()
{
	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();

	// Above the height in which horizontal motion is measured the vertical logic may not climb.
	_max_distance_to_ground = lpos.hagl_max_xy;

	// Has to follow the height limit written above: the altitude base consumes that limit during
	// this call and resets it to INFINITY before returning.
	const bool ret = FlightTaskManualAltitudeSmoothVel::update();

	const float vel_manual = _param_mpc_vel_manual.get();
	float velocity_limit = NAN;

	// A NAN height above ground fails the comparison and leaves only the plain vxy_max limit. The
	// epsilon test keeps the divisor away from zero.
	if (isfinite(lpos.hagl_max_xy) && lpos.hagl_max_xy > FLT_EPSILON
	    && _dist_to_bottom / lpos.hagl_max_xy > kHaglSlowdownRatio) {
		// Slow down towards the top of the measurable height.
		const float ratio = _dist_to_bottom / lpos.hagl_max_xy;
		const float speed = isfinite(lpos.vxy_max) ? std::min(lpos.vxy_max, vel_manual) : vel_manual;
		// Falls linearly from speed at ratio 0.8 to 2 m/s at ratio 1. With hagl_max_xy 10 m, speed
		// 10 m/s and a height of 9 m: 10 + 0.1 * (2 - 10) / 0.2 = 6 m/s.
		velocity_limit = (ratio > 1.f) ? kHaglLimitSpeed
				 : speed + (ratio - kHaglSlowdownRatio) * (kHaglLimitSpeed - speed) / (1.f - kHaglSlowdownRatio);

	} else if (isfinite(lpos.vxy_max)) {
		velocity_limit = lpos.vxy_max;
	}

	if (isfinite(velocity_limit)) {
		_stick_acceleration_xy.setVelocityConstraint(velocity_limit);
	}

	_stick_acceleration_xy.generateSetpoints(_sticks.getPitchRollExpo(), _yaw, _yaw_setpoint, _position,
			Vector2f(_velocity_setpoint_feedback(0), _velocity_setpoint_feedback(1)), _deltatime);
	_stick_acceleration_xy.getSetpoints(_position_setpoint, _velocity_setpoint, _acceleration_setpoint);

	_constraints.want_takeoff = _checkTakeoff();

	_weathervane.update();

	// Dropping the absolute heading leaves the yaw rate to steer alone. The wind-following rate is
	// added only while both horizontal position setpoints are finite, so this has to come after
	// getSetpoints().
	if (_weathervane.isActive()) {
		_yaw_setpoint = NAN;

		if (isfinite(_position_setpoint(0)) && isfinite(_position_setpoint(1))) {
			_yawspeed_setpoint += _weathervane.getWeathervaneYawrate();
		}
	}

	return ret;
}

void FlightTaskManualAcceleration::_ekfResetHandlerPositionXY(const Vector2f &delta_xy)
{
	_stick_acceleration_xy.addToPositionSetpoint(delta_xy);
}

void FlightTaskManualAcceleration::_ekfResetHandlerVelocityXY(const Vector2f &delta_vxy)
{
	(void)delta_vxy;
	// Restarts from the current velocity estimate, so the size of the jump is not needed; a
	// position reset shifts the existing setpoint by the delta instead.
	_stick_acceleration_xy.resetVelocity(Vector2f(_velocity(0), _velocity(1)));
}
