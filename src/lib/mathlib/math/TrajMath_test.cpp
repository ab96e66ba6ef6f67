#include <gtest/gtest.h>

#include <lib/mathlib/math/TrajMath.hpp>

#include <cmath>

namespace
{

using matrix::Vector3f;
using namespace math::trajectory;

/*
 * Braking model behind the speed limit: the vehicle keeps its speed v while the deceleration
 * ramps up (taken as 2 accel / jerk), then brakes at accel: distance v 2 accel / jerk +
 * (v^2 - final^2) / (2 accel).
 */
float brakingDistance(float jerk, float accel, float v, float final_speed)
{
	return v * 2.f * accel / jerk + (v * v - final_speed * final_speed) / (2.f * accel);
}

TEST(TrajMath, MaxSpeedBrakesExactlyWithinTheDistance)
{
	struct Case {
		const char *name;
		float jerk, accel, distance, final_speed;
	};
	const Case cases[] = {
		{"to a stop", 2.f, 1.f, 10.f, 0.f},
		{"to a corner speed", 8.f, 3.f, 40.f, 2.f},
		{"soft jerk", 0.5f, 2.f, 100.f, 1.f},
		{"short distance", 10.f, 5.f, 0.2f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const float v = computeMaxSpeedFromDistance(c.jerk, c.accel, c.distance, c.final_speed);
		EXPECT_GT(v, c.final_speed);
		// float quadratic solution: 1e-4 relative of the distance.
		EXPECT_NEAR(brakingDistance(c.jerk, c.accel, v, c.final_speed), c.distance, 1e-4f * c.distance + 1e-5f);
	}

	// j = 2, a = 1, d = 10: v^2 + 2 v - 20 = 0, v = -1 + sqrt(21)
	EXPECT_NEAR(computeMaxSpeedFromDistance(2.f, 1.f, 10.f, 0.f), -1.f + std::sqrt(21.f), 1e-5f);
	// No distance left: never below the final speed.
	EXPECT_EQ(computeMaxSpeedFromDistance(2.f, 1.f, 0.f, 5.f), 5.f);
}

TEST(TrajMath, ClampToXYNorm)
{
	struct Case {
		const char *name;
		Vector3f in;
		float max_xy, accuracy;
		Vector3f expected;
	};
	const Case cases[] = {
		{"inside the limit", Vector3f(3.f, 4.f, 7.f), 6.f, 1.f, Vector3f(3.f, 4.f, 7.f)},
		{"at the limit", Vector3f(3.f, 4.f, 7.f), 5.f, 1.f, Vector3f(3.f, 4.f, 7.f)},
		{"whole vector scaled", Vector3f(3.f, 4.f, 10.f), 2.5f, 1.f, Vector3f(1.5f, 2.f, 5.f)},
		{"small: vertical kept", Vector3f(0.3f, 0.4f, 10.f), 0.25f, 1.f, Vector3f(0.15f, 0.2f, 10.f)},
		{"limit small, vector large", Vector3f(3.f, 4.f, 10.f), 0.5f, 1.f, Vector3f(0.3f, 0.4f, 1.f)},
		{"no horizontal part", Vector3f(0.f, 0.f, -3.f), 0.f, 1.f, Vector3f(0.f, 0.f, -3.f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Vector3f v = c.in;
		clampToXYNorm(v, c.max_xy, c.accuracy);

		for (int i = 0; i < 3; i++) {
			EXPECT_NEAR(v(i), c.expected(i), 1e-6f); // one scale factor, float rounding
		}
	}
}

/* The limits of a typical multicopter mission: 1 m/s^2 horizontally, 10 m/s top speed. */
VehicleDynamicLimits typicalLimits()
{
	VehicleDynamicLimits limits{};
	limits.z_accept_rad = 0.8f;
	limits.xy_accept_rad = 2.f;
	limits.max_acc_xy = 1.f;
	limits.max_jerk = 2.f;
	limits.max_speed_xy = 10.f;
	limits.max_acc_xy_radius_scale = 0.8f;
	return limits;
}

TEST(TrajMath, StartSpeedThroughAWaypointCorner)
{
	const VehicleDynamicLimits limits = typicalLimits();
	const Vector3f start(0.f, 0.f, -5.f);
	const Vector3f target(100.f, 0.f, -5.f);

	struct Case {
		const char *name;
		Vector3f next;
		float exit_speed;
		float speed_at_target;
	};
	const Case cases[] = {
		// Straight on: the corner does not limit; the exit speed does.
		{"straight line", Vector3f(200.f, 0.f, -5.f), 4.f, 4.f},
		{"straight line, fast exit", Vector3f(200.f, 0.f, -5.f), 50.f, 10.f},
		// Right angle: alpha = pi/2, sqrt(0.8 * 1 * 2 * tan(pi/4)) = sqrt(1.6)
		{"right angle", Vector3f(100.f, 50.f, -5.f), 10.f, std::sqrt(1.6f)},
		// Turning straight back: alpha = 0, the vehicle must stop.
		{"turn back", Vector3f(0.f, 0.f, -5.f), 10.f, 0.f},
		// Next waypoint inside the acceptance radius or the same point: stop.
		{"next inside acceptance radius", Vector3f(101.f, 0.f, -5.f), 10.f, 0.f},
		{"next equals target", Vector3f(100.f, 0.f, 30.f), 10.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const float expected = std::min(limits.max_speed_xy,
						computeMaxSpeedFromDistance(limits.max_jerk, limits.max_acc_xy, 100.f, c.speed_at_target));
		// acos/tan in float near the corner angles: 1e-4 relative.
		EXPECT_NEAR(computeStartXYSpeedFromWaypoints(start, target, c.next, c.exit_speed, limits), expected, 1e-4f * expected);
	}

	// Close to the target the braking distance rules: 1 m before a stop, v^2 + 2 v - 2 = 0.
	const float near_stop = computeStartXYSpeedFromWaypoints(Vector3f(99.f, 0.f, 0.f), target, target, 10.f, limits);
	EXPECT_NEAR(near_stop, -1.f + std::sqrt(3.f), 1e-5f);

	// Start on the target: no incoming direction; the result stays finite.
	EXPECT_TRUE(std::isfinite(computeStartXYSpeedFromWaypoints(target, target, Vector3f(100.f, 50.f, 0.f), 10.f, limits)));
}

} // namespace
