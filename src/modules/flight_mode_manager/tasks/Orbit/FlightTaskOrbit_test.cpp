// The orbit task with a vehicle that follows its setpoints: the DO_ORBIT command (radius,
// direction, speed limit, centre, yaw behaviour, refusals), the approach and the speed ramp on
// the circle, the yaw behaviours, the sticks and orbit_status.

#include "FlightTaskOrbit.hpp"

#include "../task_test_support.h"

#include <vEDO/topics/event.h>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/topics/orbit_status.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <support/platform_environment.h>
#include <support/topic_watch.h>

#include <string.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using flight_task_test::kCycleS;
using flight_task_test::TaskTest;

constexpr double kRefLat = 46.5;
constexpr double kRefLon = 6.6;

// Opens the protected orbit state for reading, so that the tests can check what a command or stick
// did without deriving it from setpoints.
class OrbitTask : public FlightTaskOrbit
{
public:
	float radius() const { return _orbit_radius; }
	float velocity() const { return _orbit_velocity; }
	Vector3f center() const { return _center; }
	int yawBehaviour() const { return _yaw_behaviour; }
	bool approaching() const { return _in_circle_approach; }
};

// Builds a DO_ORBIT command. The NAN defaults stand for "not given", so a test names only the
// parameters it is about; a negative radius asks for a counter-clockwise orbit.
vehicle_command_s orbit(float radius, float speed, float yaw_behaviour = NAN, double lat = NAN, double lon = NAN,
			float alt = NAN)
{
	vehicle_command_s command{};
	command.timestamp = hrt_absolute_time();
	command.command = vehicle_command_s::VEHICLE_CMD_DO_ORBIT;
	command.param1 = radius;
	command.param2 = speed;
	command.param3 = yaw_behaviour;
	command.param4 = NAN;
	command.param5 = lat;
	command.param6 = lon;
	command.param7 = alt;
	return command;
}

class OrbitTaskTest : public TaskTest
{
protected:
	void SetUp() override
	{
		TaskTest::SetUp();
		// Away from the local origin and 10 m up, so that a centre left at zero would not pass for
		// the activation position.
		lpos.x = 5.f;
		lpos.y = 5.f;
		lpos.z = -10.f;
	}

	/* Activation, then the command as the manager hands it over; its success. */
	bool start(OrbitTask &task, const vehicle_command_s &command)
	{
		// Activation comes first because it resets radius, speed, centre and yaw behaviour; a
		// command applied before it would be lost.
		EXPECT_TRUE(activate(task));
		bool success = false;
		EXPECT_TRUE(task.applyCommandParameters(command, success));
		return success;
	}

	/* One cycle; the vehicle then is where the setpoints put it. */
	bool fly(FlightTask &task)
	{
		if (!cycle(task)) {
			return false;
		}

		// Closes the loop: the setpoints of this cycle become the estimate that the next one
		// reads. A finite position is taken over directly; otherwise the velocity is integrated,
		// as on the circle, where the horizontal position setpoint is NAN.
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		float *position[3] {&lpos.x, &lpos.y, &lpos.z};
		float *velocity[3] {&lpos.vx, &lpos.vy, &lpos.vz};

		for (int i = 0; i < 3; i++) {
			*velocity[i] = isfinite(sp.velocity[i]) ? sp.velocity[i] : 0.f;

			if (isfinite(sp.position[i])) {
				*position[i] = sp.position[i];

			} else {
				*position[i] += *velocity[i] * kCycleS;
			}
		}

		// Same rule for the heading: a yaw setpoint wins over a yaw rate, and with neither the
		// heading stays as it is.
		if (isfinite(sp.yaw)) {
			lpos.heading = sp.yaw;

		} else if (isfinite(sp.yawspeed)) {
			lpos.heading = matrix::wrap_pi(lpos.heading + sp.yawspeed * kCycleS);
		}

		return true;
	}

	bool fly(FlightTask &task, float seconds)
	{
		// Rounded, because a quotient that lands just below a whole number would lose a cycle when
		// truncated.
		const int cycles = static_cast<int>(lroundf(seconds / kCycleS));

		for (int i = 0; i < cycles; i++) {
			if (!fly(task)) {
				return false;
			}
		}

		return true;
	}

	Vector2f fromCenter(const OrbitTask &task) const
	{
		return Vector2f(lpos.x - task.center()(0), lpos.y - task.center()(1));
	}
};

TEST_F(OrbitTaskTest, CommandSetsRadiusDirectionAndALimitedSpeed)
{
	const struct {
		const char *name;
		float param1, param2;
		bool success;
		float radius, velocity;
	} cases[] = {
		// sqrt(2 m/s^2 * 10 m): the centripetal acceleration limit.
		{"too fast for the radius", 10.f, 10.f, true, 10.f, 4.4721f},
		{"counter-clockwise", -20.f, 3.f, true, 20.f, -3.f},
		{"radius kept, direction of the current velocity", NAN, 0.5f, true, 1.f, 0.5f},
		{"speed kept", 30.f, NAN, true, 30.f, 1.f},
		{"not above MPC_XY_VEL_MAX", 200.f, 15.f, true, 200.f, 12.f},
		{"radius above MC_ORBIT_RAD_MAX", 1500.f, 5.f, false, 1.f, 1.f},
		{"radius below 1 m", 0.5f, 1.f, false, 1.f, 1.f},
	};

	// A new task per case, so each starts from the activation defaults of 1 m and 1 m/s clockwise.
	// These are the values that "kept" and the refused cases are compared with.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		OrbitTask task;
		EXPECT_EQ(start(task, orbit(c.param1, c.param2)), c.success);
		EXPECT_FLOAT_EQ(task.radius(), c.radius);
		EXPECT_NEAR(task.velocity(), c.velocity, 1e-4f);
	}

	// Other commands are not the orbit's.
	OrbitTask task;
	ASSERT_TRUE(activate(task));
	vehicle_command_s other = orbit(10.f, 1.f);
	other.command = vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED;
	// Preset to true and checked afterwards: a command that is not handled must leave the caller's
	// flag alone.
	bool success = true;
	EXPECT_FALSE(task.applyCommandParameters(other, success));
	EXPECT_TRUE(success);
}

TEST_F(OrbitTaskTest, RadiusBeyondTheLimitIsToldTheOperator)
{
	// Set before the task is created and activated. A radius of exactly 50 m is still accepted and
	// must stay silent; the limit itself belongs to the valid range.
	vyr_test::set_param("MC_ORBIT_RAD_MAX", 50.f);
	vyr_test::TopicRecorder<mavlink_log_s> texts{ORB_ID(mavlink_log)};
	vyr_test::TopicRecorder<event_s> events{ORB_ID(event)};
	OrbitTask task;
	EXPECT_TRUE(start(task, orbit(50.f, 1.f)));
	EXPECT_TRUE(texts.take().empty());
	bool success = true;
	// The negative radius shows that the magnitude is compared with the limit: -51 is too large,
	// not too small.
	EXPECT_TRUE(task.applyCommandParameters(orbit(-51.f, 1.f), success));
	EXPECT_FALSE(success);

	const std::vector<mavlink_log_s> sent = texts.take();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_STREQ(sent[0].text, "Orbit radius limit exceeded\t");
	EXPECT_EQ(sent[0].severity, MAVLINK_LOG_SEVERITY_CRITICAL);
	const std::vector<event_s> told = events.take();
	ASSERT_EQ(told.size(), 1u);
	EXPECT_EQ(told[0].id, events::ID("orbit_radius_exceeded"));
	// The two halves of the byte hold one log level each, and both must be Alert.
	EXPECT_EQ(told[0].log_levels, (static_cast<uint8_t>(events::LogLevel::Alert) << 4) | static_cast<uint8_t>(events::LogLevel::Alert));
	// The refused command leaves the radius of the accepted one in place.
	EXPECT_FLOAT_EQ(task.radius(), 50.f);
}

TEST_F(OrbitTaskTest, WithoutACentreTheVehicleCirclesWhereTheTaskStarted)
{
	OrbitTask task;
	ASSERT_TRUE(start(task, orbit(10.f, 3.f)));
	// Compared exactly, since activation copies the position without computing on it.
	EXPECT_EQ((task.center() - Vector3f(5.f, 5.f, -10.f)).norm(), 0.f);
	// Long enough to fly from the centre out to the circle, reach 3 m/s and let the remaining
	// radius error decay before the 0.1 m tolerance is applied.
	ASSERT_TRUE(fly(task, 15.f));
	EXPECT_FALSE(task.approaching());

	// Clockwise: the angle around the centre grows.
	float turned = 0.f;
	float previous = atan2f(fromCenter(task)(1), fromCenter(task)(0));

	for (int i = 0; i < 500; i++) {
		ASSERT_TRUE(fly(task));
		const float angle = atan2f(fromCenter(task)(1), fromCenter(task)(0));
		// Summing wrapped differences keeps the count right where atan2f jumps from pi to -pi. One
		// cycle turns about 0.006 rad, far below the half turn at which wrapping would become
		// ambiguous.
		turned += matrix::wrap_pi(angle - previous);
		previous = angle;
		ASSERT_NEAR(fromCenter(task).norm(), 10.f, 0.1f);
		ASSERT_NEAR(lpos.z, -10.f, 0.1f);
	}

	// 10 s at 3 m/s on a 10 m circle.
	EXPECT_NEAR(turned, 3.f, 0.05f);
}

TEST_F(OrbitTaskTest, GlobalCentreNeedsAGlobalReference)
{
	double lat = 0.;
	double lon = 0.;
	// Turns a known local offset into latitude and longitude with the reference the vehicle uses;
	// the task has to project it back to (100, -50).
	MapProjection(kRefLat, kRefLon, 1).reproject(100.f, -50.f, lat, lon);

	const struct {
		const char *name;
		bool global_reference;
		bool success;
		Vector3f center;
	} cases[] = {
		{"with", true, true, Vector3f(100.f, -50.f, -20.f)},
		{"without", false, false, Vector3f(5.f, 5.f, -10.f)},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		lpos.xy_global = lpos.z_global = c.global_reference;
		OrbitTask task;
		// Altitude 420 m against a reference of 400 m gives z = -20. Without a reference the
		// command fails and the centre remains the activation position.
		EXPECT_EQ(start(task, orbit(10.f, 3.f, NAN, lat, lon, 420.f)), c.success);
		EXPECT_NEAR(task.center()(0), c.center(0), 0.01f);
		EXPECT_NEAR(task.center()(1), c.center(1), 0.01f);
		EXPECT_NEAR(task.center()(2), c.center(2), 0.01f);
	}
}

// The commander denies an orbit around no place on the earth; the task, which gets the command
// too, keeps the orbit it flies (no failure, which would end it) and changes nothing of it.
TEST_F(OrbitTaskTest, ACentreThatIsNoPlaceOnTheEarthChangesNothing)
{
	lpos.xy_global = lpos.z_global = true;
	OrbitTask task;
	// Yaw behaviour 1 and a 10 m radius differ from what the commands below ask for, so a partly
	// applied command would show.
	ASSERT_TRUE(start(task, orbit(10.f, 3.f, 1.f)));
	const Vector3f centre = task.center();

	const struct {
		const char *name;
		double lat, lon;
		float alt;
	} cases[] = {
		{"latitude 91", 91.0, kRefLon, NAN},
		{"latitude -Inf", -INFINITY, kRefLon, NAN},
		{"longitude 181", kRefLat, 181.0, NAN},
		{"altitude 1e9", NAN, NAN, 1e9f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bool success = false;
		// Radius, speed and yaw behaviour are valid here; they must be ignored together with the
		// bad centre. The flag starts false, so the task itself has to report success.
		EXPECT_TRUE(task.applyCommandParameters(orbit(20.f, 2.f, 2.f, c.lat, c.lon, c.alt), success));
		EXPECT_TRUE(success);
		EXPECT_EQ((task.center() - centre).norm(), 0.f);
		EXPECT_FLOAT_EQ(task.radius(), 10.f);
		EXPECT_EQ(task.yawBehaviour(), 1);
	}

	// A yaw behaviour that is no byte keeps the current one.
	for (float behaviour : {1e10f, -3.f, INFINITY}) {
		bool success = false;
		EXPECT_TRUE(task.applyCommandParameters(orbit(10.f, 3.f, behaviour), success));
		EXPECT_EQ(task.yawBehaviour(), 1) << behaviour;
	}
}

TEST_F(OrbitTaskTest, UnchangedYawBehaviourKeepsTheCurrentOneOnceOrbiting)
{
	// The parameter differs from the first behaviour given below (3), which tells "kept the
	// current one" apart from "took the configured one".
	vyr_test::set_param("MC_ORBIT_YAW_MOD", 1.f);
	const struct {
		const char *name;
		float first, second;
		bool orbiting_between;
		int expected;
	} cases[] = {
		{"given", 3.f, 2.f, true, 2},
		{"unchanged while orbiting", 3.f, 5.f, true, 3},
		{"unchanged before orbiting: the parameter", 3.f, 5.f, false, 1},
		{"not given", 3.f, NAN, true, 3},
		{"rounded to unchanged", 3.f, 4.6f, true, 3},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		OrbitTask task;
		start(task, orbit(10.f, 3.f, c.first));
		// An explicit behaviour replaces the configured one already before the first cycle.
		EXPECT_EQ(task.yawBehaviour(), static_cast<int>(c.first));

		if (c.orbiting_between) {
			// A single update is enough to count as orbiting, even though the vehicle is still on
			// its approach.
			ASSERT_TRUE(fly(task));
		}

		bool success = false;
		ASSERT_TRUE(task.applyCommandParameters(orbit(10.f, 3.f, c.second), success));
		// 4.6 rounds to 5, the "unchanged" value, and therefore keeps 3. NAN ends with the same
		// result by failing the range check.
		EXPECT_EQ(task.yawBehaviour(), c.expected);
	}
}

TEST_F(OrbitTaskTest, OnTheCircleTheSpeedRampsUpFromStandstill)
{
	OrbitTask task;
	ASSERT_TRUE(start(task, orbit(10.f, 3.f)));

	// Ends with the cycle in which the approach flag drops; the limit of 1000 cycles (20 s) stops
	// a vehicle that never arrives.
	for (int i = 0; task.approaching(); i++) {
		ASSERT_LT(i, 1000);
		ASSERT_TRUE(fly(task));
	}

	// The cycle that reached the circle was the first on it.
	const float acceleration = 3.f; // MPC_ACC_HOR

	// Starts at 2 because the arriving cycle has already made the first step of 0.06 m/s. The ramp
	// reaches 3 m/s at cycle 50, and the last ten cycles check that it stays there.
	for (int i = 2; i <= 60; i++) {
		// Taken before the cycle, since the task computes its setpoints from the position before
		// the vehicle moves.
		const Vector2f c = fromCenter(task);
		ASSERT_TRUE(fly(task));
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		EXPECT_TRUE(isnan(sp.position[0]) && isnan(sp.position[1]));
		const Vector2f tangent = Vector2f(-c(1), c(0)).unit();
		// Projecting onto the tangent leaves out the radial correction, which would otherwise add
		// to the measured speed.
		EXPECT_NEAR(Vector2f(sp.velocity[0], sp.velocity[1]).dot(tangent), fminf(i * acceleration * kCycleS, 3.f), 1e-3f)
				<< "cycle " << i;
	}

	// The centripetal acceleration of the full speed.
	const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
	// v^2 / r with 3 m/s on 10 m. The vehicle is at the height of the centre, so the whole
	// acceleration lies in the horizontal plane.
	EXPECT_NEAR(Vector2f(sp.acceleration[0], sp.acceleration[1]).norm(), 9.f / 10.f, 0.01f);
}

TEST_F(OrbitTaskTest, YawBehaviours)
{
	lpos.heading = 0.3f;

	// After a turn and a half on the circle, c from the centre to the vehicle.
	const struct {
		const char *name;
		float radius; // its sign: the direction
		uint8_t behaviour;
		float yaw_stick;
		bool yaw_controlled;
		// Expected heading for a given vector from centre to vehicle; left null where yaw is not
		// controlled, and not called there.
		float (*yaw)(const Vector2f &c);
	} cases[] = {
		{"front to centre", 10.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TO_CIRCLE_CENTER, 0.f, true,
		 [](const Vector2f & c) { return atan2f(-c(1), -c(0)); }},
		{"initial heading", 10.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_INITIAL_HEADING, 0.f, true,
		 [](const Vector2f &) { return 0.3f; }},
		{"uncontrolled", 10.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_UNCONTROLLED, 0.f, false, nullptr},
		{"tangent, clockwise", 10.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TANGENT_TO_CIRCLE, 0.f, true,
		 [](const Vector2f & c) { return atan2f(c(0), -c(1)); }},
		{"tangent, counter-clockwise", -10.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TANGENT_TO_CIRCLE, 0.f, true,
		 [](const Vector2f & c) { return atan2f(-c(0), c(1)); }},
		{"pilot", 10.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_RC_CONTROLLED, 0.5f, false, nullptr},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The previous case has turned the vehicle, while the "initial heading" case expects 0.3
		// rad at its command.
		lpos.heading = 0.3f;
		OrbitTask task;
		ASSERT_TRUE(start(task, orbit(c.radius, 3.f, c.behaviour)));
		// Wait for the circle first: during the approach the nose points to the centre whatever
		// the behaviour, so the yaw behaviours could not be told apart.
		for (int i = 0; task.approaching(); i++) {
			ASSERT_LT(i, 1000);
			ASSERT_TRUE(fly(task));
		}

		sticks(0.f, 0.f, c.yaw_stick, 0.f);
		ASSERT_TRUE(fly(task, 25.f));
		// Position before the last cycle, which is the one its yaw setpoint was computed from.
		const Vector2f from_center = fromCenter(task);
		ASSERT_TRUE(fly(task));
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		sticks(0.f, 0.f, 0.f, 0.f);

		if (c.yaw_controlled) {
			// The smoothed heading trails a heading that turns with the circle (0.3 rad/s here)
			// by about 0.13 rad; the behaviours lie a quarter turn or more apart.
			const float expected = c.yaw(from_center);
			// Wrapped, so that two headings on either side of pi count as close together.
			EXPECT_NEAR(matrix::wrap_pi(sp.yaw - expected), 0.f, 0.2f) << sp.yaw << " vs " << expected;

		} else {
			EXPECT_TRUE(isnan(sp.yaw));
		}

		if (c.behaviour == vehicle_command_s::ORBIT_YAW_BEHAVIOUR_UNCONTROLLED) {
			EXPECT_EQ(sp.yawspeed, 0.f);

		} else if (c.behaviour == vehicle_command_s::ORBIT_YAW_BEHAVIOUR_RC_CONTROLLED) {
			// The stick's yaw rate, not the circle's.
			EXPECT_GT(sp.yawspeed, 0.5f);

		} else if (c.behaviour != vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_INITIAL_HEADING) {
			// The turn rate of the circle, 0.3 rad/s, or -0.3 counter-clockwise. The held initial
			// heading is left out because it has no yaw rate setpoint.
			EXPECT_NEAR(sp.yawspeed, task.velocity() / task.radius(), 1e-4f);
		}
	}
}

TEST_F(OrbitTaskTest, SticksChangeRadiusAndSpeed)
{
	const struct {
		const char *name;
		float radius; // its sign: the direction
		uint8_t behaviour;
		float roll, pitch;
		// One second of full stick changes the radius by 5 m at the cruise speed of 5 m/s, and the
		// speed by 3 m/s at 3 m/s^2. The last case would reach 6 m/s and is cut to 4.47.
		float radius_after, velocity_after; // after 1 s
	} cases[] = {
		{"pitch: closer", 20.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TO_CIRCLE_CENTER, 0.f, 1.f, 15.f, 3.f},
		{"roll: slower", 20.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TO_CIRCLE_CENTER, 1.f, 0.f, 20.f, 0.f},
		{"tangent, roll: inwards", 20.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TANGENT_TO_CIRCLE, 1.f, 0.f, 15.f, 3.f},
		{"tangent, pitch: faster", 20.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TANGENT_TO_CIRCLE, 0.f, 1.f, 20.f, 6.f},
		{"tangent counter-clockwise, roll: outwards", -20.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TANGENT_TO_CIRCLE, 1.f, 0.f, 25.f, -3.f},
		// Faster than the radius allows: held at the centripetal limit, sqrt(2 * 10).
		{"tangent, faster than allowed", 10.f, vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TANGENT_TO_CIRCLE, 0.f, 1.f, 10.f, 4.4721f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		OrbitTask task;
		ASSERT_TRUE(start(task, orbit(c.radius, 3.f, c.behaviour)));
		sticks(c.roll, c.pitch, 0.f, 0.f);
		// The vehicle starts at the centre and is still on its way out after this second, so the
		// cases also show that the sticks act during the approach.
		ASSERT_TRUE(fly(task, 1.f));
		// Centred again, so that the deflection does not carry over into the next case.
		sticks(0.f, 0.f, 0.f, 0.f);
		EXPECT_NEAR(task.radius(), c.radius_after, 1e-3f);
		EXPECT_NEAR(task.velocity(), c.velocity_after, 1e-3f);
	}
}

TEST_F(OrbitTaskTest, StatusNeedsAGlobalReference)
{
	const struct {
		const char *name;
		bool global_reference;
	} cases[] = {
		{"without", false},
		{"with", true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		lpos.xy_global = lpos.z_global = c.global_reference;
		// A recorder per case, created before the task starts, so that it collects the messages of
		// this case alone.
		vyr_test::TopicRecorder<orbit_status_s> status{ORB_ID(orbit_status)};
		OrbitTask task;
		ASSERT_TRUE(start(task, orbit(-15.f, 2.f, 1.f)));
		ASSERT_TRUE(fly(task, 0.2f));
		const std::vector<orbit_status_s> published = status.take();

		if (!c.global_reference) {
			EXPECT_TRUE(published.empty());
			continue;
		}

		// One status per cycle: 0.2 s at 20 ms makes ten.
		ASSERT_EQ(published.size(), 10u);
		const orbit_status_s &last = published.back();
		double lat = 0.;
		double lon = 0.;
		// No centre was commanded, so the status must report the activation position (5, 5) in
		// global coordinates.
		MapProjection(kRefLat, kRefLon, 1).reproject(5.f, 5.f, lat, lon);
		EXPECT_NEAR(last.x, lat, 1e-7);
		EXPECT_NEAR(last.y, lon, 1e-7);
		// The negative radius tells a listener that the orbit runs counter-clockwise.
		EXPECT_FLOAT_EQ(last.radius, -15.f);
		EXPECT_EQ(last.frame, 0);
		EXPECT_EQ(last.yaw_behaviour, 1);
		// The reported altitude follows the height setpoint, not the measured height: 400 m is the
		// reference, and z counts downwards.
		EXPECT_NEAR(last.z, 400.f - task.getTrajectorySetpoint().position[2], 1e-3f);
	}
}

} // namespace
