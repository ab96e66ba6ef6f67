/*
 * Tilt-prioritised attitude control (see attitude_control.hpp).
 */
#include "attitude_control.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <float.h>
#include <math.h>

using matrix::Quatf;
using matrix::Vector3f;

void AttitudeControl::setProportionalGain(const Vector3f &proportional_gain, const float yaw_weight)
{
	_yaw_w = math::constrain(yaw_weight, 0.f, 1.f);
	_proportional_gain = proportional_gain;

	// Only the weighted share of the heading error is commanded: scale the gain back up so that
	// the full error is answered with the configured gain.
	if (_yaw_w > 1e-4f) {
		_proportional_gain(2) /= _yaw_w;
	}
}

void AttitudeControl::setAttitudeSetpoint(const Quatf &qd, const float yawspeed_setpoint)
{
	_attitude_setpoint_q = qd.unit();
	_yawspeed_setpoint = yawspeed_setpoint;
}

void AttitudeControl::adaptAttitudeSetpoint(const Quatf &q_delta)
{
	_attitude_setpoint_q = (q_delta * _attitude_setpoint_q).unit();
}

Vector3f AttitudeControl::update(const Quatf &q) const
{
	Quatf qd = _attitude_setpoint_q;

	// The thrust axis now and as desired, in the earth frame.
	const Vector3f e_z = q.dcm_z();
	const Vector3f e_z_d = qd.dcm_z();
	Quatf qd_red(e_z, e_z_d);

	if (fabsf(qd_red(1)) > 1.f - 1e-5f || fabsf(qd_red(2)) > 1.f - 1e-5f) {
		// Almost upside down relative to the setpoint: the least tilt rotation is not defined,
		// use the full attitude instead.
		qd_red = qd;

	} else {
		// Least rotation of the tilt, keeping the current heading.
		qd_red = qd_red * q;
	}

	// The heading rotation still missing after the tilt, of which only the yaw weight's share is
	// commanded.
	Quatf q_mix = qd_red.inversed() * qd;
	q_mix.canonicalize();
	q_mix(0) = math::constrain(q_mix(0), -1.f, 1.f);
	q_mix(3) = math::constrain(q_mix(3), -1.f, 1.f);
	qd = qd_red * Quatf(cosf(_yaw_w * acosf(q_mix(0))), 0.f, 0.f, sinf(_yaw_w * asinf(q_mix(3))));

	const Quatf qe = (q.inversed() * qd).canonical();
	const Vector3f eq = qe.imag() * 2.f;

	Vector3f rate_setpoint = eq.emult(_proportional_gain);

	if (isfinite(_yawspeed_setpoint)) {
		// The yaw rate is about the earth's vertical, which is not the body z axis when tilted.
		rate_setpoint += q.inversed().dcm_z() * _yawspeed_setpoint;
	}

	for (int i = 0; i < 3; i++) {
		rate_setpoint(i) = math::constrain(rate_setpoint(i), -_rate_limit(i), _rate_limit(i));
	}

	return rate_setpoint;
}

namespace AttitudeControlMath
{

void correctTiltSetpointForYawError(Quatf &q_sp_tilt, const Quatf &q_att, const Quatf &q_sp_yaw)
{
	const Vector3f z_unit(0.f, 0.f, 1.f);

	// The heading part of the current attitude.
	const Quatf q_tilt(z_unit, q_att.dcm_z());
	const Quatf q_yaw = q_tilt.inversed() * q_att;

	const Quatf q_comp = q_sp_yaw.inversed() * q_yaw * q_sp_tilt;
	q_sp_tilt = Quatf(z_unit, q_comp.dcm_z());
}

} // namespace AttitudeControlMath
