/*
 * The descend task (see FlightTaskDescend.hpp).
 */
#include "FlightTaskDescend.hpp"

namespace
{
constexpr float kThrottleAcceleration = 10.f;     // m/s^2 per full raw throttle, without a vertical velocity
} // namespace

bool FlightTaskDescend::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);
	// Set after the base activation, which puts the gear request back to GEAR_KEEP.
	_gear.landing_gear = landing_gear_s::GEAR_DOWN;
	return ret;
}

bool FlightTaskDescend::update()
{
	const bool ret = FlightTask::update();

	// Both vertical setpoints are written afresh every cycle, so the stick scaling below starts
	// from the plain descent and does not build up over cycles.
	if (isfinite(_velocity(2))) {
		_velocity_setpoint(2) = _param_mpc_land_speed.get();
		_acceleration_setpoint(2) = NAN;

	} else {
		_velocity_setpoint(2) = NAN;
		_acceleration_setpoint(2) = kBlindDescentAcceleration;
	}

	if (_param_mpc_land_rc_help.get() && _sticks.checkAndUpdateStickInputs()) {
		_stick_yaw.generateYawSetpoint(_yawspeed_setpoint, _yaw_setpoint, _sticks.getYawExpo(kStickExpo), _yaw,
					       _deltatime);
		_acceleration_setpoint.xy() = _stick_tilt_xy.generateAccelerationSetpoints(_sticks.getPitchRollExpo(),
					      _deltatime, _yaw, _yaw_setpoint);
		// One of these two lines acts, as NaN stays NaN through the arithmetic. With a vertical
		// velocity, throttle 1 stops the descent (factor 0) and -1 doubles it. Without one,
		// throttle 0.1 gives 0.3 - 0.1 * 10 = -0.7 m/s^2, which is upward.
		_velocity_setpoint(2) *= 1.f - _sticks.getThrottleZeroCenteredExpo(kStickExpo);
		_acceleration_setpoint(2) -= _sticks.getThrottleZeroCentered() * kThrottleAcceleration;

	} else {
		_acceleration_setpoint(0) = _acceleration_setpoint(1) = 0.f;
		_yawspeed_setpoint = NAN;

		// Keep the heading the task started with.
		if (!isfinite(_yaw_setpoint)) {
			_yaw_setpoint = _yaw;
		}
	}

	return ret;
}
