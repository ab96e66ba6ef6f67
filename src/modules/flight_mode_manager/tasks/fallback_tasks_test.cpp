// The transition, descend and failsafe tasks: pitch during VTOL transitions, descending and
// holding with whatever estimate is left.

#include "Descend/FlightTaskDescend.hpp"
#include "Failsafe/FlightTaskFailsafe.hpp"
#include "Transition/FlightTaskTransition.hpp"
#include "task_test_support.h"

#include <lib/geo/MapProjection.hpp>
#include <lib/mathlib/math/Functions.hpp>

#include <support/platform_environment.h>

using matrix::Vector3f;

namespace
{

// Each test describes the vehicle through lpos and the topics, activates a fresh task, runs cycles
// and compares the trajectory setpoint with numbers worked out by hand. The fixture adds
// publishers for the vehicle status and the waypoint triplet to what TaskTest provides. Parameters
// and status come before the task, because the transition task reads its parameters in the
// constructor and chooses the gear in activate(). A NaN in an expected setpoint stands for a value
// the task leaves open; it is checked with isnan(), as NaN never equals itself.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using flight_task_test::TaskTest;

using flight_task_test::kGravity;

class FallbackTaskTest : public TaskTest
{
protected:
	// Publishes a status that is in transition, with the direction as the only choice. Call it
	// before activating the task, whose gear depends on it.
	void status(bool to_fixed_wing)
	{
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.in_transition_mode = true;
		s.in_transition_to_fw = to_fixed_wing;
		_status_pub.publish(s);
	}

	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<position_setpoint_triplet_s> _triplet_pub{ORB_ID(position_setpoint_triplet)};
};

TEST_F(FallbackTaskTest, TransitionToForwardFlightPitchesByTheOffset)
{
	// Has to be set before the task is constructed, which reads it just once. The negative offset
	// pitches the nose down and so accelerates forward.
	vyr_test::set_param("FW_PSP_OFF", -5.f);
	status(true);
	lpos.heading = math::radians(90.f);
	lpos.vz = -1.f;
	FlightTaskTransition task;
	ASSERT_TRUE(activate(task));
	EXPECT_EQ(task.gear().landing_gear, landing_gear_s::GEAR_UP);
	ASSERT_TRUE(cycle(task));

	// tan 5 deg x g forward along the heading (east).
	const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
	EXPECT_NEAR(sp.acceleration[0], 0.f, 1e-4f);
	EXPECT_NEAR(sp.acceleration[1], tanf(math::radians(5.f)) * kGravity, 1e-4f);
	EXPECT_NEAR(sp.acceleration[1], 0.858f, 1e-3f);
	EXPECT_TRUE(isnan(sp.yaw));

	// The climb at the start fades with a 2 s time constant.
	EXPECT_NEAR(sp.velocity[2], -1.f * (1.f - 0.02f / 2.02f), 1e-4f);

	// With the cycle above this makes 100 cycles of 0.02 s, one time constant. The discrete filter
	// gives (2 / 2.02)^100 = 0.370 against exp(-1) = 0.368, which the tolerance covers.
	for (int i = 0; i < 99; i++) {
		ASSERT_TRUE(cycle(task));
	}

	EXPECT_NEAR(task.getTrajectorySetpoint().velocity[2], -expf(-1.f), 0.01f);
}

// Checks both the slope of the pitch integrator and its limit. The position and the measured
// acceleration in lpos stay as they are, so the deceleration error is the same in every cycle.
TEST_F(FallbackTaskTest, BackTransitionDeceleratesToStopAtTheWaypoint)
{
	status(false);
	// 20 m/s north, the waypoint 50 m ahead: 400 / 100 = 4 m/s^2, twice VT_B_DEC_MSS.
	lpos.vx = 20.f;
	position_setpoint_triplet_s triplet{};
	triplet.timestamp = hrt_absolute_time();
	triplet.current.valid = true;
	// Converts 50 m north and 0 m east into the latitude and longitude that the triplet carries.
	MapProjection(46.5, 6.6, 1).reproject(50.f, 0.f, triplet.current.lat, triplet.current.lon);
	triplet.current.alt = 400.f;
	_triplet_pub.publish(triplet);

	FlightTaskTransition task;
	ASSERT_TRUE(activate(task));
	EXPECT_EQ(task.gear().landing_gear, landing_gear_s::GEAR_DOWN);

	// The integrator: 4 m/s^2 error x VT_B_DEC_I 0.1 per second, while nothing decelerates yet.
	for (int i = 0; i < 5; i++) {
		ASSERT_TRUE(cycle(task));
	}

	// 4 m/s^2 x 0.1 x 0.1 s (five cycles of 0.02 s) = 0.04 rad, about -0.39 m/s^2 along the north
	// axis.
	const float pitch = 4.f * 0.1f * 0.1f;
	EXPECT_NEAR(task.getTrajectorySetpoint().acceleration[0], -tanf(pitch) * kGravity, 1e-3f);

	// It never exceeds 0.3 rad.
	for (int i = 0; i < 500; i++) {
		ASSERT_TRUE(cycle(task));
		EXPECT_GE(task.getTrajectorySetpoint().acceleration[0], -tanf(0.3f) * kGravity - 1e-4f);
	}

	EXPECT_NEAR(task.getTrajectorySetpoint().acceleration[0], -tanf(0.3f) * kGravity, 1e-3f);
}

// Exactly one of vertical velocity and vertical acceleration is expected to be set, depending on
// whether the estimate has a valid vertical velocity.
TEST_F(FallbackTaskTest, DescendWithOrWithoutVerticalVelocity)
{
	const struct {
		bool vz_valid;
		float velocity_z;
		float acceleration_z;
	} cases[] = {
		{true, 0.7f, NAN},   // MPC_LAND_SPEED
		{false, NAN, 0.3f},  // a gentle downward acceleration instead
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.vz_valid);
		lpos.v_z_valid = c.vz_valid;
		// Set again for each case, since the end of the loop body leaves the heading at 2.
		lpos.heading = 1.f;
		FlightTaskDescend task;
		ASSERT_TRUE(activate(task));
		EXPECT_EQ(task.gear().landing_gear, landing_gear_s::GEAR_DOWN);
		ASSERT_TRUE(cycle(task));
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();

		// A NaN velocity in the table selects the acceleration check; the other branch expects the
		// opposite pair.
		if (isnan(c.velocity_z)) {
			EXPECT_TRUE(isnan(sp.velocity[2]));
			EXPECT_FLOAT_EQ(sp.acceleration[2], c.acceleration_z);

		} else {
			EXPECT_FLOAT_EQ(sp.velocity[2], c.velocity_z);
			EXPECT_TRUE(isnan(sp.acceleration[2]));
		}

		EXPECT_FLOAT_EQ(sp.acceleration[0], 0.f);
		EXPECT_FLOAT_EQ(sp.acceleration[1], 0.f);
		// The heading of the first cycle is kept.
		EXPECT_FLOAT_EQ(sp.yaw, 1.f);
		// Turning the vehicle after the first cycle shows that the yaw setpoint does not follow
		// the heading.
		lpos.heading = 2.f;
		ASSERT_TRUE(cycle(task));
		EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().yaw, 1.f);
	}
}

// Throttle scales the 0.7 m/s descent between 0 and 1.4 m/s, and full forward pitch gives tan 35
// deg x g = 6.87 m/s^2 while the descent goes on.
TEST_F(FallbackTaskTest, DescendLetsThePilotNudgeWithLandingHelp)
{
	vyr_test::set_params({{"MPC_LAND_RC_HELP", 1.f}, {"MPC_MAN_TILT_MAX", 35.f}});
	const struct {
		const char *name;
		float pitch;
		float throttle;
		float velocity_z;
		float acceleration_x;
	} cases[] = {
		{"full up stops the descent", 0.f, 1.f, 0.f, 0.f},
		{"full down doubles it", 0.f, -1.f, 1.4f, 0.f},
		{"full forward tilts", 1.f, 0.f, 0.7f, tanf(math::radians(35.f)) * kGravity},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FlightTaskDescend task;
		ASSERT_TRUE(activate(task));
		// The sticks move only after activation, so the task starts with them centred.
		sticks(0.f, c.pitch, 0.f, c.throttle);
		ASSERT_TRUE(cycle(task));
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
		EXPECT_NEAR(sp.velocity[2], c.velocity_z, 1e-4f);
		EXPECT_NEAR(sp.acceleration[0], c.acceleration_x, 1e-3f);
		EXPECT_TRUE(isnan(sp.acceleration[2]));
		// Centres the sticks again, so that the next case does not activate with this deflection.
		sticks(0.f, 0.f, 0.f, 0.f);
	}
}

// Where a position is valid it is held at zero velocity. Without one the position setpoint is NaN,
// the horizontal velocity zero and the vertical velocity 0.7 m/s downwards.
TEST_F(FallbackTaskTest, FailsafeUsesWhatTheEstimateStillHas)
{
	const struct {
		const char *name;
		bool xy_valid, v_xy_valid, z_valid, v_z_valid;
		Vector3f position;
		Vector3f velocity;
	} cases[] = {
		{"everything", true, true, true, true, {3.f, 4.f, -5.f}, {0.f, 0.f, 0.f}},
		{"position lost, velocity valid", false, true, false, true, {NAN, NAN, NAN}, {0.f, 0.f, 0.7f}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The same numbers are given in both cases and only the validity flags differ, so a NaN
		// setpoint shows that the task obeys the flags and not the values.
		lpos.x = 3.f;
		lpos.y = 4.f;
		lpos.z = -5.f;
		lpos.xy_valid = c.xy_valid;
		lpos.v_xy_valid = c.v_xy_valid;
		lpos.z_valid = c.z_valid;
		lpos.v_z_valid = c.v_z_valid;
		FlightTaskFailsafe task;
		ASSERT_TRUE(activate(task));
		ASSERT_TRUE(cycle(task));
		const trajectory_setpoint_s sp = task.getTrajectorySetpoint();

		for (int i = 0; i < 3; i++) {
			SCOPED_TRACE(i);

			if (isnan(c.position(i))) {
				EXPECT_TRUE(isnan(sp.position[i]));

			} else {
				EXPECT_FLOAT_EQ(sp.position[i], c.position(i));
			}

			EXPECT_FLOAT_EQ(sp.velocity[i], c.velocity(i));
		}
	}
}

} // namespace
