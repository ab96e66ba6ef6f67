/*
 * AttitudeControl: the multicopter's quaternion attitude controller, giving the tilt priority
 * over the yaw.
 *
 * The thrust axis is the one that moves the vehicle, so the controller first turns it onto the
 * desired one with the least rotation and commands only a share (the yaw weight) of the
 * remaining heading error; the yaw gain is divided by that weight so that the full heading error
 * is still answered with the configured gain once the tilt is right. Output: body rates (rad/s)
 * clamped per axis.
 *
 * Plain class; no allocation, no locks.
 */
#pragma once

#include <matrix/math.hpp>

class AttitudeControl
{
public:
	AttitudeControl() = default;

	/* P gains (roll, pitch, yaw in 1/s) and the yaw weight in [0, 1]. */
	void setProportionalGain(const matrix::Vector3f &proportional_gain, float yaw_weight);

	/* Body-rate limits (rad/s) of the output. */
	void setRateLimit(const matrix::Vector3f &rate_limit) { _rate_limit = rate_limit; }

	/* The attitude setpoint (normalised here) and a yaw-rate feed-forward (rad/s, NaN for none). */
	void setAttitudeSetpoint(const matrix::Quatf &qd, float yawspeed_setpoint);

	/* Rotates the setpoint by q_delta (an estimator reset moved the attitude by it). */
	void adaptAttitudeSetpoint(const matrix::Quatf &q_delta);

	/* The body-rate setpoint (rad/s) for the attitude q. */
	matrix::Vector3f update(const matrix::Quatf &q) const;

private:
	matrix::Vector3f _proportional_gain;
	matrix::Vector3f _rate_limit;
	float _yaw_w{0.f};

	matrix::Quatf _attitude_setpoint_q{1.f, 0.f, 0.f, 0.f};
	float _yawspeed_setpoint{0.f};
};

namespace AttitudeControlMath
{

/*
 * On a VTOL the stick tilt is given relative to the current heading while the yaw setpoint may
 * differ from it: replaces q_sp_tilt by the tilt that, applied after q_sp_yaw, tilts the vehicle
 * the way the sticks ask relative to where it points now.
 */
void correctTiltSetpointForYawError(matrix::Quatf &q_sp_tilt, const matrix::Quatf &q_att,
				    const matrix::Quatf &q_sp_yaw);

} // namespace AttitudeControlMath
