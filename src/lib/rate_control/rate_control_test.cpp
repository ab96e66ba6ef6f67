// The body-rate PID: gains, derivative on the measurement, integral fading, anti-windup from the
// allocator's saturation, the integral limit and the landed freeze.

#include "rate_control.hpp"

#include <gtest/gtest.h>

#include <math.h>

using matrix::Vector3f;

namespace
{

constexpr float kDt = 0.004f;
constexpr float kDegToRad = 0.017453292f;

// The compiled roll gains on all three axes, no feed-forward.
RateControl make_controller()
{
	RateControl rc;
	rc.setPidGains(Vector3f(0.15f, 0.15f, 0.15f), Vector3f(0.2f, 0.2f, 0.2f), Vector3f(0.003f, 0.003f, 0.003f));
	rc.setIntegratorLimit(Vector3f(0.3f, 0.3f, 0.3f));
	// The tests use a default-constructed vector as the zero vector, here and as the argument for
	// rates and accelerations that play no part.
	rc.setFeedForwardGain(Vector3f());
	return rc;
}

TEST(RateControl, ProportionalThenIntegralFromThePreviousCall)
{
	RateControl rc = make_controller();
	const Vector3f zero;

	// The torque is formed before the error is integrated, so the first call shows the
	// proportional term alone: 0.15 * 1.
	const Vector3f first = rc.update(zero, Vector3f(1.f, 0.f, 0.f), zero, kDt, false);
	EXPECT_FLOAT_EQ(first(0), 0.15f);
	EXPECT_FLOAT_EQ(first(1), 0.f);
	EXPECT_FLOAT_EQ(first(2), 0.f);

	// Fade factor at 1 rad/s: 1 - (1 * 0.14323945)^2.
	EXPECT_NEAR(rc.getIntegral()(0), 0.000783586f, 1e-9f);
	EXPECT_FLOAT_EQ(rc.getIntegral()(1), 0.f);

	const Vector3f second = rc.update(zero, Vector3f(1.f, 0.f, 0.f), zero, kDt, false);
	// 0.15 from the proportional term plus the 0.000783586 stored by the first call; the step of
	// this second call is not in it yet.
	EXPECT_NEAR(second(0), 0.150784f, 1e-6f);

	rate_ctrl_status_s status{};
	rc.getRateControlStatus(status);
	// The status reads the integral after both calls, so it holds two steps although the last
	// torque contained one.
	EXPECT_NEAR(status.rollspeed_integ, 2.f * 0.000783586f, 1e-8f);
	EXPECT_EQ(status.pitchspeed_integ, 0.f);
	EXPECT_EQ(status.yawspeed_integ, 0.f);

	rc.resetIntegral();
	EXPECT_EQ(rc.getIntegral()(0), 0.f);
}

TEST(RateControl, ResettingOneAxisKeepsTheOthers)
{
	RateControl rc = make_controller();
	const Vector3f zero;
	// Equal errors on all axes give equal integrals, so any difference afterwards comes from the
	// resets.
	rc.update(zero, Vector3f(1.f, 1.f, 1.f), zero, kDt, false);

	rc.resetIntegral(2);
	rc.resetIntegral(3); // beyond yaw: ignored
	EXPECT_NEAR(rc.getIntegral()(0), 0.000783586f, 1e-9f);
	EXPECT_NEAR(rc.getIntegral()(1), 0.000783586f, 1e-9f);
	EXPECT_EQ(rc.getIntegral()(2), 0.f);
}

TEST(RateControl, DerivativeActsOnTheMeasuredAccelerationAndFeedForwardOnTheSetpoint)
{
	RateControl rc = make_controller();
	rc.setFeedForwardGain(Vector3f(0.f, 0.5f, 0.f));

	// The integral is still zero on this first call, which leaves P, D and FF. On yaw the measured
	// acceleration of -4 gives -0.003 * -4 = +0.012.
	const Vector3f torque = rc.update(Vector3f(), Vector3f(1.f, 0.2f, 0.f), Vector3f(10.f, 0.f, -4.f), kDt, false);
	EXPECT_NEAR(torque(0), 0.12f, 1e-6f);                   // 0.15 - 0.003 * 10
	EXPECT_NEAR(torque(1), 0.15f * 0.2f + 0.5f * 0.2f, 1e-6f); // P + FF
	EXPECT_NEAR(torque(2), 0.012f, 1e-6f);                  // only D
}

TEST(RateControl, IntegralFadesWithTheError)
{
	struct Case {
		const char *name;
		float error_deg_s;
		float factor;
	};

	// The factor is 1 - (error / 400 deg/s)^2: half the limit gives 1 - 0.25 = 0.75, and squaring
	// makes the sign irrelevant. At 1000 deg/s it would be 1 - 6.25 = -5.25 and drive the integral
	// against the error, so it is floored at 0.
	const Case cases[] = {
		{"200 deg/s integrates at three quarters", 200.f, 0.75f},
		{"-200 deg/s alike", -200.f, 0.75f},
		{"400 deg/s does not integrate", 400.f, 0.f},
		{"far beyond 400 deg/s neither", 1000.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RateControl rc = make_controller();
		// A limit far above any single step keeps the clamp out of the result, so that only the
		// fading is measured.
		rc.setIntegratorLimit(Vector3f(100.f, 100.f, 100.f));
		const float error = c.error_deg_s * kDegToRad;
		rc.update(Vector3f(), Vector3f(0.f, 0.f, error), Vector3f(), kDt, false);
		EXPECT_NEAR(rc.getIntegral()(2), c.factor * 0.2f * error * kDt, 1e-6f);
	}
}

TEST(RateControl, AllocatorSaturationStopsTheIntegralInThatDirectionOnly)
{
	struct Case {
		const char *name;
		bool positive;
		bool negative;
		float error;
		int expected_sign; // of the change of the integral
	};

	const Case cases[] = {
		{"no saturation, positive error", false, false, 1.f, 1},
		{"positive saturation, positive error", true, false, 1.f, 0},
		{"positive saturation, negative error", true, false, -1.f, -1},
		{"negative saturation, negative error", false, true, -1.f, 0},
		{"negative saturation, positive error", false, true, 1.f, 1},
		{"both, positive error", true, true, 1.f, 0},
		{"both, negative error", true, true, -1.f, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RateControl rc = make_controller();
		// Start from a non-zero integral so a frozen axis is told apart from a reset one.
		rc.update(Vector3f(), Vector3f(0.f, 0.5f, 0.f), Vector3f(), kDt, false);
		const float before = rc.getIntegral()(1);
		ASSERT_GT(before, 0.f);

		matrix::Vector<bool, 3> positive;
		matrix::Vector<bool, 3> negative;
		positive(1) = c.positive;
		negative(1) = c.negative;
		// Set only after the first update, so that the starting integral could build up without a
		// stop.
		rc.setSaturationStatus(positive, negative);

		rc.update(Vector3f(), Vector3f(0.f, c.error, 0.f), Vector3f(), kDt, false);
		const float change = rc.getIntegral()(1) - before;

		if (c.expected_sign == 0) {
			// Exact equality holds because a stopped direction has its error replaced by 0: the
			// step added is then exactly zero.
			EXPECT_EQ(change, 0.f);

		} else {
			// Multiplying by the expected sign turns a change in the right direction positive, so
			// one comparison serves both signs.
			EXPECT_GT(change * static_cast<float>(c.expected_sign), 0.f);
		}
	}
}

TEST(RateControl, SingleFlagsSetOneAxisAndIgnoreAxesBeyondYaw)
{
	RateControl rc = make_controller();
	rc.setPositiveSaturationFlag(0, true);
	rc.setNegativeSaturationFlag(2, true);
	rc.setPositiveSaturationFlag(3, true); // ignored
	rc.setNegativeSaturationFlag(7, true); // ignored

	// Roll pushes into its positive flag and yaw into its negative one, while pitch has no flag
	// and must integrate; a flag for axis 3 or 7 landing on pitch could show here.
	rc.update(Vector3f(), Vector3f(1.f, 1.f, -1.f), Vector3f(), kDt, false);
	EXPECT_EQ(rc.getIntegral()(0), 0.f);
	EXPECT_GT(rc.getIntegral()(1), 0.f);
	EXPECT_EQ(rc.getIntegral()(2), 0.f);

	// Flags persist from one update to the next until they are set again, so the same roll error
	// integrates only after this call.
	rc.setPositiveSaturationFlag(0, false);
	rc.update(Vector3f(), Vector3f(1.f, 0.f, 0.f), Vector3f(), kDt, false);
	EXPECT_GT(rc.getIntegral()(0), 0.f);
}

TEST(RateControl, IntegralIsClampedToItsLimitAndIgnoresNonFiniteSteps)
{
	RateControl rc = make_controller();
	rc.setIntegratorLimit(Vector3f(0.01f, 0.3f, 0.3f));

	// Each step adds about 0.00078. Roll reaches its limit of 0.01 at the 13th step, while pitch
	// ends near -0.157, about halfway to -0.3.
	for (int i = 0; i < 200; i++) {
		rc.update(Vector3f(), Vector3f(1.f, -1.f, 0.f), Vector3f(), kDt, false);
	}

	EXPECT_FLOAT_EQ(rc.getIntegral()(0), 0.01f);
	EXPECT_LT(rc.getIntegral()(1), 0.f);
	const Vector3f held = rc.getIntegral();

	// A NaN measurement or time step would poison the integral for the rest of the flight. (Pitch
	// is below its limit, so a step that was taken would show.)
	ASSERT_GT(held(1), -0.3f);
	// The NaN rate spoils the pitch candidate only, and the finite check then keeps the old value.
	// Roll still steps but is already at its limit.
	rc.update(Vector3f(0.f, NAN, 0.f), Vector3f(1.f, -1.f, 0.f), Vector3f(), kDt, false);
	// A NaN dt makes the candidate NaN on every axis, even on yaw where the error is zero, since 0
	// * NaN is NaN.
	rc.update(Vector3f(), Vector3f(1.f, -1.f, 0.f), Vector3f(), NAN, false);
	EXPECT_FLOAT_EQ(rc.getIntegral()(0), held(0));
	EXPECT_FLOAT_EQ(rc.getIntegral()(1), held(1));
	EXPECT_TRUE(rc.getIntegral().isAllFinite());
}

TEST(RateControl, LandedFreezesTheIntegralWhileTheOtherTermsAct)
{
	RateControl rc = make_controller();
	rc.setFeedForwardGain(Vector3f(0.1f, 0.f, 0.f));
	// Builds a non-zero integral first, so that freezing it can be told apart from clearing it.
	rc.update(Vector3f(), Vector3f(1.f, 0.f, 0.f), Vector3f(), kDt, false);
	const float integral = rc.getIntegral()(0);

	const Vector3f torque = rc.update(Vector3f(0.5f, 0.f, 0.f), Vector3f(1.f, 0.f, 0.f), Vector3f(2.f, 0.f, 0.f), kDt,
					  true);
	EXPECT_FLOAT_EQ(rc.getIntegral()(0), integral);
	// The frozen integral still contributes to the torque: 0.075 + 0.00078 - 0.006 + 0.1, about
	// 0.1698.
	EXPECT_NEAR(torque(0), 0.15f * 0.5f + integral - 0.003f * 2.f + 0.1f * 1.f, 1e-7f);
}

} // namespace
