// Waypoint position smoothing: reaching a single waypoint within the limits, the frozen
// trajectory on a NaN setpoint, the time stretch while the vehicle lags, speeds through a
// straight continuation and a reversal, and a target straight below.

#include "PositionSmoothing.hpp"

#include <gtest/gtest.h>

#include <math.h>

using matrix::Vector3f;

namespace
{

class PositionSmoothingTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		_smoothing.setMaxJerk(4.f);
		_smoothing.setMaxAccelerationXY(3.f);
		_smoothing.setMaxAccelerationZ(2.f);
		_smoothing.setMaxVelocityXY(12.f);
		_smoothing.setMaxVelocityZ(1.5f);
		_smoothing.setCruiseSpeed(5.f);
		_smoothing.setHorizontalTrajectoryGain(0.5f);
		_smoothing.setTargetAcceptanceRadius(2.f);
		_smoothing.setVerticalAcceptanceRadius(0.8f);
		_smoothing.setMaxAllowedHorizontalError(0.f);
		_smoothing.reset(Vector3f(), Vector3f(), Vector3f());
	}

	// Runs with the vehicle exactly on the trajectory; returns the largest horizontal speed.
	float fly(const Vector3f (&waypoints)[3], int steps, float dt = 0.02f)
	{
		float max_speed = 0.f;

		for (int i = 0; i < steps; i++) {
			_smoothing.generateSetpoints(_smoothing.getCurrentPosition(), waypoints, Vector3f(NAN, NAN, NAN), dt, false, _out);
			max_speed = fmaxf(max_speed, _smoothing.getCurrentVelocityXY().norm());
		}

		return max_speed;
	}

	PositionSmoothing _smoothing;
	PositionSmoothing::PositionSmoothingSetpoints _out{};
};

TEST_F(PositionSmoothingTest, SingleWaypointIsReachedWithinTheLimits)
{
	const Vector3f target(20.f, 10.f, -5.f);
	float max_xy_speed = 0.f;
	float max_z_speed = 0.f;

	for (int i = 0; i < 1500; i++) {
		_smoothing.generateSetpoints(_smoothing.getCurrentPosition(), target, Vector3f(NAN, NAN, NAN), 0.02f, false, _out);
		max_xy_speed = fmaxf(max_xy_speed, matrix::Vector2f(_out.velocity(0), _out.velocity(1)).norm());
		// The velocity asked of the axes keeps the cruise speed; each axis follows its own
		// jerk-limited path towards it, so the smoothed speed may pass it by a little.
		ASSERT_LE(matrix::Vector2f(_out.unsmoothed_velocity(0), _out.unsmoothed_velocity(1)).norm(), 5.f + 1e-4f);
		max_z_speed = fmaxf(max_z_speed, fabsf(_out.velocity(2)));
		ASSERT_LE(fabsf(_out.acceleration(0)), 3.f + 1e-3f);
		ASSERT_LE(fabsf(_out.acceleration(2)), 2.f + 1e-3f);
	}

	EXPECT_NEAR((_out.position - target).norm(), 0.f, 0.05f);
	EXPECT_NEAR(_out.velocity.norm(), 0.f, 0.02f);
	EXPECT_GT(max_xy_speed, 4.f);
	EXPECT_LE(max_xy_speed, 5.05f);
	EXPECT_LE(max_z_speed, 1.5f + 1e-3f);
}

TEST_F(PositionSmoothingTest, NanVelocitySetpointFreezesTheTrajectory)
{
	_smoothing.reset(Vector3f(), Vector3f(1.f, 0.f, 0.f), Vector3f());
	_out.position = Vector3f(7.f, 7.f, 7.f);
	// Horizontal target only, no feed-forward on z: z has no setpoint at all.
	const Vector3f waypoints[3] {Vector3f(0.f, 0.f, NAN), Vector3f(10.f, 0.f, NAN), Vector3f(10.f, 0.f, NAN)};
	_smoothing.generateSetpoints(Vector3f(), waypoints, Vector3f(NAN, NAN, NAN), 0.1f, false, _out);

	EXPECT_FLOAT_EQ(_out.position(0), 7.f);
	EXPECT_FLOAT_EQ(_smoothing.getCurrentPosition()(0), 0.f);
	EXPECT_TRUE(isnan(_out.unsmoothed_velocity(2)));

	// With a zero feed-forward on z the same call advances.
	_smoothing.generateSetpoints(Vector3f(), waypoints, Vector3f(NAN, NAN, 0.f), 0.1f, false, _out);
	EXPECT_NEAR(_out.position(0), 0.1f, 1e-5f);
}

TEST_F(PositionSmoothingTest, TrajectoryWaitsForALaggingVehicle)
{
	_smoothing.setMaxAllowedHorizontalError(2.f);

	struct Case {
		const char *name;
		float vehicle_x;  // trajectory at x 0 moving north at 1 m/s
		float advanced_x; // after 0.1 s
	};

	const Case cases[] = {
		{"on the trajectory", 0.f, 0.1f},
		{"lagging by half the allowed error", -1.f, 0.05f},
		{"lagging by the allowed error", -2.f, 0.f},
		{"lagging beyond it", -5.f, 0.f},
		{"ahead of the trajectory", 1.5f, 0.1f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_smoothing.reset(Vector3f(), Vector3f(1.f, 0.f, 0.f), Vector3f());
		// Feed-forward only: hold 1 m/s north, no target.
		const Vector3f waypoints[3] {Vector3f(NAN, NAN, NAN), Vector3f(NAN, NAN, NAN), Vector3f(NAN, NAN, NAN)};
		_smoothing.generateSetpoints(Vector3f(c.vehicle_x, 0.f, 0.f), waypoints, Vector3f(1.f, 0.f, 0.f), 0.1f, false, _out);
		EXPECT_NEAR(_out.position(0), c.advanced_x, 1e-5f);
	}
}

TEST_F(PositionSmoothingTest, SpeedThroughTheTargetDependsOnTheNextLeg)
{
	struct Case {
		const char *name;
		Vector3f next;
		float min_speed, max_speed; // horizontal speed when passing 1 m before the target
	};

	const Case cases[] = {
		// Straight on: the corner allows the cruise speed, the next leg (40 m) is long enough.
		{"straight continuation", Vector3f(80.f, 0.f, 0.f), 4.5f, 5.f + 1e-3f},
		// Back the same way: stop at the target.
		{"reversal", Vector3f(0.f, 0.f, 0.f), 0.f, 1.8f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_smoothing.reset(Vector3f(), Vector3f(), Vector3f());
		const Vector3f waypoints[3] {Vector3f(0.f, 0.f, 0.f), Vector3f(40.f, 0.f, 0.f), c.next};
		float speed = -1.f;

		for (int i = 0; i < 2000 && speed < 0.f; i++) {
			_smoothing.generateSetpoints(_smoothing.getCurrentPosition(), waypoints, Vector3f(NAN, NAN, 0.f), 0.02f, false, _out);

			if (_out.position(0) > 39.f) {
				speed = _smoothing.getCurrentVelocityXY().norm();
			}
		}

		ASSERT_GE(speed, 0.f);
		EXPECT_GE(speed, c.min_speed);
		EXPECT_LE(speed, c.max_speed);
	}
}

TEST_F(PositionSmoothingTest, TargetStraightBelowIsApproachedVertically)
{
	const Vector3f target(0.f, 0.f, 6.f);

	for (int i = 0; i < 600; i++) {
		_smoothing.generateSetpoints(_smoothing.getCurrentPosition(), target, Vector3f(NAN, NAN, NAN), 0.02f, false, _out);
		ASSERT_FLOAT_EQ(_out.unsmoothed_velocity(0), 0.f);
		ASSERT_FLOAT_EQ(_out.unsmoothed_velocity(1), 0.f);
		ASSERT_LE(_out.unsmoothed_velocity(2), 1.5f + 1e-4f);
		ASSERT_LE(fabsf(_out.velocity(2)), 1.5f + 1e-4f);
	}

	EXPECT_NEAR(_out.position(2), 6.f, 0.02f);
}

TEST_F(PositionSmoothingTest, ForcedZeroVelocityBrakes)
{
	_smoothing.reset(Vector3f(), Vector3f(3.f, 0.f, 0.f), Vector3f());
	const Vector3f target(100.f, 0.f, 0.f);

	for (int i = 0; i < 300; i++) {
		_smoothing.generateSetpoints(_smoothing.getCurrentPosition(), target, Vector3f(NAN, NAN, NAN), 0.02f, true, _out);
		EXPECT_TRUE(matrix::isEqual(_out.unsmoothed_velocity, Vector3f(0.f, 0.f, 0.f), 0.f));
	}

	EXPECT_NEAR(_out.velocity(0), 0.f, 1e-3f);
	EXPECT_LT(_out.position(0), 10.f);
}

} // namespace
