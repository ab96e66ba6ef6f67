/*
 * The fixed-wing attitude loop's roll, pitch, yaw and wheel controllers (see fw_controllers.hpp).
 */
#include "fw_controllers.hpp"

#include <lib/geo/geo.h>
#include <lib/mathlib/math/Functions.hpp>
#include <matrix/math.hpp>

#include <math.h>

namespace
{
// Turns attitude errors into body-rate setpoints for roll, pitch and yaw, and a heading error into
// a steering command. Each controller stores its last result and returns it when an input is not
// finite, which is what this helper detects. Roll and pitch take the yaw controller's Euler rate,
// yaw takes the pitch controller's, so the caller passes these between them. The wheel works in
// two stages: control_attitude() sets the yaw rate that control_bodyrate() then follows.
bool all_finite(float a, float b, float c, float d)
{
	return isfinite(a) && isfinite(b) && isfinite(c) && isfinite(d);
}
}

float RollController::control_roll(float roll_setpoint, float euler_yaw_rate_setpoint, float roll, float pitch)
{
	if (!all_finite(roll_setpoint, euler_yaw_rate_setpoint, roll, pitch)) {
		return _body_rate_setpoint;
	}

	_euler_rate_setpoint = (roll_setpoint - roll) / _tc;
	// The limit is zero until set_max_rate() is called, and the output with it.
	_body_rate_setpoint = math::constrain(_euler_rate_setpoint - sinf(pitch) * euler_yaw_rate_setpoint,
					      -_max_rate, _max_rate);
	return _body_rate_setpoint;
}

float PitchController::control_pitch(float pitch_setpoint, float euler_yaw_rate_setpoint, float roll, float pitch)
{
	if (!all_finite(pitch_setpoint, euler_yaw_rate_setpoint, roll, pitch)) {
		return _body_rate_setpoint;
	}

	_euler_rate_setpoint = (pitch_setpoint - pitch) / _tc;
	const float body_rate = cosf(roll) * _euler_rate_setpoint + cosf(pitch) * sinf(roll) * euler_yaw_rate_setpoint;
	// The negative limit is given as a positive size, so nose-down can be held tighter than
	// nose-up.
	_body_rate_setpoint = math::constrain(body_rate, -_max_rate_neg, _max_rate_pos);
	return _body_rate_setpoint;
}

float YawController::control_yaw(float roll_setpoint, float euler_pitch_rate_setpoint, float roll, float pitch,
				 float airspeed)
{
	if (!all_finite(roll_setpoint, euler_pitch_rate_setpoint, roll, pitch) || !isfinite(airspeed)) {
		return _body_rate_setpoint;
	}

	const float deg80 = math::radians(80.f);
	const float deg100 = math::radians(100.f);
	const bool inverted = fabsf(roll) >= math::radians(90.f);
	float constrained_roll;

	if (!inverted) {
		// Keeps the tangent below about 5.7; it grows without bound towards 90 deg.
		constrained_roll = math::constrain(roll, -deg80, deg80);

	} else if (roll > 0.f) {
		constrained_roll = math::constrain(roll, deg100, static_cast<float>(matrix::kPi));

	} else {
		constrained_roll = math::constrain(roll, -static_cast<float>(matrix::kPi), -deg100);
	}

	// Turn no harder than asked: a level setpoint while banked gives no turn rate.
	constrained_roll = math::constrain(constrained_roll, -fabsf(roll_setpoint), fabsf(roll_setpoint));

	if (!inverted) {
		_euler_rate_setpoint = tanf(constrained_roll) * cosf(pitch) * CONSTANTS_STANDARD_GRAVITY / airspeed;
		const float body_rate = -sinf(roll) * euler_pitch_rate_setpoint
					+ cosf(roll) * cosf(pitch) * _euler_rate_setpoint;
		_body_rate_setpoint = math::constrain(body_rate, -_max_rate, _max_rate);
	}

	if (!isfinite(_body_rate_setpoint)) {
		_body_rate_setpoint = 0.f;
	}

	return _body_rate_setpoint;
}

float WheelController::control_attitude(float yaw_setpoint, float yaw)
{
	if (!isfinite(yaw_setpoint) || !isfinite(yaw)) {
		return _body_rate_setpoint;
	}

	// Takes the short way round: from 179 to -179 deg the error is +2 deg, not -358.
	const float yaw_error = matrix::wrap_pi(yaw_setpoint - yaw);
	_body_rate_setpoint = yaw_error / _tc;

	// A limit of 0.01 rad/s or less means no limit.
	if (_max_rate > 0.01f) {
		_body_rate_setpoint = math::constrain(_body_rate_setpoint, -_max_rate, _max_rate);
	}

	return _body_rate_setpoint;
}

float WheelController::control_bodyrate(float dt, float body_z_rate, float groundspeed, float groundspeed_scaler)
{
	if (!isfinite(body_z_rate) || !isfinite(groundspeed) || !isfinite(groundspeed_scaler)) {
		return math::constrain(_last_output, -1.f, 1.f);
	}

	const float rate_error = _body_rate_setpoint - body_z_rate;

	if (_k_i > 0.f && groundspeed > 1.f) {
		float increment = rate_error * dt * groundspeed_scaler * groundspeed_scaler;

		// While the output is beyond its range, the integrator only moves back towards it.
		if (_last_output < -1.f && increment < 0.f) {
			increment = 0.f;

		} else if (_last_output > 1.f && increment > 0.f) {
			increment = 0.f;
		}

		// The gain is applied before summing, so changing it later does not rescale what is
		// already stored.
		_integrator = math::constrain(_integrator + increment * _k_i, -_integrator_max, _integrator_max);
	}

	// Stored before clamping, because the windup check above needs to see how far the output went
	// past -1 or 1.
	_last_output = _body_rate_setpoint * _k_ff * groundspeed_scaler
		       + rate_error * _k_p * groundspeed_scaler * groundspeed_scaler + _integrator;
	return math::constrain(_last_output, -1.f, 1.f);
}
