/*
 * Stick input (see Sticks.hpp).
 */
#include "Sticks.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <math.h>

using matrix::Vector2f;

namespace
{
// Turns stick records into an availability flag and shaped stick values.
// checkAndUpdateStickInputs() must run before the getters in a cycle, because they work on the
// positions it stored, and those are zero while the input is unusable. The two static helpers
// change the caller's vector and use no member state.
constexpr float kExpo = 0.6f;
} // namespace

Sticks::Sticks(ModuleParams *parent) : ModuleParams(parent)
{
}

bool Sticks::checkAndUpdateStickInputs()
{
	manual_control_setpoint_s manual_control_setpoint;

	if (_manual_control_setpoint_sub.update(&manual_control_setpoint)) {
		_positions(0) = manual_control_setpoint.roll;
		_positions(1) = manual_control_setpoint.pitch;
		_positions(2) = manual_control_setpoint.yaw;
		_positions(3) = manual_control_setpoint.throttle;

		_aux_positions(0) = manual_control_setpoint.aux1;
		_aux_positions(1) = manual_control_setpoint.aux2;
		_aux_positions(2) = manual_control_setpoint.aux3;
		_aux_positions(3) = manual_control_setpoint.aux4;
		_aux_positions(4) = manual_control_setpoint.aux5;
		_aux_positions(5) = manual_control_setpoint.aux6;

		// One NaN or infinite stick makes the whole record unusable, even when it is marked valid.
		_input_available = manual_control_setpoint.valid && _positions.isAllFinite();

	} else {
		failsafe_flags_s failsafe_flags;

		// Read only when no stick record is new. A cleared flag does not restore the input; that
		// takes a valid record.
		if (_failsafe_flags_sub.update(&failsafe_flags) && failsafe_flags.manual_control_signal_lost) {
			_input_available = false;
		}
	}

	if (!_input_available) {
		_positions.setZero();
	}

	return _input_available;
}

Vector2f Sticks::getPitchRollExpo() const
{
	// Pitch comes first, giving (forward, right), although _positions stores roll first.
	return {math::expo_deadzone(getPitch(), kExpo, _param_man_deadzone.get()),
		math::expo_deadzone(getRoll(), kExpo, _param_man_deadzone.get())};
}

float Sticks::getYawExpo(float expo) const
{
	return math::expo_deadzone(getYaw(), expo, _param_man_deadzone.get());
}

float Sticks::getThrottleZeroCenteredExpo(float expo) const
{
	return math::expo_deadzone(getThrottleZeroCentered(), expo, _param_man_deadzone.get());
}

void Sticks::limitStickUnitLengthXY(Vector2f &v)
{
	const float vl = v.norm();

	// (1, 1) has length 1.414 and becomes (0.707, 0.707); a zero vector never reaches the
	// division.
	if (vl > 1.f) {
		v /= vl;
	}
}

void Sticks::rotateIntoHeadingFrameXY(Vector2f &v, float yaw, float yaw_setpoint)
{
	const float yaw_rotate = isfinite(yaw_setpoint) ? yaw_setpoint : yaw;
	const float c = cosf(yaw_rotate);
	const float s = sinf(yaw_rotate);
	v = Vector2f(c * v(0) - s * v(1), s * v(0) + c * v(1));
}
