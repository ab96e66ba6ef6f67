// The commander's failsafe and failure detector on the host world: the transmitter switched off
// while armed in Stabilized, with and without a position estimate, flight termination latching
// past a disarm, and a vehicle tilted beyond the roll limit.
#include "commander_session.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string>

namespace
{

using vyr_test::Record;

class SystemFailsafe : public vyr_test::CommanderSession
{
protected:
	// Calibrated, the transmitter on, in Stabilized. The vehicle stays on the bench: no
	// auto-disarm for want of a takeoff.
	void prepare()
	{
		calibrate_sensors();
		run("param set COM_DISARM_PRFLT -1");
		transmitter_on();
		run("commander mode stabilized");
		ASSERT_EQ(status([](const Record & r) { return r.integer("nav_state") == 15; }).integer("nav_state"), 15);
	}

	// Armed once the checks pass and the estimator has the vehicle standing still: a height
	// estimate still settling after the calibration reads as a climb, which the land detector
	// would take for a takeoff.
	void arm()
	{
		ASSERT_EQ(status([](const Record & r) { return r.text("pre_flight_checks_pass") == "True"; }, kSettleMs)
			  .text("pre_flight_checks_pass"), "True") << _fc->output();
		const Record still = poll_single("vehicle_local_position", [](const Record & r) {
			return r.text("z_valid") == "True" && r.text("v_z_valid") == "True" && fabsf(r.number("vz")) < 0.05f
			       && fabsf(r.number("z_deriv")) < 0.05f;
		}, kSettleMs);
		ASSERT_EQ(still.text("v_z_valid"), "True");
		const size_t from = run("commander arm");
		ASSERT_NE(_fc->wait_for("Armed by internal command", kTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
		ASSERT_EQ(poll_single("vehicle_land_detected", [](const Record & r) { return true; }).text("landed"), "True");
	}

	// The vehicle status once its nav state is the one given.
	Record nav_state(int state)
	{
		return status([state](const Record & r) { return r.integer("nav_state") == state; });
	}
};

// Without a position estimate Hold, Return and Land cannot run: the fallback chain ends in
// Descend, with no Hold delay first. Termination chosen for the loss latches, also past a disarm.
TEST_F(SystemFailsafe, TransmitterLostWithoutPositionDescendsAndTerminationLatches)
{
	ASSERT_NO_FATAL_FAILURE(prepare());
	ASSERT_NO_FATAL_FAILURE(arm());
	run("hostsim set gnss 0 0 99 99");
	const Record flags = poll_single("failsafe_flags", [](const Record & r) {
		return r.text("local_position_invalid") == "True" && r.text("global_position_invalid") == "True";
	}, kSettleMs);
	ASSERT_EQ(flags.text("global_position_invalid"), "True");

	const size_t lost = run("hostsim rc off");
	const Record descend = nav_state(12);
	EXPECT_EQ(descend.integer("nav_state"), 12);
	EXPECT_EQ(descend.text("failsafe"), "True");
	EXPECT_NE(_fc->wait_for("WARN  [failsafe] Failsafe activated\n", kTimeoutMs, lost), std::string::npos)
			<< _fc->output().substr(lost);
	EXPECT_EQ(_fc->output().find("entering Hold", lost), std::string::npos) << "no Hold delay";
	// On the firmware's clock, from the receiver's last frame: the loss time-out and a cycle.
	const Record last_frame = poll_single("input_rc", [](const Record &) { return true; });
	const double reaction_s = (descend.integer("nav_state_timestamp") - last_frame.integer("timestamp")) * 1e-6;
	EXPECT_GT(reaction_s, 0.0);
	EXPECT_LT(reaction_s, 1.5) << "within about a second of the last frame";

	run("param set NAV_RCL_ACT 5");
	EXPECT_EQ(nav_state(13).integer("nav_state"), 13);
	run("commander disarm -f");
	const Record disarmed = status([](const Record & r) { return r.integer("arming_state") == 1; });
	EXPECT_EQ(disarmed.integer("arming_state"), 1);
	EXPECT_EQ(disarmed.integer("nav_state"), 13);
	EXPECT_TRUE(check_reports("Preflight Fail: Flight termination active"));
}

// With a GNSS fix, the estimator's position and a home, the Return for the lost transmitter comes
// after 5 s of Hold.
TEST_F(SystemFailsafe, TransmitterLostWithHomeHoldsFiveSecondsThenReturns)
{
	ASSERT_NO_FATAL_FAILURE(prepare());
	// Hold and Return can run: the estimator fuses GNSS again after the calibration's restart,
	// and home is set.
	const Record flags = poll_single("failsafe_flags", [](const Record & r) {
		return r.text("local_position_invalid") == "False" && r.text("global_position_invalid") == "False"
		       && r.text("home_position_invalid") == "False";
	}, kSettleMs);
	ASSERT_EQ(flags.text("global_position_invalid"), "False") << _fc->output();
	ASSERT_EQ(flags.text("home_position_invalid"), "False") << _fc->output();
	ASSERT_NO_FATAL_FAILURE(arm());

	const size_t lost = run("hostsim rc off");
	EXPECT_NE(_fc->wait_for("WARN  [failsafe] Failsafe activated: entering Hold for 5 seconds", kTimeoutMs, lost),
		  std::string::npos) << _fc->output().substr(lost);
	const Record hold = nav_state(4);
	ASSERT_EQ(hold.integer("nav_state"), 4);
	EXPECT_EQ(hold.text("failsafe"), "True");
	const Record rtl = nav_state(5);
	ASSERT_EQ(rtl.integer("nav_state"), 5);
	// On the firmware's clock: when each nav state began.
	const double held_s = (rtl.integer("nav_state_timestamp") - hold.integer("nav_state_timestamp")) * 1e-6;
	EXPECT_NEAR(held_s, 5.0, 0.3);
}

// Powered up tilted beyond FD_FAIL_R (60 degrees), in a mode that controls the attitude: the
// failure detector flags the roll and the check reports it.
class SystemFailsafeTilted : public SystemFailsafe
{
protected:
	// The estimator takes its tilt from gravity once, when it starts.
	SystemFailsafeTilted() { _config = "hostsim set attitude 65 0 0\n"; }
};

TEST_F(SystemFailsafeTilted, RollBeyondTheLimitIsAnAttitudeFailure)
{
	transmitter_on();
	run("commander mode stabilized");
	ASSERT_EQ(nav_state(15).integer("nav_state"), 15);

	const auto roll = [](const Record & r) {
		const std::string q = r.text("q");
		const size_t at = q.find("(Roll: ");
		return at == std::string::npos ? 0.f : strtof(q.c_str() + at + 7, nullptr);
	};
	const Record attitude = poll_single("vehicle_attitude", [&](const Record & r) { return roll(r) > 60.f; }, kSettleMs);
	ASSERT_GT(roll(attitude), 60.f) << attitude.text("q");

	const Record fd = poll_single("failure_detector_status", [](const Record & r) { return r.text("fd_roll") == "True"; });
	EXPECT_EQ(fd.text("fd_roll"), "True");
	EXPECT_TRUE(check_reports("Preflight Fail: Attitude failure (roll)")) << _fc->output();
}

} // namespace
