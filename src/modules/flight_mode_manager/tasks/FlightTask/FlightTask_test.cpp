// The flight task base through a task that shows its inputs: time step, stale inputs, estimator
// resets, the takeoff test and re-activation.

#include "FlightTask.hpp"

#include "../task_test_support.h"

#include <support/platform_environment.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using flight_task_test::TaskTest;

// Opens the protected state of the base to the tests and counts handler calls. It overrides
// neither activate() nor update(), so what the tests see is the behaviour of the base alone.
class ProbeTask : public FlightTask
{
public:
	float deltatime() const { return _deltatime; }
	const Vector3f &position() const { return _position; }
	const Vector3f &velocity() const { return _velocity; }
	float yaw() const { return _yaw; }
	float distToGround() const { return _dist_to_ground; }
	bool checkTakeoff() { return _checkTakeoff(); }

	// The acceleration and yaw values are arbitrary but finite, so that a later NaN proves they
	// were cleared.
	void setSetpoints(const Vector3f &position, const Vector3f &velocity)
	{
		_position_setpoint = position;
		_velocity_setpoint = velocity;
		_acceleration_setpoint = Vector3f(1.f, 2.f, 3.f);
		_yaw_setpoint = 1.f;
		_yawspeed_setpoint = 0.5f;
	}

	int xy_resets{0};
	Vector2f last_xy_delta{NAN, NAN};
	int heading_resets{0};
	int hagl_resets{0};
	float dist_to_bottom_after_reset{0.f};

protected:
	void _ekfResetHandlerPositionXY(const Vector2f &delta_xy) override
	{
		xy_resets++;
		last_xy_delta = delta_xy;
	}

	void _ekfResetHandlerHeading(float delta_psi) override { (void)delta_psi; heading_resets++; }
	void _ekfResetHandlerHagl(float delta_hagl) override { (void)delta_hagl; hagl_resets++; }
};

class FlightTaskBaseTest : public TaskTest {};

TEST_F(FlightTaskBaseTest, FirstCycleAfterAPauseHasHalfASecondTimeStep)
{
	ProbeTask task;
	ASSERT_TRUE(activate(task));
	ASSERT_TRUE(cycle(task, 20000));
	EXPECT_NEAR(task.deltatime(), 0.02f, 1e-6f);
	// 3 s pass on the test clock, but the step is held at the 0.5 s limit.
	ASSERT_TRUE(cycle(task, 3000000));
	EXPECT_FLOAT_EQ(task.deltatime(), 0.5f);

	// A task that never ran before starts with the same bound.
	ProbeTask fresh;
	// Its last time stamp is still 0, so the raw step is the whole clock reading, which the limit
	// cuts to 0.5 s.
	ASSERT_TRUE(fresh.updateInitialize());
	EXPECT_FLOAT_EQ(fresh.deltatime(), 0.5f);
}

TEST_F(FlightTaskBaseTest, InvalidOrStaleEstimatesReadAsNaN)
{
	lpos.x = 1.f;
	lpos.y = 2.f;
	lpos.z = -3.f;
	lpos.vx = 4.f;
	lpos.vz = 5.f;
	lpos.heading = 0.3f;
	// x and y hold finite numbers, so the NaN expected below can only come from the flag. The
	// altitude and velocity have flags of their own and must still get through.
	lpos.xy_valid = false;
	ProbeTask task;
	ASSERT_TRUE(activate(task));
	EXPECT_TRUE(isnan(task.position()(0)));
	EXPECT_TRUE(isnan(task.position()(1)));
	EXPECT_FLOAT_EQ(task.position()(2), -3.f);
	EXPECT_FLOAT_EQ(task.velocity()(0), 4.f);
	EXPECT_FLOAT_EQ(task.yaw(), 0.3f);
	// Without range finder or home the height above ground is the height above the origin.
	EXPECT_FLOAT_EQ(task.distToGround(), 3.f);

	// The same estimate 0.5 s later is too old: everything NaN, and the base still runs.
	vyr_test_clock_advance(500000);
	// Called directly, so that no newer estimate is published first. The age is then at the limit
	// itself, which already counts as stale.
	EXPECT_TRUE(task.updateInitialize());
	EXPECT_TRUE(isnan(task.position()(2)));
	EXPECT_TRUE(isnan(task.velocity()(0)));
	EXPECT_TRUE(isnan(task.yaw()));
}

TEST_F(FlightTaskBaseTest, ResetsBetweenCyclesCallTheHandlerOnceWithTheLastDelta)
{
	// Non-zero counters before activation: a task that compared against its initial zeros would
	// report a reset on the first cycle.
	lpos.xy_reset_counter = 3;
	lpos.heading_reset_counter = 7;
	ProbeTask task;
	// Resets before activation are never replayed.
	ASSERT_TRUE(activate(task));
	ASSERT_TRUE(cycle(task));
	EXPECT_EQ(task.xy_resets, 0);

	// Two resets fall between two cycles, 3 to 4 and 4 to 5. The task reads only the newer
	// message, so it gets one call with (2, -1); the first delta of 1 m is not added.
	lpos.xy_reset_counter = 4;
	lpos.delta_xy[0] = 1.f;
	publishLpos();
	lpos.xy_reset_counter = 5;
	lpos.delta_xy[0] = 2.f;
	lpos.delta_xy[1] = -1.f;
	ASSERT_TRUE(cycle(task));
	EXPECT_EQ(task.xy_resets, 1);
	EXPECT_FLOAT_EQ(task.last_xy_delta(0), 2.f);
	EXPECT_FLOAT_EQ(task.last_xy_delta(1), -1.f);
	EXPECT_EQ(task.heading_resets, 0);

	// The counter is still 5 and the delta still in the message, yet no second call may follow:
	// the counter decides, not the delta.
	ASSERT_TRUE(cycle(task));
	EXPECT_EQ(task.xy_resets, 1);

	lpos.dist_bottom_reset_counter = 1;
	ASSERT_TRUE(cycle(task));
	EXPECT_EQ(task.hagl_resets, 1);
}

TEST_F(FlightTaskBaseTest, TakeoffNeedsTheSetpointAboveTheLowestHeightOrAClimb)
{
	// The rows sit 0.01 to either side of each threshold: 1 + 0.05 = 1.05 m with a known minimum,
	// 0.2 m when it is infinite, and 0.3 m/s for the climb. The unused setpoint is NaN in each
	// row, so one condition is tested at a time.
	const struct {
		const char *name;
		float hagl_min;
		Vector3f position_sp;
		Vector3f velocity_sp;
		bool takeoff;
	} cases[] = {
		{"1.04 m above with 1 m minimum", 1.f, {NAN, NAN, -1.04f}, {NAN, NAN, NAN}, false},
		{"1.06 m above with 1 m minimum", 1.f, {NAN, NAN, -1.06f}, {NAN, NAN, NAN}, true},
		{"0.19 m above without minimum", INFINITY, {NAN, NAN, -0.19f}, {NAN, NAN, NAN}, false},
		{"0.21 m above without minimum", INFINITY, {NAN, NAN, -0.21f}, {NAN, NAN, NAN}, true},
		{"climbing 0.31 m/s", 1.f, {NAN, NAN, NAN}, {NAN, NAN, -0.31f}, true},
		{"climbing 0.29 m/s", 1.f, {NAN, NAN, NAN}, {NAN, NAN, -0.29f}, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		lpos.hagl_min = c.hagl_min;
		ProbeTask task;
		ASSERT_TRUE(activate(task));
		// Has to follow activate(), which would reset these setpoints to NaN. The task is new for
		// each row, so nothing carries over from the one before.
		task.setSetpoints(c.position_sp, c.velocity_sp);
		EXPECT_EQ(task.checkTakeoff(), c.takeoff);
	}
}

TEST_F(FlightTaskBaseTest, ReActivationKeepsOnlyTheVerticalVelocitySetpoint)
{
	ProbeTask task;
	ASSERT_TRUE(activate(task));
	task.setSetpoints(Vector3f(1.f, 2.f, 3.f), Vector3f(4.f, 5.f, -0.8f));
	// The base activate() ignores the setpoint it is given, so the -0.8 m/s survives here through
	// the fallback at the end of reActivate().
	task.reActivate();
	const trajectory_setpoint_s setpoint = task.getTrajectorySetpoint();

	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(isnan(setpoint.position[i]));
		EXPECT_TRUE(isnan(setpoint.acceleration[i]));
		EXPECT_TRUE(isnan(setpoint.jerk[i]));
	}

	EXPECT_TRUE(isnan(setpoint.velocity[0]));
	EXPECT_TRUE(isnan(setpoint.velocity[1]));
	EXPECT_FLOAT_EQ(setpoint.velocity[2], -0.8f);
	EXPECT_TRUE(isnan(setpoint.yaw));
	EXPECT_TRUE(isnan(setpoint.yawspeed));
	EXPECT_EQ(task.gear().landing_gear, landing_gear_s::GEAR_KEEP);
}

} // namespace
