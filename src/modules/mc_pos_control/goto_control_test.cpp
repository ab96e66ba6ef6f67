// Go-to control through its topics: the 500 ms freshness of goto_setpoint and the restart from the
// vehicle's state, reduced horizontal speed and acceleration, and the heading.

#include "goto_control.hpp"

#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <math.h>

using matrix::Vector3f;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, false);

class GotoControlTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		_goto.setParamMpcAccHor(3.f);
		_goto.setParamMpcAccDownMax(3.f);
		_goto.setParamMpcAccUpMax(4.f);
		_goto.setParamMpcJerkAuto(4.f);
		_goto.setParamMpcXyCruise(5.f);
		_goto.setParamMpcXyErrMax(2.f);
		_goto.setParamMpcXyVelMax(12.f);
		_goto.setParamMpcYawrautoMax(1.f);
		_goto.setParamMpcYawrautoAcc(0.35f);
		_goto.setParamMpcZVAutoDn(1.5f);
		_goto.setParamMpcZVAutoUp(3.f);

		// The controller runs before the first go-to setpoint comes, as in the module, and the
		// previous test's setpoints are stale.
		vyr_test_clock_advance(1000000);
		ASSERT_TRUE(_goto_pub.advertise());
		EXPECT_FALSE(_goto.checkForSetpoint(hrt_absolute_time(), true));
	}

	void send(const Vector3f &position, bool heading = false, float max_horizontal_speed = NAN)
	{
		goto_setpoint_s sp{};
		position.copyTo(sp.position);
		sp.flag_control_heading = heading;
		sp.heading = 1.f;
		sp.flag_set_max_horizontal_speed = isfinite(max_horizontal_speed);
		sp.max_horizontal_speed = max_horizontal_speed;
		sp.timestamp = hrt_absolute_time();
		_goto_pub.publish(sp);
	}

	// One cycle 20 ms later with the vehicle at position; whether a setpoint was published.
	bool cycle(const Vector3f &position, float heading = 0.f)
	{
		vyr_test_clock_advance(20000);
		const bool active = _goto.checkForSetpoint(hrt_absolute_time(), true);

		if (active) {
			_goto.update(0.02f, position, heading);
		}

		const bool published = _trajectory_sub.update(&_trajectory);
		vehicle_constraints_s constraints;
		EXPECT_EQ(published, _constraints_sub.update(&constraints));
		return published;
	}

	GotoControl _goto;
	vEDO::Publication<goto_setpoint_s> _goto_pub{ORB_ID(goto_setpoint)};
	vEDO::Subscription _trajectory_sub{ORB_ID(trajectory_setpoint)};
	vEDO::Subscription _constraints_sub{ORB_ID(vehicle_constraints)};
	trajectory_setpoint_s _trajectory{};
};

TEST_F(GotoControlTest, StaleSetpointPublishesNothingAndTheNextRestartsFromTheVehicle)
{
	const Vector3f start(0.f, 0.f, -5.f);
	for (int i = 0; i < 50; i++) {
		send(Vector3f(50.f, 0.f, -5.f));
		ASSERT_TRUE(cycle(start)) << i;
	}

	EXPECT_GT(_trajectory.velocity[0], 1.f);
	vehicle_constraints_s constraints{};
	ASSERT_TRUE(_constraints_sub.copy(&constraints));  // the last one, read by cycle()
	EXPECT_TRUE(isnan(constraints.speed_up));
	EXPECT_TRUE(isnan(constraints.speed_down));
	EXPECT_FALSE(constraints.want_takeoff);
	EXPECT_EQ(constraints.timestamp, _trajectory.timestamp);

	// No more setpoints: the last one is followed for less than 500 ms (24 cycles of 20 ms).
	send(Vector3f(50.f, 0.f, -5.f));
	int published = 0;

	for (int i = 0; i < 30; i++) {
		published += cycle(start) ? 1 : 0;
	}

	EXPECT_EQ(published, 24);

	// A fresh setpoint: from the vehicle's current position, at rest.
	const Vector3f elsewhere(10.f, -4.f, -6.f);
	send(Vector3f(50.f, 0.f, -5.f));
	ASSERT_TRUE(cycle(elsewhere));
	EXPECT_NEAR(_trajectory.position[0], 10.f, 1e-3f);
	EXPECT_NEAR(_trajectory.position[1], -4.f, 1e-3f);
	EXPECT_NEAR(_trajectory.position[2], -6.f, 1e-3f);
	EXPECT_NEAR(Vector3f(_trajectory.velocity).norm(), 0.f, 1e-3f);

	// Disabled: forgotten at once.
	vyr_test_clock_advance(20000);
	EXPECT_FALSE(_goto.checkForSetpoint(hrt_absolute_time(), false));
	EXPECT_FALSE(_goto.checkForSetpoint(hrt_absolute_time(), true));
}

TEST_F(GotoControlTest, ReducedSpeedLowersTheAccelerationOnlyOnceWithinIt)
{
	const Vector3f target(200.f, 0.f, -5.f);
	Vector3f position(0.f, 0.f, -5.f);

	// Reach the cruise speed (5 m/s) first.
	for (int i = 0; i < 300; i++) {
		send(target);
		ASSERT_TRUE(cycle(position));
		position = Vector3f(_trajectory.position);
	}

	ASSERT_NEAR(_trajectory.velocity[0], 5.f, 0.05f);
	EXPECT_FLOAT_EQ(_goto.getHorizontalAccelerationLimit(), 3.f);

	// 2 m/s asked: full braking acceleration while faster, 2 / 5 of it once within.
	bool within = false;

	for (int i = 0; i < 300 && !within; i++) {
		send(target, false, 2.f);
		const float speed_before = fabsf(_trajectory.velocity[0]);
		ASSERT_TRUE(cycle(position));
		position = Vector3f(_trajectory.position);
		EXPECT_FLOAT_EQ(_goto.getHorizontalSpeedLimit(), 2.f);

		if (speed_before > 2.05f) {
			EXPECT_FLOAT_EQ(_goto.getHorizontalAccelerationLimit(), 3.f) << i;
		}

		within = _goto.getHorizontalAccelerationLimit() < 3.f;
	}

	ASSERT_TRUE(within);
	EXPECT_NEAR(_goto.getHorizontalAccelerationLimit(), 1.2f, 1e-5f);
	EXPECT_LE(fabsf(_trajectory.velocity[0]), 2.f + 1e-3f);

	// A speed above the cruise speed is capped at it.
	send(target, false, 9.f);
	ASSERT_TRUE(cycle(position));
	EXPECT_FLOAT_EQ(_goto.getHorizontalSpeedLimit(), 5.f);
}

TEST_F(GotoControlTest, HeadingOnlyWhenAsked)
{
	send(Vector3f(0.f, 10.f, -5.f));
	ASSERT_TRUE(cycle(Vector3f(0.f, 0.f, -5.f), 0.3f));
	EXPECT_TRUE(isnan(_trajectory.yaw));
	EXPECT_TRUE(isnan(_trajectory.yawspeed));

	// Heading control: from the current heading towards 1 rad, within 1 rad/s.
	for (int i = 0; i < 300; i++) {
		send(Vector3f(0.f, 10.f, -5.f), true);
		ASSERT_TRUE(cycle(Vector3f(0.f, 0.f, -5.f), 0.3f));

		if (i == 0) {
			EXPECT_NEAR(_trajectory.yaw, 0.3f, 0.01f);
		}

		ASSERT_LE(_trajectory.yawspeed, 1.f + 1e-4f);
		ASSERT_GE(_trajectory.yawspeed, -1e-4f);
	}

	EXPECT_NEAR(_trajectory.yaw, 1.f, 1e-3f);
}

TEST_F(GotoControlTest, NonFiniteTargetPublishesNothing)
{
	send(Vector3f(NAN, 0.f, -5.f));
	EXPECT_FALSE(cycle(Vector3f(0.f, 0.f, -5.f)));
	send(Vector3f(3.f, 0.f, -5.f));
	EXPECT_FALSE(cycle(Vector3f(0.f, NAN, -5.f)));
	send(Vector3f(3.f, 0.f, -5.f));
	ASSERT_TRUE(cycle(Vector3f(1.f, 1.f, -5.f)));
	EXPECT_NEAR(_trajectory.position[0], 1.f, 1e-3f);
	EXPECT_NEAR(_trajectory.position[1], 1.f, 1e-3f);
}

} // namespace
