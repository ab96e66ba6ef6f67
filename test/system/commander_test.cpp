// The commander in the booted firmware, driven from the console as a pilot on the bench would:
// its state on a fresh host, the preflight check, the transmitter choosing Position, arming in
// Stabilized with the controllers driving the motors, and the auto-disarm when no takeoff follows.
#include "commander_session.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

namespace
{

using vyr_test::Record;

class SystemCommander : public vyr_test::CommanderSession
{
};

TEST_F(SystemCommander, FreshHostStandsDisarmedInHold)
{
	const std::string out = output_of("commander status");
	vyr_test::expect_in_order(out, {
		"INFO  [commander] Disarmed\n",
		"INFO  [commander] navigation mode: Hold\n",
		"INFO  [commander] user intended navigation mode: Hold\n",
		"INFO  [commander] in failsafe: no\n",
		"commander: cycle: ",
		"commander: preflight check: ",
	});

	const Record s = status([](const Record & r) { return r.integer("system_type") == 2; });
	EXPECT_EQ(s.integer("arming_state"), 1);
	EXPECT_EQ(s.integer("nav_state"), 4);
	EXPECT_EQ(s.integer("system_type"), 2);
	EXPECT_EQ(s.integer("vehicle_type"), 1);

	// Republished at least every 500 ms even when nothing changes: the timestamps move on.
	for (const char *topic : {"vehicle_status", "actuator_armed", "vehicle_control_mode"}) {
		SCOPED_TRACE(topic);
		const long long first = poll_single(topic, [](const Record &) { return true; }).integer("timestamp");
		const Record later = poll_single(topic, [first](const Record & r) { return r.integer("timestamp") > first; });
		EXPECT_GT(later.integer("timestamp"), first);
		EXPECT_LE(later.integer("timestamp") - first, 2'000'000) << "a record at least every 500 ms";
	}

	// The IMUs are not calibrated on a fresh host.
	EXPECT_NE(output_of("commander check").find("Preflight check: FAILED"), std::string::npos);
}

TEST_F(SystemCommander, ArmedInStabilizedTheControllersDriveTheMotorsUntilThePreflightDisarm)
{
	transmitter_on();
	EXPECT_EQ(status([](const Record & r) { return r.integer("nav_state_user_intention") == 2; })
		  .integer("nav_state_user_intention"), 2);

	run("commander mode stabilized");
	EXPECT_EQ(status([](const Record & r) { return r.integer("nav_state") == 15; }).integer("nav_state"), 15);

	// Arming refused while the checks fail.
	const size_t from = run("commander arm");
	ASSERT_NE(_fc->wait_for("Arming denied: Resolve system health failures first", kTimeoutMs, from), std::string::npos)
			<< _fc->output().substr(from);

	ASSERT_NO_FATAL_FAILURE(calibrate_sensors());
	status([](const Record & r) { return r.text("pre_flight_checks_pass") == "True"; }, kSettleMs);
	EXPECT_NE(output_of("commander check").find("Preflight check: OK"), std::string::npos) << _fc->output();

	// The land detector needs the estimator's height to tell that the vehicle stands still.
	ASSERT_EQ(poll_single("vehicle_local_position", [](const Record & r) {
		return r.text("z_valid") == "True" && r.text("v_z_valid") == "True";
	}).text("z_valid"), "True");

	const size_t armed_at = run("commander arm");
	ASSERT_NE(_fc->wait_for("Armed by internal command", kTimeoutMs, armed_at), std::string::npos)
			<< _fc->output().substr(armed_at);
	const Record armed = poll_single("actuator_armed", [](const Record & r) { return r.text("armed") == "True"; });
	EXPECT_EQ(armed.text("armed"), "True");
	const Record mode = poll_single("vehicle_control_mode", [](const Record & r) { return r.text("flag_armed") == "True"; });
	EXPECT_EQ(mode.text("flag_control_manual_enabled"), "True");
	EXPECT_EQ(mode.text("flag_control_attitude_enabled"), "True");
	EXPECT_EQ(mode.text("flag_control_rates_enabled"), "True");
	EXPECT_EQ(mode.text("flag_control_allocation_enabled"), "True");
	EXPECT_EQ(mode.text("flag_control_position_enabled"), "False");

	// No takeoff follows: COM_DISARM_PRFLT 10 s + COM_SPOOLUP_TIME 1 s later the vehicle disarms.
	ASSERT_NE(_fc->wait_for("Disarmed by auto preflight disarming", 60000, armed_at), std::string::npos)
			<< _fc->output().substr(armed_at);
	EXPECT_EQ(poll_single("actuator_armed", [](const Record & r) { return r.text("armed") == "False"; }).text("armed"),
		  "False");

	// Armed again, the pilot's throttle reaches the motors through the attitude and rate
	// controllers and the allocator.
	const size_t rearmed_at = run("commander arm");
	ASSERT_NE(_fc->wait_for("Armed by internal command", kTimeoutMs, rearmed_at), std::string::npos);
	run("hostsim rc 1500 1500 1120 1500 1000 1000 1000 1000");
	const auto first_motor = [](const Record & r) {
		const std::string control = r.text("control");
		return control.size() > 1 ? strtof(control.c_str() + 1, nullptr) : 0.f;
	};
	const Record motors = poll_single("actuator_motors", [&](const Record & r) { return first_motor(r) > 0.f; });
	EXPECT_GT(first_motor(motors), 0.f) << motors.text("control");

	run("commander disarm -f");
	EXPECT_EQ(poll_single("actuator_armed", [](const Record & r) { return r.text("armed") == "False"; }).text("armed"),
		  "False");
}

TEST_F(SystemCommander, ShellVerbs)
{
	// A refused request is a failure of the verb: a script's `if` takes its else branch.
	EXPECT_NE(output_of("commander mode foo").find("argument foo unsupported."), std::string::npos);
	EXPECT_EQ(exit_status(), 1);
	const std::string missing = output_of("commander calibrate");
	vyr_test::expect_in_order(missing, {"missing argument", "unknown command", "calibrate"});

	// takeoff: the arm command follows only the commander's acceptance of the takeoff (the
	// arming itself is then refused: a fresh host's sensors are not calibrated).
	const size_t takeoff_at = run("commander takeoff");
	EXPECT_NE(_fc->wait_for("Arming denied: Resolve system health failures first", kTimeoutMs, takeoff_at),
		  std::string::npos) << _fc->output().substr(takeoff_at);
	EXPECT_EQ(exit_status(), 1) << "the arming was refused";
	EXPECT_EQ(status([](const Record & r) { return r.integer("nav_state_user_intention") == 17; })
		  .integer("nav_state_user_intention"), 17);

	run("commander stop");
	const std::string stopped = output_of("commander arm");
	vyr_test::expect_in_order(stopped, {"not running", "Usage: commander"});

	run("commander start -h");
	EXPECT_EQ(status([](const Record & r) { return r.integer("hil_state") == 1; }).integer("hil_state"), 1);
}

} // namespace
