// The tilt-prioritised quaternion attitude controller.

#include "attitude_control.hpp"

#include <gtest/gtest.h>

#include <math.h>

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;

namespace
{

constexpr float kDegToRad = 0.017453292f;

AttitudeControl make_controller(float roll_p, float yaw_weight, float yaw_p = 2.8f, float rate_max_deg = 220.f)
{
	AttitudeControl control;
	control.setProportionalGain(Vector3f(roll_p, roll_p, yaw_p), yaw_weight);
	control.setRateLimit(Vector3f(rate_max_deg, rate_max_deg, rate_max_deg) * kDegToRad);
	return control;
}

Quatf euler(float roll, float pitch, float yaw)
{
	return Quatf(Eulerf(roll, pitch, yaw));
}

void expect_vector_near(const Vector3f &actual, const Vector3f &expected, float tolerance)
{
	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(actual(i), expected(i), tolerance) << "axis " << i;
	}
}

TEST(AttitudeControl, StartsWithTheIdentitySetpoint)
{
	AttitudeControl control = make_controller(8.f, 0.4f);
	expect_vector_near(control.update(Quatf(1.f, 0.f, 0.f, 0.f)), Vector3f(), 1e-7f);
}

TEST(AttitudeControl, RollErrorIsAnsweredWithTheRollGain)
{
	struct Case {
		const char *name;
		float roll_p;
		float rate;
	};

	const Case cases[] = {
		{"airframe gain 8", 8.f, 0.79967f},
		{"compiled gain 4", 4.f, 0.39983f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AttitudeControl control = make_controller(c.roll_p, 0.4f);
		control.setAttitudeSetpoint(euler(0.1f, 0.f, 0.f), 0.f);
		const Vector3f rates = control.update(Quatf(1.f, 0.f, 0.f, 0.f));
		EXPECT_NEAR(rates(0), c.rate, 1e-5f); // 2 sin(0.05) P
		EXPECT_NEAR(rates(1), 0.f, 1e-6f);
		EXPECT_NEAR(rates(2), 0.f, 1e-6f);
	}
}

TEST(AttitudeControl, OnlyTheYawWeightShareOfTheHeadingErrorIsCommanded)
{
	struct Case {
		const char *name;
		float yaw_weight;
		float feed_forward;
		float yaw_rate;
	};

	const Case cases[] = {
		// 2 sin(0.4 * 0.1) * 4 / 0.4
		{"weight 0.4", 0.4f, 0.f, 0.79979f},
		{"weight 1", 1.f, 0.f, 2.f * sinf(0.1f) * 4.f},
		// Nothing but the feed-forward, and the gain is not divided by zero.
		{"weight 0", 0.f, 0.f, 0.f},
		{"weight 0 with feed-forward", 0.f, 0.5f, 0.5f},
		{"non-finite feed-forward is not added", 1.f, NAN, 2.f * sinf(0.1f) * 4.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AttitudeControl control = make_controller(8.f, c.yaw_weight, 4.f);
		control.setAttitudeSetpoint(euler(0.f, 0.f, 0.2f), c.feed_forward);
		const Vector3f rates = control.update(Quatf(1.f, 0.f, 0.f, 0.f));
		EXPECT_NEAR(rates(0), 0.f, 1e-6f);
		EXPECT_NEAR(rates(1), 0.f, 1e-6f);
		EXPECT_NEAR(rates(2), c.yaw_rate, 1e-5f);
	}
}

TEST(AttitudeControl, TiltIsCorrectedBeforeTheHeading)
{
	// Roll and heading errors together: the tilt is corrected by the least rotation, so the roll
	// rate equals that of a pure roll error, and the yaw rate is the weighted heading share.
	AttitudeControl control = make_controller(8.f, 0.4f, 4.f, 2000.f);
	control.setAttitudeSetpoint(euler(0.f, 0.f, 0.2f) * euler(0.1f, 0.f, 0.f), 0.f);
	const Vector3f rates = control.update(Quatf(1.f, 0.f, 0.f, 0.f));
	EXPECT_GT(rates(0), 0.f);
	EXPECT_NEAR(rates(2), 0.79979f, 2e-3f);
}

TEST(AttitudeControl, UpsideDownSetpointUsesTheFullQuaternion)
{
	// Thrust axes (nearly) opposite: the least tilt rotation is undefined, and the full setpoint
	// serves as the reduced one. Its heading part (a body yaw of 0.5 before a roll of 179.7
	// degrees) is then not weighted down: the pitch-axis error is 2 sin(0.25) rather than the
	// 2 sin(0.1) of a heading error cut to its 0.4 share.
	AttitudeControl control = make_controller(8.f, 0.4f, 4.f, 100000.f);
	const Quatf qd = euler(179.7f * kDegToRad, 0.f, 0.f) * euler(0.f, 0.f, 0.5f);
	control.setAttitudeSetpoint(qd, 0.f);
	const Vector3f rates = control.update(Quatf(1.f, 0.f, 0.f, 0.f));

	const Quatf qe = qd.canonical();
	expect_vector_near(rates, Vector3f(2.f * qe(1) * 8.f, 2.f * qe(2) * 8.f, 2.f * qe(3) * 4.f / 0.4f), 1e-3f);
	EXPECT_NEAR(rates(1), -2.f * sinf(0.25f) * 8.f, 1e-2f);
}

TEST(AttitudeControl, OutputIsClampedPerAxis)
{
	AttitudeControl control;
	control.setProportionalGain(Vector3f(8.f, 8.f, 4.f), 1.f);
	control.setRateLimit(Vector3f(220.f, 100.f, 200.f) * kDegToRad);
	control.setAttitudeSetpoint(euler(1.f, 0.f, 0.f), 0.f);
	EXPECT_FLOAT_EQ(control.update(Quatf(1.f, 0.f, 0.f, 0.f))(0), 220.f * kDegToRad);

	control.setAttitudeSetpoint(euler(0.f, -1.f, 0.f), 0.f);
	EXPECT_FLOAT_EQ(control.update(Quatf(1.f, 0.f, 0.f, 0.f))(1), -100.f * kDegToRad);
}

TEST(AttitudeControl, YawRateFeedForwardTurnsAboutTheEarthVertical)
{
	AttitudeControl control = make_controller(8.f, 0.4f);
	const Quatf q = euler(0.3f, 0.f, 0.f);
	control.setAttitudeSetpoint(q, 1.f);
	expect_vector_near(control.update(q), Vector3f(0.f, sinf(0.3f), cosf(0.3f)), 1e-5f);
}

TEST(AttitudeControl, SetpointFollowsAnEstimatorReset)
{
	AttitudeControl control = make_controller(8.f, 0.4f);
	control.setAttitudeSetpoint(euler(0.f, 0.f, 0.5f), 0.f);
	control.adaptAttitudeSetpoint(euler(0.f, 0.f, 0.1f));
	expect_vector_near(control.update(euler(0.f, 0.f, 0.6f)), Vector3f(), 1e-5f);
}

TEST(AttitudeControlMath, TiltIsGivenRelativeToTheCurrentHeading)
{
	// Pointing north, the heading setpoint is east: a stick tilt to the right must tilt the
	// vehicle to the right of where it points now, not of the heading setpoint.
	const Quatf q_att = euler(0.f, 0.f, 0.f);
	const Quatf q_sp_yaw = euler(0.f, 0.f, M_PI_2);
	const Quatf q_tilt_right = euler(0.2f, 0.f, 0.f);

	Quatf q_sp_tilt = q_tilt_right;
	AttitudeControlMath::correctTiltSetpointForYawError(q_sp_tilt, q_att, q_sp_yaw);
	expect_vector_near((q_sp_yaw * q_sp_tilt).dcm_z(), (q_att * q_tilt_right).dcm_z(), 1e-5f);

	// With the heading setpoint on the current heading nothing changes.
	q_sp_tilt = q_tilt_right;
	AttitudeControlMath::correctTiltSetpointForYawError(q_sp_tilt, euler(0.f, 0.f, 0.7f), euler(0.f, 0.f, 0.7f));
	expect_vector_near(q_sp_tilt.dcm_z(), q_tilt_right.dcm_z(), 1e-5f);
}

} // namespace
