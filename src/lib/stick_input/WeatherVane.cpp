/*
 * Weather vane (see WeatherVane.hpp).
 */
#include "WeatherVane.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <matrix/math.hpp>

#include <math.h>

using matrix::Dcmf;
using matrix::Quatf;
using matrix::Vector3f;

// Decides whether weather vaning applies and derives a yaw rate from the demanded tilt. update()
// refreshes the mode flags and the result of isActive(). getWeathervaneYawrate() works
// independently of it: it reads the attitude setpoint and heading itself and does not check
// whether the function is active, so that is left to the caller.
WeatherVane::WeatherVane(ModuleParams *parent) : ModuleParams(parent)
{
}

void WeatherVane::update()
{
	vehicle_control_mode_s vehicle_control_mode;

	if (_vehicle_control_mode_sub.update(&vehicle_control_mode)) {
		_flag_control_manual_enabled = vehicle_control_mode.flag_control_manual_enabled;
		_flag_control_position_enabled = vehicle_control_mode.flag_control_position_enabled;
	}

	// Manual modes: only with position control; automatic modes: unless excluded.
	const bool mode_allows = _flag_control_manual_enabled ? _flag_control_position_enabled : !_navigator_force_disabled;
	// Recomputed on each call, even without a new mode message, because the exclusion flag may
	// have changed.
	_is_active = _param_wv_en.get() && mode_allows;
}

float WeatherVane::getWeathervaneYawrate()
{
	vehicle_attitude_setpoint_s vehicle_attitude_setpoint{};
	// The identity attitude has a vertical thrust axis, which gives zero roll and so zero yaw
	// rate.
	vehicle_attitude_setpoint.q_d[0] = 1.f;
	_vehicle_attitude_setpoint_sub.copy(&vehicle_attitude_setpoint);

	vehicle_local_position_s vehicle_local_position{};
	_vehicle_local_position_sub.copy(&vehicle_local_position);
	const float heading = isfinite(vehicle_local_position.heading) ? vehicle_local_position.heading : 0.f;

	// The desired thrust axis, in the frame of the vehicle's heading.
	const Dcmf R_sp{Quatf(vehicle_attitude_setpoint.q_d)};
	// The third column of the rotation matrix is the body z axis in the earth frame.
	const Vector3f body_z_sp(R_sp(0, 2), R_sp(1, 2), R_sp(2, 2));
	const Vector3f rotated_z_sp = Vector3f(Dcmf(matrix::Eulerf(0.f, 0.f, -heading)) * body_z_sp).unit();

	// Positive for a roll to the right.
	const float roll_sp = -asinf(math::constrain(rotated_z_sp(1), -1.f, 1.f));
	// With the heading removed, the y component is -sin(roll) whatever the pitch.
	const float roll_min = math::radians(_param_wv_roll_min.get());
	float roll_exceeding_treshold = 0.f;

	// Subtracting the threshold makes the output start from zero: with 1 degree, a roll of 3 gives
	// 2 and -3 gives -2.
	if (roll_sp > roll_min) {
		roll_exceeding_treshold = roll_sp - roll_min;

	} else if (roll_sp < -roll_min) {
		roll_exceeding_treshold = roll_sp + roll_min;
	}

	const float yawrate_max = math::radians(_param_wv_yrate_max.get());
	return math::constrain(roll_exceeding_treshold * _param_wv_gain.get(), -yawrate_max, yawrate_max);
}
