// The follow-target task fed with target estimates published by the test, with a vehicle that
// follows its setpoints (climbing at a limited rate): where it flies relative to the target,
// the orbit-angle limit, height first, emergency ascent, the reference model's restart, holding
// without an estimate, the sticks, the gimbal and its release.

#include "FlightTaskAutoFollowTarget.hpp"

#include "../task_test_support.h"

#include <vEDO/topics/follow_target_status.h>

#include <lib/mathlib/math/Functions.hpp>

#include <support/platform_environment.h>
#include <support/topic_watch.h>

#include <float.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using flight_task_test::kCycleS;
using flight_task_test::TaskTest;

constexpr float kPi = 3.14159265f;
constexpr float kClimbRate = 2.f; // m/s of the simulated vehicle

// The working values the sticks change, for the tests.
class FollowTask : public FlightTaskAutoFollowTarget
{
public:
	float distance() const { return _follow_distance; }
	float height() const { return _follow_height; }
	float angle() const { return _follow_angle_rad; }
};

// The fixture closes the loop around the task. lpos is the simulated vehicle and _target the last
// estimate sent; fly() runs a cycle and applies its setpoints to lpos, and follow() also moves the
// target on. Tests that must see a setpoint against an unmoved vehicle call cycle() instead and
// read the status themselves.
class FollowTargetTaskTest : public TaskTest
{
protected:
	void SetUp() override
	{
		TaskTest::SetUp();
		// Activation is refused without a home altitude, so this has to come before a test
		// activates its task.
		home(true);
		// NED z points down, so this is 8 m above home, the height the tests follow at by default.
		// Starting there keeps the height-first phase out of tests that are not about it.
		lpos.z = -8.f;
		// Takes up a status that is already on the topic, so that later updates bring what the
		// task under test publishes.
		_status_sub.update(&status);
		target(Vector3f(20.f, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f));
	}

	void home(bool valid_alt)
	{
		home_position_s record{};
		record.timestamp = hrt_absolute_time();
		record.valid_alt = valid_alt;
		record.valid_lpos = true;
		_home_pub.publish(record);
	}

	/* The target estimate, stamped now (or with the given time). */
	void target(const Vector3f &position, const Vector3f &velocity, bool valid = true, uint64_t timestamp = 0)
	{
		_target = {};
		// A timestamp of 0 stands for the current time here, so this helper cannot send a zero
		// stamp. The test of the never-estimated target publishes its record directly for that
		// reason.
		_target.timestamp = timestamp != 0 ? timestamp : hrt_absolute_time();
		position.copyTo(_target.pos_est);
		velocity.copyTo(_target.vel_est);
		_target.valid = valid;
		_estimate_pub.publish(_target);
	}

	/* One cycle; the vehicle then is where the setpoints put it, climbing at kClimbRate. */
	bool fly(FlightTask &task)
	{
		// On failure the vehicle stays where it was and the status is not read, so the values of
		// the last good cycle remain for inspection.
		if (!cycle(task)) {
			return false;
		}

		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();

		// A finite horizontal position is reached within the cycle, without any lag. Velocity is
		// integrated only when there is no position to go to, as when the task holds or climbs
		// away; adding both would move the vehicle twice.
		if (isfinite(sp.position[0]) && isfinite(sp.position[1])) {
			lpos.x = sp.position[0];
			lpos.y = sp.position[1];

		} else if (isfinite(sp.velocity[0]) && isfinite(sp.velocity[1])) {
			lpos.x += sp.velocity[0] * kCycleS;
			lpos.y += sp.velocity[1] * kCycleS;
		}

		// An unset velocity component is NaN and must not reach lpos, where the next cycle would
		// read it back as the vehicle's motion.
		lpos.vx = isfinite(sp.velocity[0]) ? sp.velocity[0] : 0.f;
		lpos.vy = isfinite(sp.velocity[1]) ? sp.velocity[1] : 0.f;

		if (isfinite(sp.position[2])) {
			// At most 2 m/s * 0.02 s = 0.04 m per cycle, in either direction. Without this limit a
			// height error would vanish in one cycle and the phase that flies height first could
			// not be observed.
			lpos.z += math::constrain(sp.position[2] - lpos.z, -kClimbRate * kCycleS, kClimbRate * kCycleS);

		} else if (isfinite(sp.velocity[2])) {
			lpos.z += sp.velocity[2] * kCycleS;
		}

		if (isfinite(sp.yaw)) {
			lpos.heading = sp.yaw;
		}

		_status_sub.update(&status);
		return true;
	}

	/* Cycles for seconds, the target moving on with its velocity (its estimate each cycle). */
	bool follow(FlightTask &task, float seconds)
	{
		// Rounded rather than truncated, since the float quotient can fall just below a whole
		// number and would then lose a cycle.
		const int cycles = static_cast<int>(lroundf(seconds / kCycleS));

		for (int i = 0; i < cycles; i++) {
			// Position and velocity are copied out because target() clears _target before it
			// writes the new values. The target moves before the cycle runs, so the task sees an
			// estimate stamped for the present position each time.
			Vector3f position(_target.pos_est);
			const Vector3f velocity(_target.vel_est);
			position += velocity * kCycleS;
			target(position, velocity, _target.valid);

			if (!fly(task)) {
				return false;
			}
		}

		return true;
	}

	Vector3f vehicle() const { return Vector3f(lpos.x, lpos.y, lpos.z); }
	Vector3f targetPosition() const { return Vector3f(_target.pos_est); }

	follow_target_status_s status{};
	follow_target_estimator_s _target{};

	vEDO::Publication<follow_target_estimator_s> _estimate_pub{ORB_ID(follow_target_estimator)};
	vEDO::Subscription _status_sub{ORB_ID(follow_target_status)};
};

TEST_F(FollowTargetTaskTest, StandingTargetIsFollowedAtTheAngleFromItsLastCourse)
{
	FollowTask task;
	ASSERT_TRUE(activate(task));
	// Created after activation, so that only the cycles flown below are counted.
	vyr_test::PublicationCounter published{ORB_ID(follow_target_status)};

	// Moving north-east, then standing still: the course stays that of the last motion.
	target(targetPosition(), Vector3f(1.5f, 1.5f, 0.f));
	ASSERT_TRUE(follow(task, 10.f));
	// A standing target has no direction of motion to take a course from, so what the task reports
	// from here on is the course it remembered.
	target(targetPosition(), Vector3f(0.f, 0.f, 0.f));
	ASSERT_TRUE(follow(task, 40.f));

	EXPECT_NEAR(status.tracked_target_course, kPi / 4.f, 1e-3f);
	// The range of the wrapped angle includes -pi but not +pi, so 180 degrees appears as -pi.
	EXPECT_NEAR(status.follow_angle, -kPi, 1e-5f); // 180 degrees, wrapped
	// Course 45 degrees plus follow angle 180 gives 225, which is -135 degrees or -3/4 pi. With a
	// radius of 8 m the vehicle belongs about 5.66 m south and 5.66 m west of the target.
	const Vector2f behind = Vector2f(targetPosition().xy()) + Vector2f(cosf(-3.f * kPi / 4.f), sinf(-3.f * kPi / 4.f)) * 8.f;
	EXPECT_NEAR(lpos.x, behind(0), 0.05f);
	EXPECT_NEAR(lpos.y, behind(1), 0.05f);
	EXPECT_NEAR(lpos.z, -8.f, 0.01f); // 8 m above home
	EXPECT_NEAR((Vector2f(targetPosition().xy()) - Vector2f(vehicle().xy())).norm(), 8.f, 0.05f);
	// Facing the target.
	EXPECT_NEAR(task.getTrajectorySetpoint().yaw, kPi / 4.f, 0.01f);
	// 10 s and 40 s of 20 ms cycles make 2500 statuses, one per cycle.
	EXPECT_EQ(published.take(), static_cast<uint32_t>(50 * 50));
	EXPECT_FALSE(task.constraints().want_takeoff);
}

TEST_F(FollowTargetTaskTest, TargetFasterThanOneMetrePerSecondTurnsTheCourseWithinTheRateLimit)
{
	const struct {
		const char *name;
		float speed;
		float max_tangential_speed; // FLW_TGT_MAX_VEL
		float course;
		bool rate_limited;
	} cases[] = {
		{"too slow to have a course", 0.9f, 5.f, 0.f, false},
		{"east", 1.5f, 5.f, kPi / 2.f, false},
		{"east, slow orbit", 1.5f, 1.f, kPi / 2.f, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Set before the task is constructed, so that each case starts with its own limit.
		vyr_test::set_param("FLW_TGT_MAX_VEL", c.max_tangential_speed);
		FollowTask task;
		ASSERT_TRUE(activate(task));
		target(Vector3f(20.f, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f));
		ASSERT_TRUE(follow(task, 30.f));
		// With no motion yet the course is 0 (north), and 180 degrees behind it is -pi. The turn
		// measured below starts from this settled angle.
		ASSERT_NEAR(status.orbit_angle_setpoint, -kPi, 1e-3f);

		target(targetPosition(), Vector3f(0.f, c.speed, 0.f));
		// Speed along the circle divided by its 8 m radius: 5 m/s allows 0.625 rad/s and 1 m/s
		// allows 0.125 rad/s. At the slower rate the quarter turn to the east case takes at least
		// 12.6 s, well within the 40 s flown.
		const float limit = c.max_tangential_speed / 8.f;
		float peak = 0.f;

		for (int i = 0; i < 40 * 50; i++) {
			// One cycle at a time, so that the rate of each published status is checked and a
			// short overshoot cannot slip between samples.
			ASSERT_TRUE(follow(task, kCycleS));
			peak = fmaxf(peak, fabsf(status.angular_rate_setpoint));
			ASSERT_LE(fabsf(status.angular_rate_setpoint), limit + 1e-4f);
		}

		EXPECT_NEAR(status.tracked_target_course, c.course, 1e-3f);
		// The difference is wrapped because -pi and +pi are the same place on the circle. For the
		// east cases the angle expected is pi/2 - pi = -pi/2.
		EXPECT_NEAR(matrix::wrap_pi(status.orbit_angle_setpoint - (c.course - kPi)), 0.f, 1e-3f);

		// Only the slow orbit has to reach its limit. The other cases need only stay below it.
		if (c.rate_limited) {
			EXPECT_NEAR(peak, limit, 1e-4f);
		}
	}
}

TEST_F(FollowTargetTaskTest, LargeHeightChangeIsFlownInPlaceFirst)
{
	lpos.x = 12.f;
	lpos.z = -3.f; // 5 m below the following height
	FollowTask task;
	ASSERT_TRUE(activate(task));
	const Vector2f start(lpos.x, lpos.y);

	// The height phase ends 3 m from the following height, at z = -5, and the small margin keeps
	// rounding at that boundary out of the test. From -3 this takes about 50 cycles of 0.04 m. The
	// loop terminates because each pass asserts a setpoint of -8, towards which the vehicle keeps
	// climbing.
	while (lpos.z > -5.f + 1e-3f) {
		ASSERT_TRUE(fly(task));
		// Compared exactly: while the height is being corrected the vehicle may not drift sideways
		// at all.
		ASSERT_EQ((Vector2f(lpos.x, lpos.y) - start).norm(), 0.f) << "z " << lpos.z;
		ASSERT_FLOAT_EQ(task.getTrajectorySetpoint().position[2], -8.f);
	}

	// Within 3 m of the height it follows.
	for (int i = 0; i < 5; i++) {
		ASSERT_TRUE(fly(task));
	}

	EXPECT_GT((Vector2f(lpos.x, lpos.y) - start).norm(), 0.1f);
}

TEST_F(FollowTargetTaskTest, BelowOneMetreAboveGroundTheVehicleClimbsAway)
{
	const struct {
		float height_above_ground;
		bool ascent;
	} cases[] = {
		{0.5f, true},
		{1.5f, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.height_above_ground);
		lpos.dist_bottom = c.height_above_ground;
		lpos.dist_bottom_valid = true;
		lpos.z = -c.height_above_ground;
		FollowTask task;
		ASSERT_TRUE(activate(task));
		// cycle() leaves the vehicle in place, so the height setpoint can be compared with the
		// very lpos.z the task worked from.
		ASSERT_TRUE(cycle(task));
		_status_sub.update(&status);
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		EXPECT_EQ(status.in_emergency_ascent, c.ascent);

		if (c.ascent) {
			// The ascent gives up the horizontal position and asks for zero horizontal speed,
			// while climbing at 0.5 m/s from the current height; up is negative in NED.
			EXPECT_TRUE(isnan(sp.position[0]) && isnan(sp.position[1]));
			EXPECT_FLOAT_EQ(sp.position[2], lpos.z);
			EXPECT_FLOAT_EQ(sp.velocity[0], 0.f);
			EXPECT_FLOAT_EQ(sp.velocity[1], 0.f);
			EXPECT_FLOAT_EQ(sp.velocity[2], -0.5f);

		} else {
			// 1.5 m is still 6.5 m below the following height, so the task is in its height-first
			// phase here, yet it does command a horizontal position, unlike the ascent.
			EXPECT_TRUE(isfinite(sp.position[0]));
		}
	}
}

TEST_F(FollowTargetTaskTest, EstimatesFurtherApartThanOneAndAHalfSecondsRestartTheTargetModel)
{
	const struct {
		uint64_t gap_us;
		bool restarted;
	} cases[] = {
		{1'000'000, false},
		{2'000'000, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.gap_us);
		FollowTask task;
		ASSERT_TRUE(activate(task));
		target(Vector3f(20.f, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f));
		ASSERT_TRUE(follow(task, 20.f));
		const uint64_t last = _target.timestamp;

		// No newer estimate for the gap, then the target 10 m further east.
		for (uint64_t t = 0; t + flight_task_test::kCycleUs < c.gap_us; t += flight_task_test::kCycleUs) {
			ASSERT_TRUE(fly(task));
		}

		// Stamped exactly one gap after the last estimate, so the case does not depend on where
		// the clock stands.
		target(Vector3f(20.f, 10.f, 0.f), Vector3f(0.f, 0.f, 0.f), true, last + c.gap_us);
		ASSERT_TRUE(fly(task));
		// East coordinate of the circle point around the target's new place. A restarted model is
		// there at once, whereas a running one still lags behind the 10 m jump and misses it by
		// more than 5 cm.
		const float expected_y = 10.f + 8.f * sinf(status.orbit_angle_setpoint);
		EXPECT_EQ(fabsf(status.desired_position_raw[1] - expected_y) < 0.05f, c.restarted)
				<< status.desired_position_raw[1] << " vs " << expected_y;
	}
}

TEST_F(FollowTargetTaskTest, WithoutAValidEstimateTheVehicleHolds)
{
	const struct {
		const char *name;
		uint64_t timestamp;
		bool valid;
	} cases[] = {
		{"never estimated", 0, true},
		{"not valid", 1, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FollowTask task;
		ASSERT_TRUE(activate(task));
		vyr_test::PublicationCounter gimbal{ORB_ID(gimbal_manager_set_attitude)};
		follow_target_estimator_s estimate{};
		estimate.timestamp = c.timestamp;
		estimate.valid = c.valid;
		_estimate_pub.publish(estimate);
		vyr_test::PublicationCounter published{ORB_ID(follow_target_status)};

		for (int i = 0; i < 10; i++) {
			ASSERT_TRUE(cycle(task));
		}

		_status_sub.update(&status);
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		EXPECT_TRUE(isnan(sp.position[0]) && isnan(sp.position[1]) && isnan(sp.position[2]));
		// This also proves that no component is NaN, since a NaN norm does not compare equal to 0.
		EXPECT_EQ(Vector3f(sp.velocity).norm(), 0.f);
		EXPECT_TRUE(isnan(status.desired_position_raw[0]) && isnan(status.desired_position_raw[1]));
		EXPECT_TRUE(isnan(status.gimbal_pitch));
		EXPECT_FALSE(status.in_emergency_ascent);
		// The status goes out in each cycle even while holding, but the gimbal is not commanded
		// without a target to look at.
		EXPECT_EQ(published.take(), 10u);
		EXPECT_EQ(gimbal.take(), 0u);
	}
}

TEST_F(FollowTargetTaskTest, ActivationNeedsAHomeAltitude)
{
	home(false);
	FollowTask task;
	EXPECT_FALSE(activate(task));
	home(true);
	FollowTask task_with_home;
	EXPECT_TRUE(activate(task_with_home));
}

TEST_F(FollowTargetTaskTest, SticksAdjustHeightDistanceAndAngleWithinLimits)
{
	const struct {
		const char *name;
		float roll, pitch, throttle;
		float start_distance, start_height; // FLW_TGT_DST, FLW_TGT_HT
		float start_z;
		float distance, height, angle;      // after 2 s
	} cases[] = {
		{"higher", 0.f, 0.f, 1.f, 8.f, 8.f, -8.f, 8.f, 11.f, -kPi},
		{"farther", 0.f, 1.f, 0.f, 8.f, 8.f, -8.f, 12.f, 8.f, -kPi},
		{"around", 1.f, 0.f, 0.f, 8.f, 8.f, -8.f, 8.f, 8.f, -kPi + 2.f * 5.f / 8.f},
		{"not below 1 m", 0.f, -1.f, 0.f, 2.f, 8.f, -8.f, 1.f, 8.f, -kPi},
		{"not above 100 m", 0.f, 0.f, 1.f, 8.f, 99.5f, -99.5f, 8.f, 100.f, -kPi},
		// Far from the height it should be at: the throttle does nothing.
		{"height while climbing", 0.f, 0.f, 1.f, 8.f, 8.f, -2.f, 8.f, 8.f, -kPi},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_params({{"FLW_TGT_DST", c.start_distance}, {"FLW_TGT_HT", c.start_height}});
		FollowTask task;
		task.updateParams();
		// Settled on the circle behind the target first.
		target(Vector3f(20.f, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f));
		lpos.z = -c.start_height;
		ASSERT_TRUE(activate(task));
		// The sticks act only while the vehicle is near where it should be, so it has to settle on
		// the circle before they are moved.
		ASSERT_TRUE(follow(task, 30.f));
		// Changes something only in the climbing case. There the height error shrinks from 6 m to
		// 2 m during the 2 s, and the throttle must stay without effect throughout.
		lpos.z = c.start_z;
		sticks(c.roll, c.pitch, 0.f, c.throttle);
		ASSERT_TRUE(follow(task, 2.f));
		// Centred again, so that the next case settles without stick input.
		sticks(0.f, 0.f, 0.f, 0.f);
		EXPECT_NEAR(task.distance(), c.distance, 0.03f);
		EXPECT_NEAR(task.height(), c.height, 0.03f);
		EXPECT_NEAR(task.angle(), c.angle, 0.02f);
	}
}

TEST_F(FollowTargetTaskTest, StickChangesLastUntilTheParameterItselfChanges)
{
	FollowTask task;
	ASSERT_TRUE(activate(task));
	ASSERT_TRUE(follow(task, 30.f));
	sticks(0.f, 1.f, 0.f, 0.f);
	ASSERT_TRUE(follow(task, 1.f));
	sticks(0.f, 0.f, 0.f, 0.f);
	const float adjusted = task.distance();
	ASSERT_NEAR(adjusted, 10.f, 0.03f);

	// A change to another parameter also runs updateParams(), which must leave the adjusted 10 m
	// exactly as it is. Only a new FLW_TGT_DST replaces it.
	vyr_test::set_param("FLW_TGT_MAX_VEL", 4.f);
	task.updateParams();
	EXPECT_EQ(task.distance(), adjusted);

	vyr_test::set_param("FLW_TGT_DST", 15.f);
	task.updateParams();
	EXPECT_EQ(task.distance(), 15.f);
}

TEST_F(FollowTargetTaskTest, GimbalLooksDownAtTheTarget)
{
	vEDO::Subscription gimbal_sub{ORB_ID(gimbal_manager_set_attitude)};
	FollowTask task;
	ASSERT_TRUE(activate(task));
	ASSERT_TRUE(follow(task, 30.f));

	// 8 m above home (the target's ground) and 8 m away: 45 degrees down.
	EXPECT_NEAR(status.gimbal_pitch, kPi / 4.f, 1e-3f);
	gimbal_manager_set_attitude_s attitude{};
	ASSERT_TRUE(gimbal_sub.copy(&attitude));
	const matrix::Eulerf euler{matrix::Quatf(attitude.q)};
	EXPECT_NEAR(euler.phi(), 0.f, 1e-5f);
	// The status gives the downward angle as positive, while in the attitude quaternion looking
	// down is a negative pitch.
	EXPECT_NEAR(euler.theta(), -kPi / 4.f, 1e-3f);
	EXPECT_NEAR(euler.psi(), 0.f, 1e-5f);
}

TEST_F(FollowTargetTaskTest, EndingTheTaskReleasesTheGimbal)
{
	vyr_test::set_params({{"MAV_SYS_ID", 7.f}, {"MAV_COMP_ID", 1.f}});
	// Subscribed before the task exists and read after the inner block has destroyed it, because
	// the release is sent from the destructor.
	vyr_test::TopicRecorder<vehicle_command_s> commands{ORB_ID(vehicle_command)};
	{
		FollowTask task;
		ASSERT_TRUE(activate(task));
		ASSERT_TRUE(follow(task, 1.f));
		EXPECT_TRUE(commands.take().empty());
	}

	const std::vector<vehicle_command_s> sent = commands.take();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].command, vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE);
	EXPECT_EQ(sent[0].param1, -3.f);
	EXPECT_EQ(sent[0].param2, -3.f);
	EXPECT_EQ(sent[0].param3, -1.f);
	EXPECT_EQ(sent[0].param4, -1.f);
	// The vehicle addresses the command to itself, so target and source carry the same two ids.
	EXPECT_EQ(sent[0].target_system, 7);
	EXPECT_EQ(sent[0].source_system, 7);
	EXPECT_EQ(sent[0].target_component, 1);
	EXPECT_EQ(sent[0].source_component, 1);
}

} // namespace
