/*
 * Position-slow mode (see FlightTaskManualAccelerationSlow.hpp).
 */
#include "FlightTaskManualAccelerationSlow.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <algorithm>
#include <float.h>

using matrix::Quatf;
using matrix::Vector3f;

// Parameters count the inputs from 1 and the array from 0: input 1 reads element 0, input 6 or
// more reads element 5. Zero or less gives a neutral 0.
float FlightTaskManualAccelerationSlow::auxiliaryInput(int32_t input) const
{
	if (input <= 0) {
		return 0.f;
	}

	return _sticks.getAux()(math::constrain(input, static_cast<int32_t>(1), static_cast<int32_t>(6)) - 1);
}

// A straight line from minimum / limit at -1 to 1 at +1, so limit times factor runs from minimum
// to limit. With minimum 1, limit 4 and a centred input, 0.25 + 0.375 = 0.625, which makes the
// limit 2.5.
float FlightTaskManualAccelerationSlow::auxiliaryFactor(int32_t input, float minimum, float limit) const
{
	const float x = auxiliaryInput(input);
	const float m = minimum / std::max(limit, FLT_EPSILON);

	if (x <= -1.f) {
		return m;
	}

	if (x > 1.f) {
		return 1.f;
	}

	return m + (1.f - m) / 2.f + x * (1.f - m) / 2.f;
}

bool FlightTaskManualAccelerationSlow::update()
{
	float horizontal = _param_mpc_vel_manual.get();
	float up = _param_mpc_z_vel_max_up.get();
	float down = _param_mpc_z_vel_max_dn.get();
	float yaw_rate = math::radians(_param_mpc_man_y_max.get());
	bool horizontal_set = false;
	bool vertical_set = false;
	bool yaw_rate_set = false;

	if (_velocity_limits_sub.update()) {
		_velocity_limits_received_before = true;
	}

	// The flag is never cleared, so the last record stays in force in cycles without a new one.
	// Its fields count separately: one that is not finite leaves that limit to the auxiliary input
	// or the default.
	if (_velocity_limits_received_before) {
		const velocity_limits_s &limits = _velocity_limits_sub.get();

		if (isfinite(limits.horizontal_velocity)) {
			horizontal = std::max(limits.horizontal_velocity, _param_mc_slow_min_hvel.get());
			horizontal_set = true;
		}

		if (isfinite(limits.vertical_velocity)) {
			up = down = std::max(limits.vertical_velocity, _param_mc_slow_min_vvel.get());
			vertical_set = true;
		}

		if (isfinite(limits.yaw_rate)) {
			yaw_rate = std::max(limits.yaw_rate, math::radians(_param_mc_slow_min_yawr.get()));
			yaw_rate_set = true;
		}
	}

	if (_param_mc_slow_map_hvel.get() != 0) {
		horizontal *= auxiliaryFactor(_param_mc_slow_map_hvel.get(), _param_mc_slow_min_hvel.get(), horizontal);
		horizontal_set = true;
	}

	if (_param_mc_slow_map_vvel.get() != 0) {
		const float min_vertical = _param_mc_slow_min_vvel.get();
		// Up and down may start from different limits, so each needs its own factor; both still
		// reach the same minimum at -1.
		up *= auxiliaryFactor(_param_mc_slow_map_vvel.get(), min_vertical, up);
		down *= auxiliaryFactor(_param_mc_slow_map_vvel.get(), min_vertical, down);
		vertical_set = true;
	}

	if (_param_mc_slow_map_yawr.get() != 0) {
		yaw_rate *= auxiliaryFactor(_param_mc_slow_map_yawr.get(), math::radians(_param_mc_slow_min_yawr.get()), yaw_rate);
		yaw_rate_set = true;
	}

	// The MPC_* maxima loaded at the top are only starting values for auxiliary scaling. With
	// neither a record value nor a mapped input, the slow default replaces them.
	if (!horizontal_set) {
		horizontal = _param_mc_slow_def_hvel.get();
	}

	if (!vertical_set) {
		up = down = _param_mc_slow_def_vvel.get();
	}

	if (!yaw_rate_set) {
		yaw_rate = math::radians(_param_mc_slow_def_yawr.get());
	}

	// The limits have to be in place before the base update, which turns the sticks into setpoints
	// with them.
	_stick_acceleration_xy.setVelocityConstraint(horizontal);
	_velocity_constraint_up = up;
	_velocity_constraint_down = down;
	_stick_yaw.setYawspeedConstraint(yaw_rate);

	const bool ret = FlightTaskManualAcceleration::update();

	_takeoff_status_sub.update();
	const bool in_flight = _takeoff_status_sub.get().takeoff_state == takeoff_status_s::TAKEOFF_STATE_FLIGHT;

	// Telemetry is checked first so that reports are also taken in on the ground, where the second
	// condition fails.
	if (_gimbal.checkForTelemetry(_time_stamp_current) && in_flight) {
		// The yaw stick turns the gimbal, and the vehicle follows its heading.
		_gimbal.acquireGimbalControlIfNeeded();
		// Overrides the yaw rate the base update has just produced, hence its place after that
		// call. The gimbal receives the same rate below, so both turn together.
		_yawspeed_setpoint = yaw_rate * _sticks.getYaw();
		const float pitch_rate = yaw_rate * auxiliaryInput(_param_mc_slow_map_ptch.get());
		// The NAN quaternion leaves the attitude open and requests rates only. Without a mapped
		// pitch input the pitch rate is 0.
		_gimbal.publishGimbalManagerSetAttitude(Gimbal::FLAGS_ALL_AXES_LOCKED, Quatf(NAN, NAN, NAN, NAN),
							Vector3f(NAN, pitch_rate, _yawspeed_setpoint));

		// The reported yaw becomes the heading setpoint only when the device confirms exactly the
		// requested lock flags; otherwise the base's yaw setpoint stands.
		if (_gimbal.telemetryFlags() == Gimbal::FLAGS_ALL_AXES_LOCKED) {
			_yaw_setpoint = _gimbal.telemetryYaw();
		}

	} else {
		_gimbal.releaseGimbalControlIfNeeded();
	}

	return ret;
}
