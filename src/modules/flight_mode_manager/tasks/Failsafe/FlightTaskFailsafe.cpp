/*
 * The failsafe task (see FlightTaskFailsafe.hpp).
 */
#include "FlightTaskFailsafe.hpp"

using matrix::Vector3f;

bool FlightTaskFailsafe::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);
	_position_setpoint = _position;
	_velocity_setpoint.setZero();
	_acceleration_setpoint = Vector3f(0.f, 0.f, kBlindDescentAcceleration);
	_yaw_setpoint = _yaw;
	_yawspeed_setpoint = 0.f;
	return ret;
}

bool FlightTaskFailsafe::update()
{
	const bool ret = FlightTask::update();

	if (isfinite(_position(0)) && isfinite(_position(1))) {
		// Hold the position where the task started.
		_velocity_setpoint(0) = _velocity_setpoint(1) = 0.f;
		_acceleration_setpoint(0) = _acceleration_setpoint(1) = 0.f;

	} else if (isfinite(_velocity(0)) && isfinite(_velocity(1))) {
		// Stop and stay stopped.
		_position_setpoint(0) = _position_setpoint(1) = NAN;
		_acceleration_setpoint(0) = _acceleration_setpoint(1) = NAN;
	}

	if (isfinite(_position(2))) {
		// Hold the altitude where the task started.
		_velocity_setpoint(2) = 0.f;
		_acceleration_setpoint(2) = NAN;

	} else if (isfinite(_velocity(2))) {
		_velocity_setpoint(2) = _param_mpc_land_speed.get();
		_position_setpoint(2) = NAN;
		_acceleration_setpoint(2) = NAN;
	}

	return ret;
}
