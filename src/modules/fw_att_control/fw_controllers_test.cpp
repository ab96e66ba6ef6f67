// The roll, pitch, yaw and wheel controllers of the fixed-wing attitude loop, as plain values.

#include "fw_controllers.hpp"

#include <gtest/gtest.h>

#include <math.h>

namespace
{

// Checks the four controllers by calling them directly, with times, airspeed and gains passed in
// as numbers, so no module or clock is involved. The make_ functions give them fixed limits and
// gains from which the expected values are derived. A fresh controller starts with all outputs at
// zero, and since each one keeps its last result, the order of calls within a test is part of what
// is tested.
constexpr float kDeg = 0.017453292f;

RollController make_roll()
{
	RollController c;
	c.set_time_constant(0.4f);
	c.set_max_rate(70.f * kDeg);
	return c;
}

// The two limits differ so that a mix-up of nose-up and nose-down shows in the limit test.
PitchController make_pitch()
{
	PitchController c;
	c.set_time_constant(0.4f);
	c.set_max_rate_pos(60.f * kDeg);
	c.set_max_rate_neg(30.f * kDeg);
	return c;
}

YawController make_yaw()
{
	YawController c;
	c.set_max_rate(50.f * kDeg);
	return c;
}

TEST(FwControllers, CoordinatedTurnAtTwentyDegreesOfBank)
{
	RollController roll = make_roll();
	PitchController pitch = make_pitch();
	YawController yaw = make_yaw();

	// Banked 20 deg, asked for 30 deg, level, 15 m/s.
	EXPECT_NEAR(roll.control_roll(30.f * kDeg, yaw.get_euler_rate_setpoint(), 20.f * kDeg, 0.f), 0.436332f, 1e-5f);
	// The yaw controller has not run yet and its Euler rate is zero, so a level pitch setpoint
	// asks for nothing in this first cycle.
	EXPECT_NEAR(pitch.control_pitch(0.f, yaw.get_euler_rate_setpoint(), 20.f * kDeg, 0.f), 0.f, 1e-6f);
	EXPECT_NEAR(yaw.control_yaw(30.f * kDeg, pitch.get_euler_rate_setpoint(), 20.f * kDeg, 0.f, 15.f), 0.223605f, 1e-5f);
	EXPECT_NEAR(yaw.get_euler_rate_setpoint(), 0.237955f, 1e-5f);

	// The next cycle's pitch holds the nose up against the turn rate.
	EXPECT_NEAR(pitch.control_pitch(0.f, yaw.get_euler_rate_setpoint(), 20.f * kDeg, 0.f), 0.081385f, 1e-5f);
	// Roll does not change with the turn rate, because the coupling term is multiplied by
	// sin(pitch) and pitch is zero.
	EXPECT_NEAR(roll.control_roll(30.f * kDeg, yaw.get_euler_rate_setpoint(), 20.f * kDeg, 0.f), 0.436332f, 1e-5f);
}

TEST(FwControllers, RollAndPitchLimits)
{
	struct Case {
		const char *name;
		float setpoint;
		float roll_rate;
		float pitch_rate;
	};

	// With a 0.4 s time constant 10 deg asks for 25 deg/s and passes, while 60 deg asks for 150
	// deg/s and meets each controller's own limit.
	const Case cases[] = {
		{"within the limits", 10.f * kDeg, 0.436332f, 0.436332f},
		{"positive limits", 60.f * kDeg, 70.f * kDeg, 60.f * kDeg},
		{"negative limits differ for pitch", -60.f * kDeg, -70.f * kDeg, -30.f * kDeg},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RollController roll = make_roll();
		PitchController pitch = make_pitch();
		EXPECT_NEAR(roll.control_roll(c.setpoint, 0.f, 0.f, 0.f), c.roll_rate, 1e-5f);
		EXPECT_NEAR(pitch.control_pitch(c.setpoint, 0.f, 0.f, 0.f), c.pitch_rate, 1e-5f);
	}
}

TEST(FwControllers, NonFiniteInputsKeepThePreviousOutputs)
{
	RollController roll = make_roll();
	PitchController pitch = make_pitch();
	YawController yaw = make_yaw();
	const float r = roll.control_roll(10.f * kDeg, 0.f, 0.f, 0.f);
	const float p = pitch.control_pitch(5.f * kDeg, 0.f, 0.f, 0.f);
	const float y = yaw.control_yaw(30.f * kDeg, 0.f, 20.f * kDeg, 0.f, 15.f);
	// A kept value of zero could not be told from an output reset to zero, so the test first makes
	// sure there is something to keep.
	ASSERT_NE(r, 0.f);
	ASSERT_NE(y, 0.f);

	for (float bad : {NAN, INFINITY}) {
		EXPECT_EQ(roll.control_roll(bad, 0.f, 0.f, 0.f), r);
		// Pitch enters the roll law only through the coupling term, which is zero here, yet a bad
		// value must still hold the output.
		EXPECT_EQ(roll.control_roll(0.f, 0.f, 0.f, bad), r);
		EXPECT_EQ(pitch.control_pitch(0.f, bad, 0.f, 0.f), p);
		EXPECT_EQ(yaw.control_yaw(30.f * kDeg, 0.f, bad, 0.f, 15.f), y);
		EXPECT_EQ(yaw.control_yaw(30.f * kDeg, 0.f, 20.f * kDeg, 0.f, bad), y);
	}
}

TEST(FwControllers, YawRateFollowsTheSmallerOfBankAndBankSetpoint)
{
	struct Case {
		const char *name;
		float roll_setpoint;
		float roll;
		float euler_rate;
	};

	// Euler yaw rate = tan(bank) * g / 15 m/s at level pitch.
	const Case cases[] = {
		{"level setpoint while banked: no turn", 0.f, 20.f * kDeg, 0.f},
		{"bank below the setpoint: the bank", 30.f * kDeg, 20.f * kDeg, 0.237955f},
		{"bank beyond the setpoint: the setpoint", 10.f * kDeg, 20.f * kDeg, 0.115278f},
		{"left turn", -30.f * kDeg, -20.f * kDeg, -0.237955f},
		{"steep bank limited to 80 deg", 89.f * kDeg, 85.f * kDeg, 3.707752f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		YawController yaw;
		yaw.set_max_rate(10.f);
		yaw.control_yaw(c.roll_setpoint, 0.f, c.roll, 0.f, 15.f);
		// For the steep row, tan(80 deg) * 9.80665 / 15 = 3.707752 rad/s. The Euler rate is stored
		// before the body-rate limit, so the limit cannot change this value.
		EXPECT_NEAR(yaw.get_euler_rate_setpoint(), c.euler_rate, 1e-4f);
	}
}

TEST(FwControllers, InvertedFlightKeepsTheYawOutputs)
{
	YawController yaw = make_yaw();
	const float turning = yaw.control_yaw(30.f * kDeg, 0.f, 20.f * kDeg, 0.f, 15.f);
	const float euler = yaw.get_euler_rate_setpoint();

	for (float roll : {95.f * kDeg, -95.f * kDeg, 180.f * kDeg}) {
		SCOPED_TRACE(roll);
		// Exact comparison is right here, as the stored number itself is returned. The large bank
		// setpoint rules out that the setpoint limit caused the result.
		EXPECT_EQ(yaw.control_yaw(120.f * kDeg, 0.f, roll, 0.f, 15.f), turning);
		EXPECT_EQ(yaw.get_euler_rate_setpoint(), euler);
	}
}

WheelController make_wheel()
{
	WheelController c;
	c.set_time_constant(0.1f);
	c.set_k_p(0.5f);
	c.set_k_i(0.1f);
	c.set_k_ff(0.2f);
	c.set_integrator_max(0.4f);
	c.set_max_rate(30.f * kDeg);
	return c;
}

TEST(FwControllers, WheelHeadingHoldWrapsAndLimits)
{
	struct Case {
		const char *name;
		float yaw_setpoint;
		float yaw;
		float max_rate;
		float rate;
	};

	// An error of 1 rad over 0.1 s asks for 10 rad/s: the second row cuts it to 30 deg/s, while
	// the last row, with its limit at the 0.01 threshold, lets it through. In the third row 2 deg
	// become 20 deg/s.
	const Case cases[] = {
		{"small error over the time constant", 0.02f, 0.f, 30.f * kDeg, 0.2f},
		{"large error at the limit", 1.f, 0.f, 30.f * kDeg, 30.f * kDeg},
		{"across +-180 deg the short way", -179.f * kDeg, 179.f * kDeg, 30.f * kDeg, 20.f * kDeg},
		{"a limit of 0.01 or less is none", 1.f, 0.f, 0.01f, 10.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		WheelController wheel = make_wheel();
		wheel.set_max_rate(c.max_rate);
		EXPECT_NEAR(wheel.control_attitude(c.yaw_setpoint, c.yaw), c.rate, 1e-4f);
	}
}

TEST(FwControllers, WheelRateStage)
{
	WheelController wheel = make_wheel();
	wheel.control_attitude(0.02f, 0.f); // 0.2 rad/s

	// At 14 m/s over a 7 m/s knee: scaler 0.5. Error 0.2 rad/s.
	const float first = wheel.control_bodyrate(0.01f, 0.f, 14.f, 0.5f);
	// Rate error, time step, scaler squared and integral gain: 0.00005 after one step.
	const float integrator = 0.2f * 0.01f * 0.25f * 0.1f;
	EXPECT_NEAR(wheel.get_integrator(), integrator, 1e-9f);
	// Feed-forward scales with the scaler once, the proportional part with its square: 0.02 +
	// 0.025 + 0.00005 = 0.04505.
	EXPECT_NEAR(first, 0.2f * 0.2f * 0.5f + 0.2f * 0.5f * 0.25f + integrator, 1e-7f);

	// Slower than 1 m/s: no integration.
	wheel.control_bodyrate(0.01f, 0.f, 0.5f, 1.f);
	EXPECT_NEAR(wheel.get_integrator(), integrator, 1e-9f);

	// A non-finite rate returns the last output.
	const float last = wheel.control_bodyrate(0.01f, 0.f, 0.5f, 1.f);
	EXPECT_EQ(wheel.control_bodyrate(0.01f, NAN, 14.f, 0.5f), last);
	EXPECT_EQ(wheel.control_bodyrate(0.01f, 0.f, INFINITY, 0.5f), last);
}

TEST(FwControllers, WheelIntegratorOnlyUnwindsWhileTheOutputIsBeyondItsRange)
{
	WheelController wheel = make_wheel();
	wheel.set_k_ff(10.f); // the feed-forward alone saturates the output
	wheel.control_attitude(0.03f, 0.f); // 0.3 rad/s

	// The unclamped sum is 0.3 * 10 + 0.3 * 0.5 = 3.15 plus the integrator, and the caller gets 1.
	EXPECT_EQ(wheel.control_bodyrate(0.01f, 0.f, 5.f, 1.f), 1.f);
	const float wound = wheel.get_integrator();
	EXPECT_GT(wound, 0.f); // the output was within range before this step

	// Now beyond +1: a positive error no longer winds up ...
	wheel.control_bodyrate(0.01f, 0.f, 5.f, 1.f);
	EXPECT_EQ(wheel.get_integrator(), wound);

	// ... a negative one (turning faster than asked) unwinds.
	wheel.control_bodyrate(0.01f, 1.f, 5.f, 1.f);
	// The error is 0.3 - 1 = -0.7 rad/s, which takes 0.0007 off the stored 0.0003. The output is
	// still far above 1, so only the sign of the error allows the step.
	EXPECT_LT(wheel.get_integrator(), wound);

	// Clamped at its limit.
	wheel.set_k_ff(0.f);
	// With this gain one step would add 3, far past the limit of 0.4.
	wheel.set_k_i(1000.f);

	// The first pass still sees the old output above 1 and adds nothing; it brings the output back
	// into range, and the second pass reaches the limit.
	for (int i = 0; i < 10; i++) {
		wheel.control_bodyrate(0.01f, 0.f, 5.f, 1.f);
	}

	EXPECT_FLOAT_EQ(wheel.get_integrator(), 0.4f);
}

} // namespace
