/*
 * The body-rate PID (see rate_control.hpp).
 */
#include "rate_control.hpp"

#include <math.h>

using matrix::Vector3f;

namespace
{
// 1 / (400 deg/s in rad/s): the integral gain fades quadratically with the error and is zero from
// 400 deg/s on, so a large transient (a flip, a collision) does not wind the integral up.
constexpr float kIntegralFadeFactor = 0.14323945f;
}

void RateControl::setPidGains(const Vector3f &P, const Vector3f &I, const Vector3f &D)
{
	_gain_p = P;
	_gain_i = I;
	_gain_d = D;
}

void RateControl::setSaturationStatus(const matrix::Vector<bool, 3> &saturation_positive,
				      const matrix::Vector<bool, 3> &saturation_negative)
{
	_control_allocator_saturation_positive = saturation_positive;
	_control_allocator_saturation_negative = saturation_negative;
}

void RateControl::setPositiveSaturationFlag(size_t axis, bool is_saturated)
{
	if (axis < 3) {
		_control_allocator_saturation_positive(axis) = is_saturated;
	}
}

void RateControl::setNegativeSaturationFlag(size_t axis, bool is_saturated)
{
	if (axis < 3) {
		_control_allocator_saturation_negative(axis) = is_saturated;
	}
}

Vector3f RateControl::update(const Vector3f &rate, const Vector3f &rate_sp, const Vector3f &angular_accel,
			     const float dt, const bool landed)
{
	const Vector3f rate_error = rate_sp - rate;

	const Vector3f torque = _gain_p.emult(rate_error) + _rate_int - _gain_d.emult(angular_accel)
				+ _gain_ff.emult(rate_sp);

	// While on the ground the integral would only collect ground contact forces: keep it as it is.
	if (!landed) {
		updateIntegral(rate_error, dt);
	}

	return torque;
}

void RateControl::updateIntegral(const Vector3f &rate_error, const float dt)
{
	for (size_t i = 0; i < 3; i++) {
		float error = rate_error(i);
		float i_factor = 1.f;

		const bool stop_positive = _control_allocator_saturation_positive(i) && error > 0.f;
		const bool stop_negative = _control_allocator_saturation_negative(i) && error < 0.f;

		if (stop_positive || stop_negative) {
			error = 0.f;

		} else {
			const float scaled = error * kIntegralFadeFactor;
			i_factor = fmaxf(0.f, 1.f - scaled * scaled);
		}

		const float candidate = _rate_int(i) + i_factor * _gain_i(i) * error * dt;

		if (isfinite(candidate)) {
			_rate_int(i) = fminf(fmaxf(candidate, -_lim_int(i)), _lim_int(i));
		}
	}
}

void RateControl::getRateControlStatus(rate_ctrl_status_s &rate_ctrl_status) const
{
	rate_ctrl_status.rollspeed_integ = _rate_int(0);
	rate_ctrl_status.pitchspeed_integ = _rate_int(1);
	rate_ctrl_status.yawspeed_integ = _rate_int(2);
}
