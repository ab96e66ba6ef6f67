// The flight-mode manager driven through its topics on the work queue: task selection and
// fallbacks, its console lines, what it publishes, commands and re-activation before takeoff.

#include "FlightModeManager.hpp"

#include <lib/geo/MapProjection.hpp>
#include <lib/parameters/param.h>
#include <vEDO/topics/follow_target.h>
#include <vEDO/topics/follow_target_estimator.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/orbit_status.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string>

// Tests the manager as a running module: topics go in, the work queue runs it, and its outputs are
// checked. SetUp() publishes an armed vehicle in flight with valid sticks and fills _lpos with a
// valid estimate. A test then calls start(), publishes a mode and calls cycle(), which sends the
// estimate and waits for the queue; running() and setpoint() reflect the cycle only after that
// wait. TearDown() stops a module that is still there and resets the parameters, which outlive a
// single test.
extern "C" int flight_mode_manager_main(int argc, char *argv[]);

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

// The same 20 ms as the manager's limit on position estimates; with a shorter step an estimate
// could pass without a run.
constexpr uint64_t kCycleUs = 20000;

using FTI = FlightTaskIndex;

// What mode() publishes. The defaults describe a multicopter with altitude control, so most cases
// name only the navigation state.
struct Mode {
	uint8_t nav_state;
	bool auto_enabled{false};
	bool altitude_enabled{true};
	uint8_t vehicle_type{vehicle_status_s::VEHICLE_TYPE_ROTARY_WING};
	bool in_transition{false};
};

int count_of(const std::string &text, const std::string &what)
{
	int n = 0;

	// The search goes on one character after each hit, so overlapping hits count too: "aa" is
	// found twice in "aaa".
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
		n++;
	}

	return n;
}

class FlightModeManagerTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			// Set only after the start succeeded: a failed assertion leaves the function earlier,
			// and the next call tries again.
			started = true;
		}

		// Static, because _probe keeps pointing to it across all tests of the suite.
		static vyr_test::WorkQueueProbe probe{vyr::wq_configurations::nav_and_controllers};
		_probe = &probe;
	}

	void SetUp() override
	{
		param_reset_all();
		vyr_test::set_params({{"MPC_Z_VEL_MAX_UP", 3.f}, {"MPC_Z_VEL_MAX_DN", 3.f}});
		// Two seconds are more than the 200 ms in which the manager applies a command, so one left
		// by an earlier test has expired.
		vyr_test_clock_advance(2000000);
		_lpos = vehicle_local_position_s{};
		_lpos.xy_valid = _lpos.z_valid = _lpos.v_xy_valid = _lpos.v_z_valid = true;
		_lpos.heading_good_for_control = true;
		_lpos.unaided_heading = NAN;
		_lpos.xy_global = _lpos.z_global = true;
		_lpos.ref_timestamp = 1;
		_lpos.ref_lat = 46.5;
		_lpos.ref_lon = 6.6;
		_lpos.ref_alt = 400.f;
		// Local z points down: -10 with the reference at 400 m is an altitude of 410 m.
		_lpos.z = -10.f;
		_lpos.dist_bottom = NAN;
		_lpos.vxy_max = _lpos.vz_max = INFINITY;
		// Infinite limits, so that the estimate does not restrict speed or height.
		_lpos.hagl_min = _lpos.hagl_max_z = _lpos.hagl_max_xy = INFINITY;
		sticks(true);
		takeoff(takeoff_status_s::TAKEOFF_STATE_FLIGHT);
		armed(true);
		// An empty triplet replaces waypoints that an earlier test left on the topic.
		position_setpoint_triplet_s none{};
		none.timestamp = hrt_absolute_time();
		_triplet_pub.publish(none);
	}

	void TearDown() override
	{
		// Covers a test that ended before start(), where there is nothing to stop.
		if (FlightModeManager::get_instance() != nullptr) {
			// Moves the clock while the stop command waits; the test thread itself is busy in that
			// command.
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(vyr_test::run_entry(flight_mode_manager_main, "flight_mode_manager", "stop").status, 0);
		}

		param_reset_all();
	}

	void start()
	{
		const vyr_test::CommandResult result = vyr_test::run_entry(flight_mode_manager_main, "flight_mode_manager", "start");
		ASSERT_EQ(result.status, 0) << result.out;
		// Lets work already queued by the start finish before the test publishes its first mode.
		ASSERT_TRUE(_probe->flush());
	}

	void mode(const Mode &m)
	{
		vehicle_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.nav_state = m.nav_state;
		status.vehicle_type = m.vehicle_type;
		status.in_transition_mode = m.in_transition;
		_status_pub.publish(status);
		// Only the two mode flags change; flag_armed keeps what armed() last set, as both
		// functions publish the same _control_mode record.
		_control_mode.flag_control_auto_enabled = m.auto_enabled;
		_control_mode.flag_control_altitude_enabled = m.altitude_enabled;
		_control_mode.timestamp = hrt_absolute_time();
		_control_mode_pub.publish(_control_mode);
	}

	void armed(bool armed)
	{
		// Sets the flag the manager consults before it logs a mismatch; it does not read the
		// arming state in vehicle_status.
		_control_mode.flag_armed = armed;
		_control_mode.timestamp = hrt_absolute_time();
		_control_mode_pub.publish(_control_mode);
	}

	void sticks(bool valid)
	{
		manual_control_setpoint_s setpoint{};
		setpoint.timestamp = hrt_absolute_time();
		setpoint.valid = valid;
		_sticks_pub.publish(setpoint);
	}

	void takeoff(uint8_t state)
	{
		takeoff_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.takeoff_state = state;
		status.tilt_limit = 0.7f;
		_takeoff_pub.publish(status);
	}

	// One estimate a cycle after the previous; returns once the manager ran on it.
	void cycle()
	{
		// The clock moves before the record is stamped, so each estimate is 20 ms newer than the
		// last.
		vyr_test_clock_advance(kCycleUs);
		_lpos.timestamp = hrt_absolute_time();
		_lpos_pub.publish(_lpos);
		ASSERT_TRUE(_probe->flush());
	}

	// Needs a started module, as the instance is used without a check.
	FTI running() const { return FlightModeManager::get_instance()->currentTaskIndex(); }

	trajectory_setpoint_s setpoint()
	{
		// Copies the latest record whether or not it is new; a test that needs a fresh one
		// compares timestamps.
		trajectory_setpoint_s sp{};
		EXPECT_TRUE(_setpoint_sub.copy(&sp));
		return sp;
	}

	static vyr_test::WorkQueueProbe *_probe;

	vehicle_local_position_s _lpos{};
	vehicle_control_mode_s _control_mode{};

	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_control_mode_s> _control_mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<manual_control_setpoint_s> _sticks_pub{ORB_ID(manual_control_setpoint)};
	vEDO::Publication<takeoff_status_s> _takeoff_pub{ORB_ID(takeoff_status)};
	vEDO::Publication<position_setpoint_triplet_s> _triplet_pub{ORB_ID(position_setpoint_triplet)};
	vEDO::Publication<vehicle_command_s> _command_pub{ORB_ID(vehicle_command)};
	vEDO::Subscription _setpoint_sub{ORB_ID(trajectory_setpoint)};
};

vyr_test::WorkQueueProbe *FlightModeManagerTest::_probe = nullptr;

TEST_F(FlightModeManagerTest, SelectsTheTaskOfTheStateAndFallsBack)
{
	// Each row gives the inputs and the task left after the fallbacks. "Position without sticks"
	// passes through ManualAcceleration and ManualAltitudeSmoothVel, which both fail, to Descend.
	// "Orbit without position" fails Orbit and ManualPosition and ends in ManualAltitude. "Mission
	// without position" stops at the first fallback, ManualAcceleration.
	const struct {
		const char *name;
		Mode mode;
		int32_t pos_mode;
		bool sticks_valid;
		bool xy_valid;
		FTI task;
	} cases[] = {
		{"fixed wing", {vehicle_status_s::NAVIGATION_STATE_POSCTL, false, true, vehicle_status_s::VEHICLE_TYPE_FIXED_WING}, 4, true, true, FTI::None},
		{"external mode 1", {vehicle_status_s::NAVIGATION_STATE_EXTERNAL1}, 4, true, true, FTI::None},
		{"external mode 8", {vehicle_status_s::NAVIGATION_STATE_EXTERNAL8}, 4, true, true, FTI::None},
		{"manual", {vehicle_status_s::NAVIGATION_STATE_MANUAL}, 4, true, true, FTI::None},
		{"position", {vehicle_status_s::NAVIGATION_STATE_POSCTL}, 4, true, true, FTI::ManualAcceleration},
		{"position, direct velocity", {vehicle_status_s::NAVIGATION_STATE_POSCTL}, 0, true, true, FTI::ManualPosition},
		{"position without position", {vehicle_status_s::NAVIGATION_STATE_POSCTL}, 0, true, false, FTI::ManualAltitude},
		{"position without sticks", {vehicle_status_s::NAVIGATION_STATE_POSCTL}, 4, false, true, FTI::Descend},
		{"altitude", {vehicle_status_s::NAVIGATION_STATE_ALTCTL}, 4, true, true, FTI::ManualAltitudeSmoothVel},
		{"altitude, direct velocity", {vehicle_status_s::NAVIGATION_STATE_ALTCTL}, 0, true, true, FTI::ManualAltitude},
		{"altitude cruise", {vehicle_status_s::NAVIGATION_STATE_ALTITUDE_CRUISE}, 4, true, true, FTI::AltitudeCruise},
		{"position slow", {vehicle_status_s::NAVIGATION_STATE_POSITION_SLOW}, 4, true, true, FTI::ManualAccelerationSlow},
		{"mission", {vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, true}, 4, true, true, FTI::Auto},
		{"mission without position", {vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, true}, 4, true, false, FTI::ManualAcceleration},
		{"descend", {vehicle_status_s::NAVIGATION_STATE_DESCEND, true}, 4, true, true, FTI::Descend},
		{"transition", {vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, true, true, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, true}, 4, true, true, FTI::Transition},
		{"transition without altitude control", {vehicle_status_s::NAVIGATION_STATE_POSCTL, false, false, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, true}, 4, true, true, FTI::ManualAcceleration},
		{"orbit", {vehicle_status_s::NAVIGATION_STATE_ORBIT}, 4, true, true, FTI::Orbit},
		{"orbit without position", {vehicle_status_s::NAVIGATION_STATE_ORBIT}, 0, true, false, FTI::ManualAltitude},
		{"follow target without home altitude", {vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET}, 4, true, true, FTI::ManualAcceleration},
	};

	start();
	vyr_test::PublicationCounter published{ORB_ID(trajectory_setpoint)};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_param("MPC_POS_MODE", static_cast<float>(c.pos_mode));
		param_notify_changes();
		// Longer than the one-second interval of the manager's parameter_update subscription, so
		// the next cycle loads the new MPC_POS_MODE.
		vyr_test_clock_advance(1100000);
		// From no task: a task that runs already is kept even when its inputs fail.
		mode({vehicle_status_s::NAVIGATION_STATE_MANUAL});
		cycle();
		// Inputs are spoiled only after the cycle without a task, so that the wanted task has to
		// activate with them.
		sticks(c.sticks_valid);
		_lpos.xy_valid = c.xy_valid;
		mode(c.mode);
		cycle();
		// Drops the count of the cycle that made the switch; the next cycle alone must give one
		// setpoint, or none without a task.
		published.take();
		cycle();
		EXPECT_EQ(running(), c.task);
		EXPECT_EQ(published.take(), c.task == FTI::None ? 0u : 1u);
	}
}

TEST_F(FlightModeManagerTest, InvalidPositionModeIsResetOnceInPositionModeOnly)
{
	// Set before start(), so the manager's constructor already loads the invalid value.
	vyr_test::set_param("MPC_POS_MODE", 3.f);
	vyr_test::LogLines log;
	start();

	// Altitude mode takes any value but 0 as the smooth variant, without complaint.
	mode({vehicle_status_s::NAVIGATION_STATE_ALTCTL});
	cycle();
	cycle();
	EXPECT_EQ(running(), FTI::ManualAltitudeSmoothVel);
	EXPECT_FALSE(log.contains("invalid")) << log.text();
	int32_t value = 0;
	param_get(param_find("MPC_POS_MODE"), &value);
	// The 3 is still stored, because only the position step checks the value and writes it back.
	EXPECT_EQ(value, 3);

	vyr_test::set_param("MPC_POS_MODE", 2.f);
	param_notify_changes();
	vyr_test_clock_advance(1100000);
	mode({vehicle_status_s::NAVIGATION_STATE_POSCTL});

	// Five cycles, one message: the first one resets the parameter to 4 and the others find a
	// valid value.
	for (int i = 0; i < 5; i++) {
		cycle();
	}

	EXPECT_EQ(running(), FTI::ManualAcceleration);
	EXPECT_EQ(count_of(log.text(), "MPC_POS_MODE 2 invalid, resetting"), 1) << log.text();
	param_get(param_find("MPC_POS_MODE"), &value);
	EXPECT_EQ(value, 4);
}

TEST_F(FlightModeManagerTest, MismatchIsReportedOncePerPeriodAndOnlyWhileArmed)
{
	// Nav state 2 is the position mode requested below, and task 1 is Descend, the fallback that
	// runs in its place.
	const char *text = "Matching flight task was not able to run, Nav state: 2, Task: 1";
	vyr_test::LogLines log;
	start();
	// Sent before mode(), which publishes the flag again unchanged, so the vehicle stays disarmed
	// through the first two cycles.
	armed(false);
	sticks(false);
	mode({vehicle_status_s::NAVIGATION_STATE_POSCTL});
	cycle();
	cycle();
	EXPECT_EQ(running(), FTI::Descend);
	EXPECT_FALSE(log.contains("Matching flight task")) << log.text();

	// The mismatch while disarmed did not use up the message, so arming in the same state still
	// brings it once.
	armed(true);

	for (int i = 0; i < 5; i++) {
		cycle();
	}

	EXPECT_EQ(count_of(log.text(), text), 1) << log.text();

	// Once the task runs again, a new mismatch is reported again.
	sticks(true);
	// Position mode is still requested and is tried every cycle, so valid sticks are enough to
	// bring its task back and to rearm the message.
	cycle();
	EXPECT_EQ(running(), FTI::ManualAcceleration);
	mode({vehicle_status_s::NAVIGATION_STATE_MANUAL});
	// Passes through no task, because a running ManualAcceleration would be kept even with invalid
	// sticks and no mismatch would arise.
	cycle();
	sticks(false);
	mode({vehicle_status_s::NAVIGATION_STATE_POSCTL});
	cycle();
	cycle();
	// The log is searched from its beginning, so the 2 includes the message counted before.
	EXPECT_EQ(count_of(log.text(), text), 2) << log.text();
}

TEST_F(FlightModeManagerTest, StatusNamesTheRunningTask)
{
	start();
	// No estimate has been published since the start, so no task has been selected yet.
	vyr_test::CommandResult result = vyr_test::run_entry(flight_mode_manager_main, "flight_mode_manager", "status");
	EXPECT_NE(result.out.find("Running, no flight task active"), std::string::npos) << result.out;
	EXPECT_NE(result.out.find("flight_mode_manager: cycle"), std::string::npos) << result.out;

	mode({vehicle_status_s::NAVIGATION_STATE_POSCTL});
	cycle();
	result = vyr_test::run_entry(flight_mode_manager_main, "flight_mode_manager", "status");
	// 3 is the number of ManualAcceleration, the position task when MPC_POS_MODE does not ask for
	// direct velocity.
	EXPECT_NE(result.out.find("Running, active flight task: 3"), std::string::npos) << result.out;
}

TEST_F(FlightModeManagerTest, RunningTaskIsKeptUnlessWaitingForTakeoff)
{
	// The direct altitude task takes the altitude at activation and holds it.
	vyr_test::set_param("MPC_POS_MODE", 0.f);
	const struct {
		uint8_t takeoff_state;
		float held;
	} cases[] = {
		{takeoff_status_s::TAKEOFF_STATE_FLIGHT, -1.f},
		// Re-activated after every cycle: the altitude of the previous cycle.
		{takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF, -2.f},
	};

	start();

	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.takeoff_state));
		takeoff(c.takeoff_state);
		mode({vehicle_status_s::NAVIGATION_STATE_MANUAL});
		// Ends the altitude task of the previous case, so that each case begins with a fresh
		// activation.
		cycle();
		mode({vehicle_status_s::NAVIGATION_STATE_ALTCTL});

		for (const float z : {-1.f, -2.f, -3.f}) {
			_lpos.z = z;
			cycle();
			EXPECT_EQ(running(), FTI::ManualAltitude);
		}

		// In flight the task is activated once at z = -1 and keeps it. Before takeoff the second
		// cycle publishes its setpoint and then restarts the task at z = -2, so the third cycle,
		// flown at z = -3, publishes -2.
		EXPECT_FLOAT_EQ(setpoint().position[2], c.held);
	}
}

TEST_F(FlightModeManagerTest, LandingGearIsPublishedOnlyOnAChange)
{
	vyr_test::PublicationCounter gear{ORB_ID(landing_gear)};
	vEDO::Subscription gear_sub{ORB_ID(landing_gear)};
	start();

	// Automatic flight at 10 m asks for the gear up every cycle: published once.
	mode({vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, true});

	for (int i = 0; i < 10; i++) {
		cycle();
	}

	EXPECT_EQ(running(), FTI::Auto);
	// The manager starts from GEAR_KEEP, so the first request for up is a change and the nine
	// cycles after it are not.
	EXPECT_EQ(gear.take(), 1u);
	landing_gear_s record{};
	ASSERT_TRUE(gear_sub.copy(&record));
	EXPECT_EQ(record.landing_gear, landing_gear_s::GEAR_UP);

	// The altitude task keeps the gear as it is: nothing.
	mode({vehicle_status_s::NAVIGATION_STATE_ALTCTL});

	for (int i = 0; i < 5; i++) {
		cycle();
	}

	// Keep is no record of its own, but the manager remembers it as the last request.
	EXPECT_EQ(gear.take(), 0u);

	// Descend wants it down.
	mode({vehicle_status_s::NAVIGATION_STATE_DESCEND});
	cycle();
	// The second cycle asks for down again and must not add a record.
	cycle();
	EXPECT_EQ(gear.take(), 1u);
	ASSERT_TRUE(gear_sub.copy(&record));
	EXPECT_EQ(record.landing_gear, landing_gear_s::GEAR_DOWN);
}

TEST_F(FlightModeManagerTest, GroundSpeedCommandOverridesTheCruiseSpeed)
{
	position_setpoint_triplet_s triplet{};
	triplet.timestamp = hrt_absolute_time();
	// A straight leg of 2000 m to the north. The flight lasts 12 s at up to 5 m/s and then 40 s at
	// up to 8 m/s, under 400 m, so the vehicle never comes near the end and slows down for it.
	triplet.previous.valid = triplet.current.valid = true;
	// The projection has the same reference as _lpos, so the leg runs from x = 0 to x = 2000 in
	// local coordinates.
	MapProjection(46.5, 6.6, 1).reproject(0.f, 0.f, triplet.previous.lat, triplet.previous.lon);
	MapProjection(46.5, 6.6, 1).reproject(2000.f, 0.f, triplet.current.lat, triplet.current.lon);
	// 410 m matches the vehicle's z of -10 above the reference at 400 m, so the leg is level.
	triplet.previous.alt = triplet.current.alt = 410.f;
	triplet.current.acceptance_radius = 2.f;
	triplet.current.cruising_speed = NAN;
	triplet.current.yaw = NAN;
	_lpos.z = -10.f;
	_triplet_pub.publish(triplet);
	start();
	mode({vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, true});

	// The vehicle follows the setpoints.
	auto fly = [this](int cycles) {
		for (int i = 0; i < cycles; i++) {
			cycle();
			const trajectory_setpoint_s sp = setpoint();
			// The setpoint becomes the next estimate. Otherwise the task would see a vehicle that
			// stands still, and the speed would not build up as in flight.
			_lpos.x = sp.position[0];
			_lpos.y = sp.position[1];
			_lpos.vx = sp.velocity[0];
			_lpos.vy = sp.velocity[1];
		}

		return setpoint().velocity[0];
	};

	// 600 cycles of 20 ms are 12 s, enough to settle at the cruise speed before the first command.
	EXPECT_NEAR(fly(600), 5.f, 0.05f);

	// The rows build on each other: the two ignored commands must leave the 8 m/s of the first
	// row. In the last row type 1.4 is rounded to 1, a ground speed, and so the 6 m/s apply.
	const struct {
		const char *name;
		float type;
		float speed;
		float expected;
	} commands[] = {
		{"ground speed", 1.f, 8.f, 8.f},
		{"air speed: ignored", 0.f, 3.f, 8.f},
		{"non-positive: ignored", 1.f, -1.f, 8.f},
		{"type rounded to the nearest", 1.4f, 6.f, 6.f},
	};

	for (const auto &c : commands) {
		SCOPED_TRACE(c.name);
		vehicle_command_s command{};
		command.timestamp = hrt_absolute_time();
		command.command = vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED;
		command.param1 = c.type;
		command.param2 = c.speed;
		_command_pub.publish(command);
		EXPECT_NEAR(fly(500), c.expected, 0.05f);
	}
}

TEST_F(FlightModeManagerTest, RefusedOrbitCommandLeavesFailsafeUntilTheNextOne)
{
	start();
	mode({vehicle_status_s::NAVIGATION_STATE_ORBIT});
	cycle();
	ASSERT_EQ(running(), FTI::Orbit);

	// age_us sets the timestamp back, so a command can be sent that is already old.
	auto command = [this](float radius, uint64_t age_us) {
		vehicle_command_s orbit{};
		orbit.timestamp = hrt_absolute_time() - age_us;
		orbit.command = vehicle_command_s::VEHICLE_CMD_DO_ORBIT;
		orbit.param1 = radius;
		orbit.param2 = 2.f;
		orbit.param3 = orbit.param4 = NAN;
		orbit.param5 = orbit.param6 = NAN;
		orbit.param7 = NAN;
		_command_pub.publish(orbit);
	};

	// Too old to be applied: the orbit runs on.
	command(5000.f, 200000);
	// The cycle adds 20 ms, so the command is 220 ms old when the manager looks at it, beyond its
	// limit of 200 ms.
	cycle();
	EXPECT_EQ(running(), FTI::Orbit);

	// Beyond MC_ORBIT_RAD_MAX: refused, failsafe, and the orbit state keeps the failsafe task
	// (not the orbit, and not no task at all) with setpoints every cycle.
	command(5000.f, 0);
	// Here it is 20 ms old: the orbit task refuses it and the manager switches to Failsafe within
	// the same cycle.
	cycle();
	EXPECT_EQ(running(), FTI::Failsafe);

	for (int i = 0; i < 5; i++) {
		// A setpoint stamped later than this can only come from the cycle that follows, which
		// shows that Failsafe publishes in each one.
		const hrt_abstime before = hrt_absolute_time();
		cycle();
		EXPECT_EQ(running(), FTI::Failsafe) << "cycle " << i;
		EXPECT_GT(setpoint().timestamp, before) << "cycle " << i;
	}

	// A new command: the orbit is tried again (commands are read after the selection, so in
	// the cycle after) and flies it.
	command(20.f, 0);
	// In this cycle Failsafe is still selected before the command is read; the next one builds the
	// orbit task, which gets the stored command at an age of 40 ms.
	cycle();
	cycle();
	EXPECT_EQ(running(), FTI::Orbit);
	orbit_status_s status{};
	ASSERT_TRUE(vEDO::Subscription(ORB_ID(orbit_status)).copy(&status));
	EXPECT_FLOAT_EQ(status.radius, 20.f);
}

TEST_F(FlightModeManagerTest, FollowTargetRunsItsEstimatorWhileSelected)
{
	vEDO::Publication<home_position_s> home_pub{ORB_ID(home_position)};
	vEDO::Publication<follow_target_s> target_pub{ORB_ID(follow_target)};
	vyr_test::TopicRecorder<vehicle_command_s> commands{ORB_ID(vehicle_command)};
	home_position_s home{};
	home.timestamp = hrt_absolute_time();
	// The follow task needs a valid home altitude; without it the selection test ends in
	// ManualAcceleration.
	home.valid_alt = true;
	home_pub.publish(home);
	start();
	commands.take(); // every task was made once at start
	vyr_test::PublicationCounter estimates{ORB_ID(follow_target_estimator)};

	mode({vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET});
	cycle();
	ASSERT_EQ(running(), FTI::AutoFollowTarget);

	follow_target_s target{};
	// 30 m north of the reference of _lpos, which is the 30 expected in pos_est[0].
	MapProjection(46.5, 6.6, 1).reproject(30.f, 0.f, target.lat, target.lon);
	target.alt = 400.f;

	for (int i = 0; i < 10; i++) {
		target.timestamp = hrt_absolute_time();
		target_pub.publish(target);
		cycle();
	}

	// Woken by the reports and the estimates; its first run only takes the time. Its own 10 ms
	// timer may add runs as the test clock moves.
	EXPECT_GE(estimates.take(), 9u);
	follow_target_estimator_s estimate{};
	ASSERT_TRUE(vEDO::Subscription(ORB_ID(follow_target_estimator)).copy(&estimate));
	EXPECT_TRUE(estimate.valid);
	EXPECT_NEAR(estimate.pos_est[0], 30.f, 0.1f);
	// Following sends no vehicle command here, so the single one taken after the mode change
	// belongs to the end of the task.
	EXPECT_TRUE(commands.take().empty());

	// Leaving the mode ends the task: the estimator stops and the gimbal is released.
	mode({vehicle_status_s::NAVIGATION_STATE_POSCTL});
	cycle();
	EXPECT_EQ(running(), FTI::ManualAcceleration);
	const std::vector<vehicle_command_s> sent = commands.take();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].command, vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE);
	// Drops estimates made up to the mode change, so that the last check counts only what comes
	// after it.
	estimates.take();
	target.timestamp = hrt_absolute_time();
	// A new report would wake an estimator that still listens, so zero estimates after it show
	// that it has stopped.
	target_pub.publish(target);
	cycle();
	cycle();
	EXPECT_EQ(estimates.take(), 0u);
}

} // namespace
