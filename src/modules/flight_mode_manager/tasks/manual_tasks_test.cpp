// The manual flight tasks and their stick utilities, driven through the topics they read: tilt
// from sticks, altitude and terrain hold, takeoff wish, the slow-down near the ground, the
// acceleration-based horizontal control, position-slow limits and the gimbal.

#include "AltitudeCruise/FlightTaskAltitudeCruise.hpp"
#include "ManualAcceleration/FlightTaskManualAcceleration.hpp"
#include "ManualAccelerationSlow/FlightTaskManualAccelerationSlow.hpp"
#include "ManualAltitude/FlightTaskManualAltitude.hpp"
#include "ManualPosition/FlightTaskManualPosition.hpp"
#include "Utility/StickAccelerationXY.hpp"
#include "Utility/StickTiltXY.hpp"
#include "task_test_support.h"

#include <lib/mathlib/math/Functions.hpp>
#include <vEDO/topics/gimbal_device_attitude_status.h>
#include <vEDO/topics/gimbal_manager_set_attitude.h>
#include <vEDO/topics/gimbal_manager_status.h>

#include <support/platform_environment.h>
#include <support/topic_watch.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using flight_task_test::kCycleS;
using flight_task_test::kCycleUs;
using flight_task_test::TaskTest;

using flight_task_test::kGravity;

class ManualTaskTest : public TaskTest {};

TEST_F(ManualTaskTest, FullStickTiltsToTheTiltLimit)
{
	const struct {
		float tilt_deg;
		float acceleration;
	} cases[] = {
		{35.f, 6.8667f},   // tan 35 deg x g
		{60.f, 16.9856f},  // the default airframe's limit
		{89.f, 3.f * kGravity},
		{0.f, 0.02f * kGravity},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.tilt_deg);
		vyr_test::set_param("MPC_MAN_TILT_MAX", c.tilt_deg);
		StickTiltXY tilt{nullptr};
		// Full forward stick, heading east: the acceleration points east.
		const Vector2f a = tilt.generateAccelerationSetpoints(Vector2f(1.f, 0.f), kCycleS, math::radians(90.f), NAN);
		EXPECT_NEAR(a(0), 0.f, 1e-4f);
		EXPECT_NEAR(a(1), c.acceleration, 1e-3f);
	}
}

TEST_F(ManualTaskTest, AltitudeCruiseTiltBuildsUpAndIsHeld)
{
	vyr_test::set_param("MPC_MAN_TILT_MAX", 35.f);
	StickTiltXY tilt{nullptr};
	const float limit = tanf(math::radians(35.f)) * kGravity;
	Vector2f a;

	for (int i = 0; i < 20; i++) {
		a = tilt.generateAccelerationSetpointsForAltitudeCruise(Vector2f(1.f, 0.f), kCycleS, 0.f, NAN);
		EXPECT_LE(a(0), limit + 1e-4f);
	}

	// Twice the limit per second of full stick: 0.8 of it after 0.4 s, all of it after 0.5 s.
	EXPECT_NEAR(a(0), 0.8f * limit, 1e-3f);

	for (int i = 0; i < 10; i++) {
		a = tilt.generateAccelerationSetpointsForAltitudeCruise(Vector2f(1.f, 0.f), kCycleS, 0.f, NAN);
	}

	EXPECT_NEAR(a(0), limit, 1e-3f);
	a = tilt.generateAccelerationSetpointsForAltitudeCruise(Vector2f(0.f, 0.f), kCycleS, 0.f, NAN);
	EXPECT_NEAR(a(0), limit, 1e-3f);
	tilt.reset();
	a = tilt.generateAccelerationSetpointsForAltitudeCruise(Vector2f(0.f, 0.f), kCycleS, 0.f, NAN);
	EXPECT_FLOAT_EQ(a(0), 0.f);
}

TEST_F(ManualTaskTest, AltitudeLocksOnlyOnceSlowerThanTheHoldSpeed)
{
	const struct {
		float hold_max_z;
		float descent;        // m/s while the stick is centred
		bool locks_at_descent;
	} cases[] = {
		{0.6f, 1.f, false},
		{0.f, 1.f, true}, // 0 turns the speed check off
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.hold_max_z);
		vyr_test::set_params({{"MPC_HOLD_MAX_Z", c.hold_max_z}, {"MPC_ALT_MODE", 0.f}});
		lpos.z = -10.f;
		lpos.vz = 0.f;
		FlightTaskManualAltitude task;
		ASSERT_TRUE(activate(task));

		// Down stick opens the lock.
		sticks(0.f, 0.f, 0.f, -0.5f);
		lpos.vz = c.descent;
		ASSERT_TRUE(cycle(task));
		EXPECT_TRUE(isnan(task.getTrajectorySetpoint().position[2]));

		sticks(0.f, 0.f, 0.f, 0.f);
		lpos.z = -9.f;
		ASSERT_TRUE(cycle(task));

		if (c.locks_at_descent) {
			EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().position[2], -9.f);
			continue;
		}

		EXPECT_TRUE(isnan(task.getTrajectorySetpoint().position[2]));
		lpos.z = -8.5f;
		lpos.vz = 0.5f;
		ASSERT_TRUE(cycle(task));
		EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().position[2], -8.5f);
		// Held there afterwards.
		lpos.z = -8.3f;
		lpos.vz = 0.1f;
		ASSERT_TRUE(cycle(task));
		EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().position[2], -8.5f);
	}
}

TEST_F(ManualTaskTest, TerrainHoldEndsWithStickOrSpeed)
{
	const struct {
		const char *name;
		float pitch_stick;
		float speed;
	} leave[] = {{"stick", 0.5f, 0.f}, {"speed", 0.f, 0.9f}};

	for (const auto &c : leave) {
		SCOPED_TRACE(c.name);
		vyr_test::set_param("MPC_ALT_MODE", 2.f);
		lpos.z = -5.f;
		lpos.vx = 0.f;
		lpos.dist_bottom = 5.f;
		lpos.dist_bottom_valid = true;
		FlightTaskManualAltitude task;
		ASSERT_TRUE(activate(task));
		ASSERT_TRUE(cycle(task));

		// The ground rises by 1 m: holding the height above it, the setpoint climbs with it.
		lpos.dist_bottom = 4.f;
		ASSERT_TRUE(cycle(task));
		EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().position[2], -6.f);

		// Leaving: the altitude of the terrain hold is kept, the ground no longer followed.
		sticks(0.f, c.pitch_stick, 0.f, 0.f);
		lpos.vx = c.speed;
		ASSERT_TRUE(cycle(task));
		EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().position[2], -6.f);
		lpos.dist_bottom = 3.f;
		ASSERT_TRUE(cycle(task));
		EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().position[2], -6.f);
		sticks(0.f, 0.f, 0.f, 0.f);
	}
}

TEST_F(ManualTaskTest, ThrottleAboveThirtyPercentWantsTakeoff)
{
	const struct {
		float throttle;
		bool takeoff;
	} cases[] = {{0.31f, true}, {0.3f, false}, {-0.5f, false}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.throttle);
		FlightTaskManualAltitude task;
		ASSERT_TRUE(activate(task));
		sticks(0.f, 0.f, 0.f, c.throttle);
		ASSERT_TRUE(cycle(task));
		EXPECT_EQ(task.constraints().want_takeoff, c.takeoff);
	}
}

TEST_F(ManualTaskTest, VerticalSpeedSlowsDownNearTheGround)
{
	vyr_test::set_params({{"MPC_Z_VEL_MAX_UP", 3.f}, {"MPC_Z_VEL_MAX_DN", 3.f}});
	const struct {
		float height;
		float throttle;
		float velocity_z;
	} cases[] = {
		{3.f, -1.f, 0.7f},    // MPC_LAND_SPEED below MPC_LAND_ALT2
		{3.f, 1.f, -1.5f},    // MPC_TKO_SPEED
		{7.5f, -1.f, 1.85f},  // halfway to the full 3 m/s at MPC_LAND_ALT1
		{7.5f, 1.f, -2.25f},
		{12.f, -1.f, 3.f},
		{12.f, 1.f, -3.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.height);
		SCOPED_TRACE(c.throttle);
		lpos.z = -c.height;
		FlightTaskManualAltitude task;
		ASSERT_TRUE(activate(task));
		sticks(0.f, 0.f, 0.f, c.throttle);
		ASSERT_TRUE(cycle(task));
		EXPECT_NEAR(task.getTrajectorySetpoint().velocity[2], c.velocity_z, 1e-4f);
	}
}

TEST_F(ManualTaskTest, AltitudeTasksRefuseToRunWithoutSticksOrVerticalEstimate)
{
	FlightTaskManualAltitude altitude;
	sticks(0.f, 0.f, 0.f, 0.f, false);
	EXPECT_FALSE(activate(altitude));

	// Altitude cruise flies on without sticks.
	FlightTaskAltitudeCruise cruise;
	EXPECT_TRUE(activate(cruise));

	sticks(0.f, 0.f, 0.f, 0.f, true);
	lpos.v_z_valid = false;
	EXPECT_FALSE(activate(altitude));
}

// The horizontal stick utility alone, level, heading north.
class StickAccelerationTest : public TaskTest
{
protected:
	// Runs duration_s with the stick held; returns the velocity setpoint and checks the
	// x velocity never changed sign against start_sign.
	Vector2f hold(StickAccelerationXY &sticks_xy, const Vector2f &stick, float duration_s, float &min_vx)
	{
		Vector3f pos_sp, vel_sp, acc_sp;
		min_vx = INFINITY;

		for (float t = 0.f; t < duration_s; t += kCycleS) {
			sticks_xy.generateSetpoints(stick, 0.f, NAN, Vector3f(0.f, 0.f, 0.f), Vector2f(NAN, NAN), kCycleS);
			sticks_xy.getSetpoints(pos_sp, vel_sp, acc_sp);
			min_vx = fminf(min_vx, vel_sp(0));
		}

		last_position_sp = Vector2f(pos_sp(0), pos_sp(1));
		return Vector2f(vel_sp(0), vel_sp(1));
	}

	Vector2f last_position_sp;
};

TEST_F(StickAccelerationTest, SpeedSettlesAtTheManualLimits)
{
	vyr_test::set_param("MPC_VEL_MAN_BACK", 2.f);
	const struct {
		const char *name;
		Vector2f stick;
		Vector2f velocity;
	} cases[] = {
		{"forward", {1.f, 0.f}, {10.f, 0.f}},
		{"backward, MPC_VEL_MAN_BACK", {-1.f, 0.f}, {-2.f, 0.f}},
		{"right", {0.f, 1.f}, {0.f, 10.f}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		StickAccelerationXY sticks_xy{nullptr};
		float min_vx;
		const Vector2f v = hold(sticks_xy, c.stick, 20.f, min_vx);
		EXPECT_NEAR(v(0), c.velocity(0), 0.05f);
		EXPECT_NEAR(v(1), c.velocity(1), 0.05f);
		// Moving: no position lock.
		EXPECT_TRUE(isnan(last_position_sp(0)));
	}
}

TEST_F(StickAccelerationTest, ReleasedStickStopsWithoutReversingAndLocks)
{
	StickAccelerationXY sticks_xy{nullptr};
	sticks_xy.resetVelocity(Vector2f(10.f, 0.f));
	float min_vx;

	// The brake boost makes the drag stop the vehicle in finite time.
	const Vector2f v = hold(sticks_xy, Vector2f(0.f, 0.f), 8.f, min_vx);
	EXPECT_GE(min_vx, 0.f);
	EXPECT_FLOAT_EQ(v(0), 0.f);
	EXPECT_FLOAT_EQ(v(1), 0.f);
	EXPECT_FLOAT_EQ(last_position_sp(0), 0.f);
	EXPECT_FLOAT_EQ(last_position_sp(1), 0.f);
}

TEST_F(StickAccelerationTest, NoTiltOnTheGround)
{
	takeoff(takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF, 0.f);
	StickAccelerationXY sticks_xy{nullptr};
	Vector3f pos_sp, vel_sp, acc_sp;
	sticks_xy.generateSetpoints(Vector2f(1.f, 0.f), 0.f, NAN, Vector3f(0.f, 0.f, 0.f), Vector2f(NAN, NAN), kCycleS);
	sticks_xy.getSetpoints(pos_sp, vel_sp, acc_sp);
	EXPECT_FLOAT_EQ(acc_sp(0), 0.f);
	EXPECT_FLOAT_EQ(vel_sp(0), 0.f);
}

TEST_F(ManualTaskTest, AccelerationTaskSlowsDownNearTheTopOfTheMeasurableHeight)
{
	// 9 m of 10 m: the limit is 0.5 of the way from 10 m/s down to 2 m/s at 0.8 .. 1.0.
	lpos.z = -9.f;
	lpos.dist_bottom = 9.f;
	lpos.dist_bottom_valid = true;
	lpos.hagl_max_xy = 10.f;
	FlightTaskManualAcceleration task;
	ASSERT_TRUE(activate(task));
	sticks(0.f, 1.f, 0.f, 0.f);
	ASSERT_TRUE(run(task, 30000000));
	EXPECT_NEAR(task.getTrajectorySetpoint().velocity[0], 6.f, 0.05f);
}

TEST_F(ManualTaskTest, PositionTaskHoldsOnlyBelowTheHoldSpeedAndFollowsResets)
{
	lpos.vx = 5.f;
	FlightTaskManualPosition task;
	ASSERT_TRUE(activate(task));
	sticks(0.f, 1.f, 0.f, 0.f);
	ASSERT_TRUE(cycle(task));
	EXPECT_TRUE(isnan(task.getTrajectorySetpoint().position[0]));
	EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().velocity[0], 10.f);

	sticks(0.f, 0.f, 0.f, 0.f);
	lpos.x = 20.f;
	ASSERT_TRUE(cycle(task));
	EXPECT_TRUE(isnan(task.getTrajectorySetpoint().position[0]));
	EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().velocity[0], 0.f);

	lpos.x = 22.f;
	lpos.vx = 0.7f;
	ASSERT_TRUE(cycle(task));
	EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().position[0], 22.f);

	// A horizontal reset of the estimate moves the hold point to where the vehicle now is.
	lpos.x = 25.f;
	lpos.xy_reset_counter++;
	ASSERT_TRUE(cycle(task));
	EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().position[0], 25.f);
}

class SlowModeTest : public TaskTest
{
protected:
	// Full forward stick and full climb for 30 s; the settled velocity setpoint.
	Vector3f settle(FlightTaskManualAccelerationSlow &task, float aux1, float horizontal_limit = NAN)
	{
		lpos.z = -20.f;
		EXPECT_TRUE(activate(task));
		velocity_limits_s limits{hrt_absolute_time(), horizontal_limit, NAN, NAN};
		_velocity_limits_pub.publish(limits);
		sticks(0.f, 1.f, 1.f, 1.f, true, aux1);
		EXPECT_TRUE(run(task, 30000000));
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		yawspeed = sp.yawspeed;
		return Vector3f(sp.velocity);
	}

	float yawspeed{NAN};
};

TEST_F(SlowModeTest, VelocityLimitsSetTheHorizontalLimitAndTheRestDefaults)
{
	FlightTaskManualAccelerationSlow task;
	const Vector3f v = settle(task, 0.f, 1.f);
	EXPECT_NEAR(v(0), 1.f, 0.02f);
	// MC_SLOW_DEF_VVEL 1 m/s and MC_SLOW_DEF_YAWR 45 deg/s.
	EXPECT_NEAR(v(2), -1.f, 0.02f);
	EXPECT_NEAR(yawspeed, math::radians(45.f), 0.01f);
}

TEST_F(SlowModeTest, AuxiliaryInputScalesBetweenTheMinimumAndTheFullLimit)
{
	vyr_test::set_param("MC_SLOW_MAP_HVEL", 1.f);
	const struct {
		float aux;
		float speed;
	} cases[] = {
		{-1.f, 0.3f},  // MC_SLOW_MIN_HVEL
		{0.f, 5.15f},  // halfway between 0.3 and MPC_VEL_MANUAL
		{1.f, 10.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.aux);
		FlightTaskManualAccelerationSlow task;
		const Vector3f v = settle(task, c.aux);
		EXPECT_NEAR(v(0), c.speed, 0.05f);
	}
}

TEST_F(SlowModeTest, GimbalIsTakenInFlightAndReleasedOnceWhenItGoesQuiet)
{
	vEDO::Publication<gimbal_device_attitude_status_s> attitude_pub{ORB_ID(gimbal_device_attitude_status)};
	vEDO::Publication<gimbal_manager_status_s> manager_pub{ORB_ID(gimbal_manager_status)};
	vyr_test::TopicRecorder<vehicle_command_s> commands{ORB_ID(vehicle_command)};
	vyr_test::TopicRecorder<gimbal_manager_set_attitude_s> requests{ORB_ID(gimbal_manager_set_attitude)};

	FlightTaskManualAccelerationSlow task;
	ASSERT_TRUE(activate(task));

	gimbal_device_attitude_status_s attitude{};
	attitude.timestamp = hrt_absolute_time();
	attitude.device_flags = Gimbal::FLAGS_ALL_AXES_LOCKED;
	matrix::Quatf(matrix::Eulerf(0.f, 0.f, 0.5f)).copyTo(attitude.q);
	attitude_pub.publish(attitude);
	gimbal_manager_status_s manager{};
	manager.timestamp = hrt_absolute_time();
	manager.primary_control_sysid = 200;
	manager_pub.publish(manager);

	sticks(0.f, 0.f, 0.5f, 0.f);
	ASSERT_TRUE(cycle(task));

	std::vector<vehicle_command_s> sent = commands.take();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].command, vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE);
	EXPECT_FLOAT_EQ(sent[0].param1, 1.f);
	EXPECT_FLOAT_EQ(sent[0].param2, 1.f);
	EXPECT_FLOAT_EQ(sent[0].param3, -1.f);
	std::vector<gimbal_manager_set_attitude_s> rates = requests.take();
	ASSERT_EQ(rates.size(), 1u);
	EXPECT_EQ(rates[0].flags, Gimbal::FLAGS_ALL_AXES_LOCKED);
	// Half yaw stick at the default 45 deg/s.
	EXPECT_NEAR(rates[0].angular_velocity_z, 0.5f * math::radians(45.f), 1e-4f);
	EXPECT_FLOAT_EQ(rates[0].angular_velocity_y, 0.f);
	// All axes locked: the vehicle turns to the gimbal's heading.
	EXPECT_NEAR(task.getTrajectorySetpoint().yaw, 0.5f, 1e-4f);

	// Silent for more than 2 s: released once.
	for (int i = 0; i < 120; i++) {
		ASSERT_TRUE(cycle(task));
	}

	sent = commands.take();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_FLOAT_EQ(sent[0].param1, -3.f);
	EXPECT_FLOAT_EQ(sent[0].param2, -3.f);
	rates = requests.take();
	ASSERT_FALSE(rates.empty());
	EXPECT_EQ(rates.back().flags, Gimbal::FLAGS_ROLL_PITCH_LOCKED);
}

} // namespace
