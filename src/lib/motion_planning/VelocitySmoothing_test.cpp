// The jerk-limited generators: phase durations, the limits along a whole motion, several axes
// arriving together, the heading the short way round and the vertical manual axis's lock.

#include "HeadingSmoothing.hpp"
#include "ManualVelocitySmoothingZ.hpp"
#include "VelocitySmoothing.hpp"

#include <gtest/gtest.h>

#include <math.h>

namespace
{

constexpr float kPi = 3.14159265f;

VelocitySmoothing make_axis(float jerk, float accel, float vel)
{
	VelocitySmoothing axis;
	axis.setMaxJerk(jerk);
	axis.setMaxAccel(accel);
	axis.setMaxVel(vel);
	return axis;
}

TEST(VelocitySmoothing, PhaseDurationsFromRest)
{
	struct Case {
		const char *name;
		float jerk, accel, vel_max, setpoint;
		float T1, T2, T3;
	};

	const Case cases[] = {
		// Triangle of acceleration: 1 m/s with 1 m/s^3 needs 1 s up and 1 s down.
		{"acceleration limit not reached", 1.f, 10.f, 10.f, 1.f, 1.f, 0.f, 1.f},
		// 0.5 m/s^2 is reached after 0.5 s; the 0.75 m/s left between the ramps take 1.5 s.
		{"acceleration limit reached", 1.f, 0.5f, 10.f, 1.f, 0.5f, 1.5f, 0.5f},
		{"downwards is symmetric", 1.f, 0.5f, 10.f, -1.f, 0.5f, 1.5f, 0.5f},
		// The setpoint is clamped to the velocity limit: planned as 2 m/s.
		{"setpoint beyond the velocity limit", 2.f, 10.f, 2.f, 5.f, 1.f, 0.f, 1.f},
		{"all limits zero", 0.f, 0.f, 0.f, 3.f, 0.f, 0.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		VelocitySmoothing axis = make_axis(c.jerk, c.accel, c.vel_max);
		axis.updateDurations(c.setpoint);
		EXPECT_NEAR(axis.getT1(), c.T1, 1e-5f);
		EXPECT_NEAR(axis.getT2(), c.T2, 1e-5f);
		EXPECT_NEAR(axis.getT3(), c.T3, 1e-5f);
		EXPECT_FLOAT_EQ(axis.getTotalTime(), c.T1 + c.T2 + c.T3);
	}
}

TEST(VelocitySmoothing, MotionRespectsTheLimitsAndEndsAtTheSetpoint)
{
	struct Case {
		const char *name;
		float a0, v0, setpoint;
	};

	// From rest, from a motion the other way, and while still accelerating past the setpoint.
	const Case cases[] = {
		{"from rest", 0.f, 0.f, 3.f},
		{"reversing", 0.f, 2.f, -3.f},
		{"overshooting acceleration", 1.5f, 2.5f, 3.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		VelocitySmoothing axis(c.a0, c.v0, 0.f);
		axis.setMaxJerk(4.f);
		axis.setMaxAccel(2.f);
		axis.setMaxVel(5.f);
		axis.updateDurations(c.setpoint);
		const float total = axis.getTotalTime();
		ASSERT_GT(total, 0.f);

		const float dt = 0.01f;
		float x_integrated = 0.f;
		float v_previous = c.v0;

		for (float t = 0.f; t < total + 1.f; t += dt) {
			axis.updateTraj(dt);
			EXPECT_LE(fabsf(axis.getCurrentAcceleration()), 2.f + 1e-3f);
			EXPECT_LE(fabsf(axis.getCurrentJerk()), 4.f + 1e-5f);
			x_integrated += 0.5f * (v_previous + axis.getCurrentVelocity()) * dt;
			v_previous = axis.getCurrentVelocity();
		}

		// After the plan: at the setpoint, no acceleration, the position the integral of the speed.
		EXPECT_NEAR(axis.getCurrentVelocity(), c.setpoint, 1e-3f);
		EXPECT_NEAR(axis.getCurrentAcceleration(), 0.f, 1e-4f);
		EXPECT_NEAR(axis.getCurrentPosition(), x_integrated, 0.02f);
	}
}

TEST(VelocitySmoothing, WithoutLimitsVelocityIsHeldAndPositionIntegrated)
{
	VelocitySmoothing axis(0.f, 1.5f, 2.f);
	axis.updateDurations(4.f);
	axis.updateTraj(2.f);
	EXPECT_FLOAT_EQ(axis.getCurrentVelocity(), 1.5f);
	EXPECT_FLOAT_EQ(axis.getCurrentPosition(), 5.f);
}

TEST(VelocitySmoothing, TimeSynchronizationStretchesShorterAxes)
{
	VelocitySmoothing axes[3] = {make_axis(1.f, 10.f, 10.f), make_axis(1.f, 10.f, 10.f), make_axis(1.f, 10.f, 10.f)};
	axes[0].updateDurations(1.f);  // 2 s
	axes[1].updateDurations(0.25f); // 1 s
	axes[2].updateDurations(0.f);  // no motion
	ASSERT_NEAR(axes[0].getTotalTime(), 2.f, 1e-5f);
	ASSERT_NEAR(axes[1].getTotalTime(), 1.f, 1e-5f);

	VelocitySmoothing::timeSynchronization(axes, 3);

	EXPECT_NEAR(axes[0].getT1(), 1.f, 1e-5f);
	EXPECT_NEAR(axes[0].getT3(), 1.f, 1e-5f);
	EXPECT_NEAR(axes[1].getTotalTime(), 2.f, 1e-4f);
	EXPECT_FLOAT_EQ(axes[2].getTotalTime(), 0.f);

	// Both moving axes arrive together, each at its own setpoint.
	for (int i = 0; i < 200; i++) {
		for (VelocitySmoothing &axis : axes) { axis.updateTraj(0.01f); }

		if (i == 150) {
			EXPECT_LT(axes[1].getCurrentVelocity(), 0.25f - 1e-3f);
		}
	}

	EXPECT_NEAR(axes[0].getCurrentVelocity(), 1.f, 1e-4f);
	EXPECT_NEAR(axes[1].getCurrentVelocity(), 0.25f, 1e-4f);
	EXPECT_FLOAT_EQ(axes[2].getCurrentVelocity(), 0.f);
}

TEST(HeadingSmoothing, TurnsTheShortWayAndStaysWrapped)
{
	HeadingSmoothing heading;
	heading.setMaxHeadingRate(1.f);
	heading.setMaxHeadingAccel(2.f);
	const float start = 170.f * kPi / 180.f;
	const float target = -170.f * kPi / 180.f;
	heading.reset(start, 0.f);

	bool crossed = false;
	float previous = start;

	for (int i = 0; i < 300; i++) {
		heading.update(target, 0.01f);
		const float h = heading.getSmoothedHeading();
		ASSERT_GE(h, -kPi);
		ASSERT_LT(h, kPi);
		// Clockwise through 180 degrees: the rate is positive, never the long way round.
		EXPECT_GE(heading.getSmoothedHeadingRate(), -1e-5f);
		EXPECT_LE(heading.getSmoothedHeadingRate(), 1.f + 1e-4f);
		crossed = crossed || (previous > 0.f && h < 0.f);
		previous = h;
	}

	EXPECT_TRUE(crossed);
	EXPECT_NEAR(heading.getSmoothedHeading(), target, 1e-3f);
	EXPECT_NEAR(heading.getSmoothedHeadingRate(), 0.f, 1e-3f);
}

TEST(HeadingSmoothing, ResetWrapsAndKeepsRateOnlyWhenFinite)
{
	HeadingSmoothing heading;
	heading.reset(3.f * kPi / 2.f, 0.4f);
	EXPECT_NEAR(heading.getSmoothedHeading(), -kPi / 2.f, 1e-5f);
	EXPECT_FLOAT_EQ(heading.getSmoothedHeadingRate(), 0.4f);
	heading.reset(0.1f, NAN);
	EXPECT_FLOAT_EQ(heading.getSmoothedHeading(), 0.1f);
	EXPECT_FLOAT_EQ(heading.getSmoothedHeadingRate(), 0.4f);
}

class ManualVelocitySmoothingZTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		_smoothing.setMaxJerk(8.f);
		_smoothing.setMaxAccelUp(4.f);
		_smoothing.setMaxAccelDown(3.f);
		_smoothing.setMaxVelUp(3.f);
		_smoothing.setMaxVelDown(1.5f);
		_smoothing.reset(0.f, 0.f, -10.f);
	}

	ManualVelocitySmoothingZ _smoothing;
};

TEST_F(ManualVelocitySmoothingZTest, LimitsFollowTheDirection)
{
	for (int i = 0; i < 300; i++) {
		_smoothing.setCurrentPositionEstimate(-10.f);
		_smoothing.update(0.01f, -5.f);
		EXPECT_GE(_smoothing.getCurrentAcceleration(), -4.f - 1e-3f);
	}

	EXPECT_NEAR(_smoothing.getCurrentVelocity(), -3.f, 1e-3f);

	for (int i = 0; i < 400; i++) {
		_smoothing.update(0.01f, 5.f);
		EXPECT_LE(_smoothing.getCurrentAcceleration(), 3.f + 1e-3f);
	}

	EXPECT_NEAR(_smoothing.getCurrentVelocity(), 1.5f, 1e-3f);
}

TEST_F(ManualVelocitySmoothingZTest, CentredStickLocksOnlyOnceNearlyStopped)
{
	// Climb, then release the stick: the trajectory follows the estimate while it slows down.
	float estimate = -10.f;

	for (int i = 0; i < 100; i++) {
		estimate -= 0.01f;
		_smoothing.setCurrentPositionEstimate(estimate);
		_smoothing.update(0.01f, -1.f);
	}

	ASSERT_LT(_smoothing.getCurrentVelocity(), -0.5f);
	int cycles = 0;

	while (!_smoothing.isPositionLocked() && cycles < 500) {
		estimate -= 0.005f;
		_smoothing.setCurrentPositionEstimate(estimate);
		_smoothing.update(0.01f, 0.f);
		cycles++;

		if (!_smoothing.isPositionLocked()) {
			EXPECT_TRUE(isnan(_smoothing.getPositionLock()));
			// Not locked: the next step starts from the estimate.
			EXPECT_TRUE(fabsf(_smoothing.getCurrentVelocity()) >= 0.1f || fabsf(_smoothing.getCurrentAcceleration()) >= 0.2f);
		}
	}

	ASSERT_TRUE(_smoothing.isPositionLocked());
	EXPECT_GT(cycles, 1);
	EXPECT_LT(fabsf(_smoothing.getCurrentVelocity()), 0.1f);
	EXPECT_FLOAT_EQ(_smoothing.getPositionLock(), _smoothing.getCurrentPosition());
	const float locked = _smoothing.getPositionLock();

	// The estimate moving does not move a held lock.
	_smoothing.setCurrentPositionEstimate(estimate - 2.f);
	_smoothing.update(0.01f, 0.f);
	EXPECT_FLOAT_EQ(_smoothing.getPositionLock(), locked);

	// Stick again: unlocked, continuing from the controller's velocity and the estimate.
	_smoothing.setVelSpFeedback(-0.3f);
	_smoothing.setCurrentPositionEstimate(-20.f);
	_smoothing.update(0.01f, -1.f);
	EXPECT_FALSE(_smoothing.isPositionLocked());
	EXPECT_TRUE(isnan(_smoothing.getPositionLock()));
	EXPECT_FLOAT_EQ(_smoothing.getCurrentVelocity(), -0.3f);
	_smoothing.update(0.01f, -1.f);
	EXPECT_NEAR(_smoothing.getCurrentPosition(), -20.f, 0.01f);
}

} // namespace
