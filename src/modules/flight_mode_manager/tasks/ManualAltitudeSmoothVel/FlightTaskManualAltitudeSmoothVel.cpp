/*
 * Altitude mode with a smoothed vertical trajectory (see FlightTaskManualAltitudeSmoothVel.hpp).
 */
#include "FlightTaskManualAltitudeSmoothVel.hpp"

bool FlightTaskManualAltitudeSmoothVel::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTaskManualAltitude::activate(last_setpoint);

	// Continue from where the previous task left the vertical axis.
	const float accel = isfinite(last_setpoint.acceleration[2]) ? last_setpoint.acceleration[2] : 0.f;
	const float vel = isfinite(last_setpoint.velocity[2]) ? last_setpoint.velocity[2] : _velocity(2);
	const float pos = isfinite(last_setpoint.position[2]) ? last_setpoint.position[2] : _position(2);
	_smoothing.reset(accel, vel, pos);
	return ret;
}

void FlightTaskManualAltitudeSmoothVel::_updateSetpoints()
{
	_smoothing.setMaxJerk(_param_mpc_jerk_max.get());
	_smoothing.setMaxAccelUp(_param_mpc_acc_up_max.get());
	_smoothing.setMaxAccelDown(_param_mpc_acc_down_max.get());
	_smoothing.setMaxVelUp(_constraints.speed_up);
	_smoothing.setMaxVelDown(_constraints.speed_down);
	// Without the controller's feedback the trajectory continues from its own velocity when the
	// altitude lock is released, instead of from an unknown one.
	_smoothing.setVelSpFeedback(isfinite(_velocity_setpoint_feedback(2)) ? _velocity_setpoint_feedback(2)
				    : _smoothing.getCurrentVelocity());
	_smoothing.setCurrentPositionEstimate(_position(2));

	FlightTaskManualAltitude::_updateSetpoints();

	_smoothing.update(_deltatime, _velocity_setpoint(2));

	_jerk_setpoint(2) = _smoothing.getCurrentJerk();
	_acceleration_setpoint(2) = _smoothing.getCurrentAcceleration();
	_velocity_setpoint(2) = _smoothing.getCurrentVelocity();

	if (!_terrain_hold) {
		if (_terrain_hold_previous) {
			// The height above ground was held: take up the altitude from where it is now.
			_smoothing.setCurrentPosition(_position(2));
		}

		_position_setpoint(2) = _smoothing.getPositionLock();
	}

	_terrain_hold_previous = _terrain_hold;
}

void FlightTaskManualAltitudeSmoothVel::_ekfResetHandlerPositionZ(float delta_z)
{
	(void)delta_z;
	_smoothing.setCurrentPosition(_position(2));
	_smoothing.setCurrentPositionEstimate(_position(2));
	_smoothing.setLockedPosition(_position(2));
}

void FlightTaskManualAltitudeSmoothVel::_ekfResetHandlerVelocityZ(float delta_vz)
{
	(void)delta_vz;
	_smoothing.setCurrentVelocity(_velocity(2));
}
