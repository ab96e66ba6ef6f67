/*
 * Position mode with direct velocity sticks (see FlightTaskManualPosition.hpp).
 */
#include "FlightTaskManualPosition.hpp"

#include <algorithm>
#include <float.h>

using matrix::Vector2f;

namespace
{
constexpr float kMinManualSpeed = 0.3f; // m/s, when the estimator limits the speed
} // namespace

bool FlightTaskManualPosition::updateInitialize()
{
	// Adds the horizontal axes to the base's check: a NaN or infinite x or y in position or
	// velocity makes this return false, because the position lock computes with these values.
	const bool ret = FlightTaskManualAltitude::updateInitialize();
	return ret && isfinite(_position(0)) && isfinite(_position(1)) && isfinite(_velocity(0))
	       && isfinite(_velocity(1));
}

bool FlightTaskManualPosition::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTaskManualAltitude::activate(last_setpoint);
	// Starts locked at the current position with zero speed. Copying the reset counter keeps an
	// estimator reset from before activation from later looking like a new one.
	_position_setpoint(0) = _position(0);
	_position_setpoint(1) = _position(1);
	_velocity_setpoint(0) = _velocity_setpoint(1) = 0.f;
	_reset_counter = _sub_vehicle_local_position.get().xy_reset_counter;
	return ret;
}

void FlightTaskManualPosition::_scaleSticks()
{
	FlightTaskManualAltitude::_scaleSticks();

	Vector2f stick_xy = _sticks.getPitchRollExpo();
	Sticks::limitStickUnitLengthXY(stick_xy);

	const float vel_manual = _param_mpc_vel_manual.get();

	// A negative parameter leaves this axis unscaled. With MPC_VEL_MANUAL 10 and MPC_VEL_MAN_SIDE
	// 3, full roll becomes 0.3 here and 3 m/s after the common factor of 10.
	if (_param_mpc_vel_man_side.get() >= 0.f) {
		stick_xy(1) *= _param_mpc_vel_man_side.get() / vel_manual;
	}

	if (_param_mpc_vel_man_back.get() >= 0.f && stick_xy(0) < 0.f) {
		stick_xy(0) *= _param_mpc_vel_man_back.get() / vel_manual;
	}

	float velocity_scale = vel_manual;
	const float vxy_max = _sub_vehicle_local_position.get().vxy_max;

	if (isfinite(vxy_max)) {
		velocity_scale = (vel_manual < kMinManualSpeed) ? kMinManualSpeed : std::min(vel_manual, vxy_max);
	}

	Vector2f velocity_xy = stick_xy * velocity_scale;
	// Side and back scaling act on the vehicle's own axes, so they must come before this rotation.
	Sticks::rotateIntoHeadingFrameXY(velocity_xy, _yaw, _yaw_setpoint);
	_velocity_setpoint.xy() = velocity_xy;
}

// NAN in the x/y position setpoint is the unlocked state. Centred sticks alone do not lock: the
// vehicle must first slow below MPC_HOLD_MAX_XY, or it would be pulled back to a point it has
// already passed. A zero threshold skips that wait.
void FlightTaskManualPosition::_updateXYlock()
{
	const bool apply_brake = Vector2f(_velocity_setpoint.xy()).norm() < FLT_EPSILON;
	const float hold_max_xy = _param_mpc_hold_max_xy.get();
	const bool stopped = hold_max_xy < FLT_EPSILON || Vector2f(_velocity.xy()).norm() < hold_max_xy;
	const bool position_locked = isfinite(_position_setpoint(0)) && isfinite(_position_setpoint(1));

	if (apply_brake && stopped && !position_locked) {
		_position_setpoint.xy() = _position.xy();

	} else if (apply_brake && position_locked) {
		// An estimator reset moved the position: hold where the vehicle is now.
		const uint8_t xy_reset_counter = _sub_vehicle_local_position.get().xy_reset_counter;

		if (xy_reset_counter != _reset_counter) {
			_position_setpoint.xy() = _position.xy();
			_reset_counter = xy_reset_counter;
		}

	} else if (!apply_brake) {
		_position_setpoint(0) = _position_setpoint(1) = NAN;
	}
}

void FlightTaskManualPosition::_updateSetpoints()
{
	FlightTaskManualAltitude::_updateSetpoints();
	_acceleration_setpoint.setAll(NAN);
	_updateXYlock();

	_weathervane.update();

	if (_weathervane.isActive()) {
		// NAN leaves the heading to the yaw rate, to which the weather vane contributes while the
		// position is locked.
		_yaw_setpoint = NAN;

		if (isfinite(_position_setpoint(0)) && isfinite(_position_setpoint(1))) {
			_yawspeed_setpoint += _weathervane.getWeathervaneYawrate();
		}
	}
}
