// What the operator is told on the console of the default airframe on the dynamic host world in
// lockstep: the checks that refuse an arming or fail `commander check` (before the vehicle is ready,
// and after a transmitter-loss return has landed in Position mode), the failsafe's reason before
// the failsafe, Position mode asked for without a transmitter, and a terminated flight ending
// disarmed.
#include "flight_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using vyr_test::GeoPosition;
using vyr_test::Record;

class SystemOperatorReporting : public vyr_test::FlightSession
{
protected:
	std::string config_lines() const override { return FlightSession::config_lines() + transmitter_lines(); }

	/* The lines the commander printed in text, as "LEVEL  [module] message" without the prompt
	 * that may stand before them. */
	static std::vector<std::string> log_lines(const std::string &text)
	{
		std::vector<std::string> lines;
		size_t begin = 0;

		for (size_t end = text.find('\n'); end != std::string::npos; begin = end + 1, end = text.find('\n', begin)) {
			const std::string line = text.substr(begin, end - begin);

			for (const char *level : {"INFO  [", "WARN  [", "ERROR ["}) {
				const size_t at = line.find(level);

				if (at != std::string::npos) {
					lines.push_back(line.substr(at));
					break;
				}
			}
		}

		return lines;
	}

	/* Where in lines the first one that is exactly line stands (lines.size() when none is). */
	static size_t index_of(const std::vector<std::string> &lines, const std::string &line)
	{
		size_t i = 0;

		while (i < lines.size() && lines[i] != line) {
			i++;
		}

		return i;
	}

	/* The console's "Preflight Fail: " lines in text. */
	static std::vector<std::string> failed_checks(const std::string &text)
	{
		std::vector<std::string> out;

		for (const std::string &line : log_lines(text)) {
			if (line.rfind("WARN  [commander] Preflight Fail: ", 0) == 0) {
				out.push_back(line.substr(34));
			}
		}

		return out;
	}

	/* `commander check`: FAILED, with the checks named before the answer (one line each); the
	 * names. */
	std::vector<std::string> expect_check_fails()
	{
		const std::string out = output_of("commander check");
		const std::vector<std::string> lines = log_lines(out);
		const size_t answer = index_of(lines, "INFO  [commander] Preflight check: FAILED");
		EXPECT_LT(answer, lines.size()) << out;
		const std::vector<std::string> named = failed_checks(out);
		EXPECT_FALSE(named.empty()) << "the failing checks are named\n" << out;

		for (const std::string &n : named) {
			EXPECT_LT(index_of(lines, "WARN  [commander] Preflight Fail: " + n), answer) << "named before the answer\n" << out;
		}

		return named;
	}

	/* An arming verb refused: exit status 1, the refusal, and after it the failing checks (one
	 * line each); their names. */
	std::vector<std::string> expect_arming_refused(const std::string &verb)
	{
		const size_t from = run(verb);
		EXPECT_EQ(exit_status(), 1) << verb;
		const std::string out = _fc->output().substr(from);
		const std::vector<std::string> lines = log_lines(out);
		const size_t refusal = index_of(lines, "WARN  [commander] Arming denied: Resolve system health failures first");
		EXPECT_LT(refusal, lines.size()) << out;
		const std::vector<std::string> named = failed_checks(out);
		EXPECT_FALSE(named.empty()) << "the failing checks are named\n" << out;

		for (const std::string &n : named) {
			const size_t at = index_of(lines, "WARN  [commander] Preflight Fail: " + n);
			EXPECT_TRUE(at > refusal && at < lines.size()) << "named after the refusal\n" << out;
		}

		return named;
	}

	static bool names(const std::vector<std::string> &named, const std::string &check)
	{
		for (const std::string &n : named) {
			if (n == check) {
				return true;
			}
		}

		return false;
	}

	void transmitter_on_and_taken()
	{
		sticks(1500, 1500, 1500, 1500);
		ASSERT_EQ(poll_single("failsafe_flags", [](const Record & r) { return r.text("manual_control_signal_lost") == "False"; })
			  .text("manual_control_signal_lost"), "False");
	}
};

// Before the estimator has a position: the check and a takeoff name what is missing; once ready
// nothing is named.
TEST_F(SystemOperatorReporting, BeforeTheVehicleIsReadyTheCheckAndTheTakeoffNameTheFailingChecks)
{
	ASSERT_NO_FATAL_FAILURE(prepare_sensors());
	expect_check_fails();
	const std::vector<std::string> takeoff = expect_arming_refused("commander takeoff");
	EXPECT_TRUE(names(takeoff, "No valid local position estimate")) << "the takeoff needs a position";
	EXPECT_EQ(poll_single("vehicle_status", [](const Record &) { return true; }).integer("arming_state"),
		  vyr_test::kArmingStandby);

	ASSERT_NO_FATAL_FAILURE(make_ready_to_fly());
	const std::string ready = output_of("commander check");
	EXPECT_NE(ready.find("INFO  [commander] Preflight check: OK"), std::string::npos) << ready;
	EXPECT_TRUE(failed_checks(ready).empty()) << ready;
}

// Position mode needs the transmitter. On the ground it is taken all the same (the arming checks
// refuse it later), with a word on what it lacks, and the check then names it; in the air it is
// refused.
TEST_F(SystemOperatorReporting, PositionModeWithoutATransmitterIsTakenOnTheGroundAndRefusedInTheAir)
{
	ASSERT_NO_FATAL_FAILURE(make_ready_to_fly());
	const std::string chosen = output_of("commander mode posctl");
	EXPECT_EQ(exit_status(), 0);
	EXPECT_NE(chosen.find("WARN  [commander] Position chosen, but it cannot arm yet: no manual control (transmitter)"),
		  std::string::npos) << chosen;
	EXPECT_EQ(status_until([](const Record & r) { return r.integer("nav_state") == vyr_test::kNavPosition; })
		  .integer("nav_state"), vyr_test::kNavPosition);
	EXPECT_TRUE(names(expect_check_fails(), "No manual control input"));
	EXPECT_TRUE(names(expect_arming_refused("commander arm"), "No manual control input"));

	run("commander mode auto:loiter");
	EXPECT_EQ(exit_status(), 0);
	ASSERT_NO_FATAL_FAILURE(take_off());
	const std::string refused = output_of("commander mode posctl");
	EXPECT_EQ(exit_status(), 1);
	EXPECT_NE(refused.find("Switching to Position is currently not available: no manual control (transmitter)"),
		  std::string::npos) << refused;
	EXPECT_EQ(poll_single("vehicle_status", [](const Record &) { return true; }).integer("nav_state"), vyr_test::kNavHold);
	land();
}

// The transmitter lost in Position mode: the reason comes before the failsafe; the return lands at
// home and disarms; the vehicle is back in Position mode, which the check and an arming refuse
// naming the missing transmitter.
TEST_F(SystemOperatorReporting, AfterATransmitterLossReturnTheRefusalsNameTheMissingTransmitter)
{
	ASSERT_NO_FATAL_FAILURE(make_ready_to_fly());
	ASSERT_NO_FATAL_FAILURE(transmitter_on_and_taken());
	ASSERT_NO_FATAL_FAILURE(take_off());
	ASSERT_NO_FATAL_FAILURE(switch_mode("posctl", vyr_test::kNavPosition));

	const size_t lost = run("hostsim rc off");
	ASSERT_NE(_fc->wait_for("Failsafe activated: entering Hold for 5 seconds", kTimeoutMs, lost), std::string::npos)
			<< _fc->output().substr(lost);
	const std::vector<std::string> lines = log_lines(_fc->output().substr(lost));
	const size_t reason = index_of(lines, "WARN  [commander] No manual control input");
	const size_t failsafe = index_of(lines, "WARN  [failsafe] Failsafe activated: entering Hold for 5 seconds");
	EXPECT_LT(reason, failsafe) << "the reason first\n" << _fc->output().substr(lost);

	ASSERT_NE(_fc->wait_for("Disarmed by landing", kFlightTimeoutMs, lost), std::string::npos) << _fc->output().substr(lost);
	EXPECT_EQ(status_until([](const Record & r) { return r.integer("nav_state") == vyr_test::kNavPosition; })
		  .integer("nav_state"), vyr_test::kNavPosition) << "back to the mode chosen before the failsafe";
	EXPECT_TRUE(names(expect_check_fails(), "No manual control input"));
	EXPECT_TRUE(names(expect_arming_refused("commander arm"), "No manual control input"));
}

// The GNSS receiver lost in Hold: once the estimate has no position, the checks that keep Hold
// from running are told before the failsafe's text.
TEST_F(SystemOperatorReporting, ThePositionLostIsToldBeforeTheFailsafe)
{
	ASSERT_NO_FATAL_FAILURE(make_ready_to_fly());
	ASSERT_NO_FATAL_FAILURE(take_off());
	const size_t from = run("hostsim fault ublox 0 stop");
	ASSERT_NE(_fc->wait_for("[failsafe] Failsafe activated", kFlightTimeoutMs, from), std::string::npos)
			<< _fc->output().substr(from);
	const std::vector<std::string> lines = log_lines(_fc->output().substr(from));
	const size_t failsafe = index_of(lines, "WARN  [failsafe] Failsafe activated");
	const size_t reason = index_of(lines, "WARN  [commander] No valid local position estimate");
	EXPECT_LT(reason, failsafe) << "the reason first\n" << _fc->output().substr(from);
	ASSERT_NE(_fc->wait_for("Disarmed by landing", kFlightTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
}

// Both IMUs stopped in the hover: the flight is terminated, the outputs off. The vehicle comes down
// and ends disarmed (as a kill does, after COM_KILL_DISARM), also though the land detector never
// sees a landing; the termination stays.
TEST_F(SystemOperatorReporting, ATerminatedFlightEndsDisarmed)
{
	ASSERT_NO_FATAL_FAILURE(make_ready_to_fly());
	const GeoPosition ground = truth();
	ASSERT_NO_FATAL_FAILURE(take_off());
	const size_t from = run("hostsim fault bmi270 0 stop");
	run("hostsim fault bmi270 1 stop");
	const Record terminated = poll_single("actuator_armed", [](const Record & r) { return r.text("termination") == "True"; },
					      kFlightTimeoutMs);
	ASSERT_EQ(terminated.text("termination"), "True") << _fc->output().substr(from);
	ASSERT_NE(_fc->wait_for("Disarmed by lockdown", kFlightTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
	run("hostsim fault bmi270 0 resume");
	run("hostsim fault bmi270 1 resume");
	run("usleep 2000000");
	EXPECT_NEAR(truth().alt_m, ground.alt_m, 0.3) << "on the ground";
	const Record armed = poll_single("actuator_armed", [](const Record &) { return true; });
	EXPECT_EQ(armed.text("armed"), "False");
	EXPECT_EQ(armed.text("termination"), "True") << "the termination latches";
	const Record status = poll_single("vehicle_status", [](const Record &) { return true; });
	EXPECT_EQ(status.integer("arming_state"), vyr_test::kArmingStandby);
	EXPECT_EQ(status.integer("latest_disarming_reason"), 9) << "lockdown";
}

} // namespace
