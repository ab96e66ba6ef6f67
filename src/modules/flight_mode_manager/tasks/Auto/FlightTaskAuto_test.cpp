// The automatic task following a navigator triplet, with a vehicle that tracks its setpoints
// perfectly: constraints, takeoff and landing speeds, holding, cruise speed, heading and
// emergency braking.

#include "FlightTaskAuto.hpp"

#include "../task_test_support.h"

#include <lib/geo/MapProjection.hpp>
#include <lib/mathlib/math/Functions.hpp>

#include <support/platform_environment.h>

#include <float.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using flight_task_test::kCycleUs;
using flight_task_test::TaskTest;

// Tests publish a triplet, activate a task and step it with track(), which copies the setpoints
// back into the local position. The vehicle thus has no dynamics of its own, and a speed or
// position checked here is the task's own output, undisturbed by tracking errors.
class AutoTaskTest : public TaskTest
{
protected:
	void SetUp() override
	{
		TaskTest::SetUp();
		// The default airframe's vertical limits.
		vyr_test::set_params({{"MPC_Z_VEL_MAX_UP", 3.f}, {"MPC_Z_VEL_MAX_DN", 3.f}});
	}

	/* A setpoint at local (north, east, down); NaN north/east give NaN lat/lon. */
	static position_setpoint_s waypoint(const Vector3f &local, uint8_t type = position_setpoint_s::SETPOINT_TYPE_POSITION)
	{
		// The origin used here, 46.5/6.6 at 400 m, has to agree with the reference in the local
		// position, otherwise the task would project the setpoint to a different local point.
		position_setpoint_s sp{};
		sp.valid = true;
		sp.type = type;
		// Latitude and longitude stay NaN when either north or east is NaN; the altitude below is
		// set regardless, which gives a height-only target.
		sp.lat = sp.lon = NAN;

		if (isfinite(local(0)) && isfinite(local(1))) {
			MapProjection(46.5, 6.6, 1).reproject(local(0), local(1), sp.lat, sp.lon);
		}

		// Local z points down, so z = -5 becomes an altitude of 405 m.
		sp.alt = 400.f - local(2);
		sp.yaw = NAN;
		sp.acceptance_radius = 2.f;
		sp.cruising_speed = NAN;
		return sp;
	}

	void triplet(const position_setpoint_s &current, const position_setpoint_s *previous = nullptr)
	{
		// Zero-initialised, so next, and previous when none is passed, stay marked invalid.
		position_setpoint_triplet_s t{};
		t.timestamp = hrt_absolute_time();
		t.current = current;

		if (previous != nullptr) {
			t.previous = *previous;
		}

		_triplet_pub.publish(t);
	}

	/* One cycle, after which the vehicle is where the setpoints say (the estimate follows). */
	bool track(FlightTask &task)
	{
		// A failed cycle leaves the estimate untouched, so the test sees the failure before the
		// vehicle moves.
		if (!cycle(task)) {
			return false;
		}

		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		float *position[3] {&lpos.x, &lpos.y, &lpos.z};
		float *velocity[3] {&lpos.vx, &lpos.vy, &lpos.vz};

		// Position and velocity are checked separately on each axis: a NaN setpoint means no
		// demand there, and the estimate keeps its last value instead of turning NaN.
		for (int i = 0; i < 3; i++) {
			if (isfinite(sp.position[i])) { *position[i] = sp.position[i]; }

			if (isfinite(sp.velocity[i])) { *velocity[i] = sp.velocity[i]; }
		}

		if (isfinite(sp.yaw)) {
			lpos.heading = sp.yaw;
		}

		return true;
	}

	vEDO::Publication<position_setpoint_triplet_s> _triplet_pub{ORB_ID(position_setpoint_triplet)};
};

TEST_F(AutoTaskTest, ConstraintsLeaveRoomAboveTheAutomaticSpeeds)
{
	triplet(waypoint(Vector3f(0.f, 0.f, -5.f)));
	FlightTaskAuto task;
	ASSERT_TRUE(activate(task));
	ASSERT_TRUE(cycle(task));
	// 1.2 x MPC_Z_V_AUTO_UP 3 = 3.6 above MPC_Z_VEL_MAX_UP; 1.2 x MPC_Z_V_AUTO_DN 1.5 = 1.8 below 3.
	EXPECT_FLOAT_EQ(task.constraints().speed_up, 3.6f);
	EXPECT_FLOAT_EQ(task.constraints().speed_down, 3.f);
}

TEST_F(AutoTaskTest, TakeoffClimbsGentlyNearTheGround)
{
	triplet(waypoint(Vector3f(0.f, 0.f, -20.f), position_setpoint_s::SETPOINT_TYPE_TAKEOFF));
	FlightTaskAuto task;
	ASSERT_TRUE(activate(task));
	float previous_vz = 0.f;
	float fastest_climb = 0.f;
	bool wanted_takeoff = false;
	int cycles = 0;

	// Stopping 9 m up, 11 m short of the target, keeps the check on the slow part of the climb,
	// away from the braking at the top.
	while (lpos.z > -9.f) {
		// The cap of 2000 cycles is 40 s. Ramping at 0.5 m/s^2 to 1.5 m/s takes 3 s and 2.25 m,
		// and the other 6.75 m take 4.5 s, so a working climb ends far earlier.
		ASSERT_LT(++cycles, 2000);
		ASSERT_TRUE(track(task));
		const float vz = task.getTrajectorySetpoint().velocity[2];
		// MPC_TKO_SPEED / MPC_TKO_RAMP_T = 0.5 m/s^2 at most, MPC_TKO_SPEED at most.
		EXPECT_LE(fabsf(vz - previous_vz), 0.5f * 0.02f + 1e-4f);
		EXPECT_GE(vz, -1.5f - 1e-4f);
		// Climbing is negative, so the minimum is the fastest climb. The check after the loop
		// shows that the limit is actually reached and not merely respected.
		fastest_climb = fminf(fastest_climb, vz);
		wanted_takeoff |= task.constraints().want_takeoff;
		previous_vz = vz;
	}

	EXPECT_NEAR(fastest_climb, -1.5f, 1e-3f);
	EXPECT_TRUE(wanted_takeoff);
}

TEST_F(AutoTaskTest, LandingDescendsSlowerNearTheGround)
{
	// A cruise descent of 3 m/s, well apart from the landing speed of 0.7, makes the interpolation
	// visible: 7.5 m is halfway between 5 m and 10 m, so 0.7 + 0.5 x (3 - 0.7) = 1.85 m/s.
	vyr_test::set_param("MPC_Z_V_AUTO_DN", 3.f);
	const struct {
		const char *name;
		float height;
		float alt1;
		// With ALT1 at 3 m, below ALT2 at 5 m, ALT1 is raised to 5 m and the slope becomes a step:
		// 0.7 m/s at 4 m, 3 m/s at 6 m. The flag adds an explicit parameter refresh, so that this
		// holds on both paths.
		bool refresh;
		float speed;
	} cases[] = {
		{"at MPC_LAND_ALT2", 5.f, 10.f, false, 0.7f},
		{"between", 7.5f, 10.f, false, 1.85f},
		{"above MPC_LAND_ALT1", 12.f, 10.f, false, 3.f},
		{"at MPC_LAND_ALT3", 1.f, 10.f, false, 0.3f},
		{"ALT1 below ALT2, new task, below", 4.f, 3.f, false, 0.7f},
		{"ALT1 below ALT2, new task, above", 6.f, 3.f, false, 3.f},
		{"ALT1 below ALT2, refreshed, below", 4.f, 3.f, true, 0.7f},
		{"ALT1 below ALT2, refreshed, above", 6.f, 3.f, true, 3.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_param("MPC_LAND_ALT1", c.alt1);
		// The previous case has left the vehicle lower and sinking, so the start is restored.
		lpos.x = lpos.y = 0.f;
		lpos.z = -20.f;
		lpos.vz = 0.f;
		// The range finder gives the height, held while the vehicle descends.
		lpos.dist_bottom = c.height;
		lpos.dist_bottom_valid = true;
		triplet(waypoint(Vector3f(0.f, 0.f, 0.f), position_setpoint_s::SETPOINT_TYPE_LAND));
		FlightTaskAuto task;

		if (c.refresh) {
			task.updateParams();
		}

		ASSERT_TRUE(activate(task));

		// 250 cycles are 5 s. At 3 m/s or less the vehicle sinks at most 15 of its 20 m, so the
		// speed settles before the land setpoint is reached.
		for (int i = 0; i < 250; i++) {
			ASSERT_TRUE(track(task));
		}

		EXPECT_NEAR(task.getTrajectorySetpoint().velocity[2], c.speed, 0.02f);
		EXPECT_EQ(task.gear().landing_gear, landing_gear_s::GEAR_DOWN);
	}
}

TEST_F(AutoTaskTest, TargetWithoutLatitudeHoldsTheFirstHorizontalPosition)
{
	// A start away from the origin tells a held position apart from a target that defaulted to
	// zero.
	lpos.x = 5.f;
	lpos.y = -3.f;
	triplet(waypoint(Vector3f(NAN, NAN, -10.f)));
	FlightTaskAuto task;
	ASSERT_TRUE(activate(task));

	// The drift overwrites what track() copied and reaches almost 3 m, far beyond the 0.05 m
	// tolerance, so a hold point that followed the vehicle would fail.
	for (int i = 0; i < 300; i++) {
		ASSERT_TRUE(track(task));
		// The vehicle drifts; the hold point stays where it was first seen.
		lpos.x = 5.f + 0.01f * i;
		lpos.y = -3.f;
	}

	const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
	EXPECT_NEAR(sp.position[0], 5.f, 0.05f);
	EXPECT_NEAR(sp.position[1], -3.f, 0.05f);
	EXPECT_LT(sp.position[2], -1.f);
}

TEST_F(AutoTaskTest, CruiseSpeedFromTheTripletWithinTheLimits)
{
	const struct {
		float cruise;
		// A negative cruise speed falls back to the default of 5 m/s, 20 is cut to the 12 m/s
		// limit, and 7 passes unchanged.
		float speed;
	} cases[] = {{-1.f, 5.f}, {20.f, 12.f}, {7.f, 7.f}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.cruise);
		lpos.x = lpos.y = lpos.z = 0.f;
		lpos.vx = lpos.vy = lpos.vz = 0.f;
		// At 12 m/s the first 20 s cover at most 240 m, so braking for a target 1000 m away does
		// not disturb the measured speed.
		position_setpoint_s target = waypoint(Vector3f(1000.f, 0.f, 0.f));
		target.cruising_speed = c.cruise;
		const position_setpoint_s start = waypoint(Vector3f(0.f, 0.f, 0.f));
		triplet(target, &start);
		FlightTaskAuto task;
		ASSERT_TRUE(activate(task));

		for (int i = 0; i < 1000; i++) {
			ASSERT_TRUE(track(task));
		}

		EXPECT_NEAR(task.getTrajectorySetpoint().velocity[0], c.speed, 0.05f);

		// A speed-change command then overrides it, until a newer triplet brings one.
		task.overrideCruiseSpeed(3.f);

		for (int i = 0; i < 500; i++) {
			ASSERT_TRUE(track(task));
		}

		EXPECT_NEAR(task.getTrajectorySetpoint().velocity[0], 3.f, 0.05f);
	}
}

TEST_F(AutoTaskTest, YawFirstModeTurnsOnTheSpotBeforeMoving)
{
	vyr_test::set_param("MPC_YAW_MODE", 4.f);
	triplet(waypoint(Vector3f(0.f, 100.f, 0.f)));
	FlightTaskAuto task;
	ASSERT_TRUE(activate(task));
	bool moved = false;

	for (int i = 0; i < 500; i++) {
		ASSERT_TRUE(track(task));
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		const float speed = Vector2f(sp.velocity[0], sp.velocity[1]).norm();
		const float yaw_error = fabsf(matrix::wrap_pi(math::radians(90.f) - sp.yaw));

		// The target is due east, hence 90 deg. Standing still is required while the error exceeds
		// 12 deg, with 0.02 rad of slack at the threshold.
		if (yaw_error > math::radians(12.f) + 0.02f) {
			EXPECT_LT(speed, 0.01f) << "at cycle " << i;
		}

		// Without this a task that never moves would pass the check above.
		moved |= speed > 1.f;
	}

	EXPECT_TRUE(moved);
}

TEST_F(AutoTaskTest, TargetDueSouthGivesHeadingPi)
{
	// Due south is the seam of atan2: a tiny east component from the projection decides between pi
	// and -pi.
	triplet(waypoint(Vector3f(-1000.f, 0.f, 0.f)));
	FlightTaskAuto task;
	ASSERT_TRUE(activate(task));

	for (int i = 0; i < 600; i++) {
		ASSERT_TRUE(track(task));
	}

	// pi and -pi are the same heading.
	EXPECT_NEAR(fabsf(task.getTrajectorySetpoint().yaw), static_cast<float>(M_PI), 1e-3f);
}

TEST_F(AutoTaskTest, RunawayTrajectoryBrakesAtOneG)
{
	triplet(waypoint(Vector3f(0.f, 0.f, 0.f)));
	FlightTaskAuto task;
	trajectory_setpoint_s last = FlightTask::empty_trajectory_setpoint;
	// 20 m/s is more than 1.3 x MPC_XY_VEL_MAX 12.
	last.velocity[0] = 20.f;
	last.velocity[1] = 0.f;
	lpos.vx = 20.f;
	ASSERT_TRUE(activate(task, last));
	float strongest = 0.f;
	int cycles = 0;

	do {
		ASSERT_TRUE(track(task));
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		strongest = fmaxf(strongest, Vector2f(sp.acceleration[0], sp.acceleration[1]).norm());
		ASSERT_LT(++cycles, 1000);
	} while (fabsf(task.getTrajectorySetpoint().velocity[0]) > 0.01f);

	// Far beyond MPC_ACC_HOR 3, within 1 g; stopped in about the time 1 g takes.
	EXPECT_GT(strongest, 9.f);
	EXPECT_LE(strongest, 9.80665f + 1e-3f);
	// Stopping from 20 m/s at 1 g takes 2.04 s; with 2 s of margin for the acceleration to build
	// up and fade, the bound is about 4 s, or 202 cycles.
	EXPECT_LT(cycles * 0.02f, 20.f / 9.80665f + 2.f);
}

TEST_F(AutoTaskTest, RefusesToRunWithoutPosition)
{
	// The triplet itself is valid, so the refusal comes from the missing horizontal estimate.
	triplet(waypoint(Vector3f(0.f, 0.f, -5.f)));
	lpos.xy_valid = false;
	FlightTaskAuto task;
	EXPECT_FALSE(activate(task));
}

} // namespace
