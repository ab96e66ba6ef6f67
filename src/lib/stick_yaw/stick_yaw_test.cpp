// Yaw stick to yaw-rate setpoint and heading lock, with the lock following the estimate's
// convergence towards an unaided heading.

#include "stick_yaw.hpp"

#include <lib/parameters/param.h>

#include <support/platform_environment.h>
#include <support/test_params.h>

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(0, true);

constexpr float kDt = 0.004f;
constexpr float kDegToRad = 0.017453292f;

using vyr_test::set_param;

class StickYawTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		set_param("MPC_MAN_Y_TAU", 0.f);
		_stick_yaw.updateParams();
	}

	void TearDown() override { param_reset_all(); }

	// One cycle; returns the rate command and updates _yaw_sp.
	float step(float stick, float yaw, float unaided = NAN)
	{
		float rate = NAN;
		_stick_yaw.generateYawSetpoint(rate, _yaw_sp, stick, yaw, kDt, unaided);
		return rate;
	}

	StickYaw _stick_yaw{nullptr};
	float _yaw_sp{NAN};
};

TEST_F(StickYawTest, FullStickCommandsTheMaximumRateUnderTheConstraint)
{
	EXPECT_FLOAT_EQ(step(1.f, 0.f), 150.f * kDegToRad); // compiled MPC_MAN_Y_MAX
	EXPECT_TRUE(isnan(_yaw_sp));

	_stick_yaw.setYawspeedConstraint(1.f);
	EXPECT_FLOAT_EQ(step(-1.f, 0.f), -1.f);

	_stick_yaw.setYawspeedConstraint(INFINITY);
	set_param("MPC_MAN_Y_MAX", 90.f);
	_stick_yaw.updateParams();
	EXPECT_FLOAT_EQ(step(0.5f, 0.f), 45.f * kDegToRad);
}

TEST_F(StickYawTest, WithoutFilterTheHeadingIsLockedInTheFirstCycleAfterRelease)
{
	step(1.f, 0.3f);
	EXPECT_TRUE(isnan(_yaw_sp));
	EXPECT_EQ(step(0.f, 0.4f), 0.f);
	EXPECT_FLOAT_EQ(_yaw_sp, 0.4f);

	// Held where it was taken while the vehicle turns away (no unaided heading).
	step(0.f, 0.9f);
	EXPECT_FLOAT_EQ(_yaw_sp, 0.4f);
}

TEST_F(StickYawTest, FilteredRateLocksOnlyOnceItHasDecayedToZero)
{
	set_param("MPC_MAN_Y_TAU", 0.08f);
	_stick_yaw.updateParams();

	for (int i = 0; i < 100; i++) {
		step(1.f, 0.f);
	}

	int cycles = 0;
	float rate = 1.f;

	while (true) {
		const float yaw = 0.001f * static_cast<float>(cycles);
		rate = step(0.f, yaw);
		cycles++;
		ASSERT_LT(cycles, 100000);

		if (fabsf(rate) > FLT_EPSILON) {
			ASSERT_TRUE(isnan(_yaw_sp)) << "locked at rate " << rate;

		} else {
			EXPECT_FLOAT_EQ(_yaw_sp, yaw);
			break;
		}
	}

	// Alpha = 0.004 / 0.084: the rate needs many cycles to fall under FLT_EPSILON.
	EXPECT_GT(cycles, 100);
}

TEST_F(StickYawTest, UnknownUnaidedHeadingKeepsTheLockAsSet)
{
	step(0.f, 1.f);
	ASSERT_FLOAT_EQ(_yaw_sp, 1.f);

	for (int i = 0; i < 500; i++) {
		step(0.f, 1.f + 0.01f * static_cast<float>(i), NAN);
	}

	EXPECT_FLOAT_EQ(_yaw_sp, 1.f);
}

TEST_F(StickYawTest, ConvergingEstimateMovesTheLockAndReleasesItWhenSettled)
{
	const float unaided = 0.f;
	float yaw = 0.2f;
	_stick_yaw.reset(yaw, unaided);
	step(0.f, yaw, unaided);
	ASSERT_FLOAT_EQ(_yaw_sp, 0.2f);

	// The estimate walks 5 degrees per second for 3 s: fast against the 1 s low-pass.
	const float step_rad = 5.f * kDegToRad * kDt;
	float lock_during = NAN;

	for (int i = 0; i < 750; i++) {
		yaw += step_rad;
		step(0.f, yaw, unaided);
		lock_during = _yaw_sp;
	}

	// The lock moved with the estimate, up to the part walked before the walk counted as fast.
	EXPECT_GT(lock_during, 0.2f + 10.f * kDegToRad);
	EXPECT_LT(lock_during, yaw);

	// Settled: the lock is released and taken again at the current heading in the same cycle.
	bool retaken = false;

	for (int i = 0; i < 2000 && !retaken; i++) {
		step(0.f, yaw, unaided);

		if (fabsf(_yaw_sp - yaw) < 1e-6f) {
			retaken = true;
		}

		ASSERT_FALSE(isnan(_yaw_sp));
	}

	EXPECT_TRUE(retaken);

	// And then held there.
	for (int i = 0; i < 100; i++) {
		step(0.f, yaw, unaided);
	}

	EXPECT_NEAR(_yaw_sp, yaw, 1e-6f);
}

TEST_F(StickYawTest, StartWithoutResetCountsTheInitialErrorAsConvergence)
{
	// Without reset() the low-pass starts at 0, so a standing error of 0.5 rad looks like a fast
	// change and moves the lock by it; reset() starts the low-pass at the present error instead.
	struct Case {
		const char *name;
		bool reset;
		float expected_lock;
	};

	const Case cases[] = {
		{"with reset", true, 0.3f},
		{"without reset", false, 0.8f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		StickYaw stick_yaw{nullptr};
		stick_yaw.updateParams();
		float rate = 0.f;
		float yaw_sp = 0.3f;

		if (c.reset) {
			stick_yaw.reset(0.5f, 0.f);
		}

		stick_yaw.generateYawSetpoint(rate, yaw_sp, 0.f, 0.5f, kDt, 0.f);
		EXPECT_NEAR(yaw_sp, c.expected_lock, 1e-5f);
	}
}

TEST_F(StickYawTest, EstimatorResetMovesTheReferencesSoTheJumpIsNoConvergence)
{
	struct Case {
		const char *name;
		bool handler;
		float expected_lock;
	};

	const Case cases[] = {
		{"reset reported", true, 0.2f},
		{"reset not reported", false, 0.3f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		StickYaw stick_yaw{nullptr};
		stick_yaw.updateParams();
		float rate = 0.f;
		float yaw_sp = NAN;
		stick_yaw.reset(0.2f, 0.f);

		for (int i = 0; i < 10; i++) {
			stick_yaw.generateYawSetpoint(rate, yaw_sp, 0.f, 0.2f, kDt, 0.f);
		}

		ASSERT_FLOAT_EQ(yaw_sp, 0.2f);

		if (c.handler) {
			stick_yaw.ekfResetHandler(0.1f);
		}

		stick_yaw.generateYawSetpoint(rate, yaw_sp, 0.f, 0.3f, kDt, 0.f);
		EXPECT_NEAR(yaw_sp, c.expected_lock, 1e-5f);
	}
}

} // namespace
