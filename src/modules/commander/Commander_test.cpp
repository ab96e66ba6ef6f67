// The commander run cycle by cycle on the test clock over a healthy multicopter on the ground:
// its start state and publications, the arming gates, command handling, the input monitors and
// home.
#include "commander_test_support.h"

#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <vyr_common/log.h>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_test.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/telemetry_status.h>
#include <vEDO/topics/vehicle_control_mode.h>

#include <algorithm>
#include <chrono>

VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using commander_test::Harness;
using commander_test::set_param;
using vs = vehicle_status_s;
using ack = vehicle_command_ack_s;

constexpr uint32_t kArmDisarm = vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM;
constexpr uint32_t kSetMode = vehicle_command_s::VEHICLE_CMD_DO_SET_MODE;
// MAVLink's well-known force value for param2 of the arm/disarm command. The tests below show it
// skipping the checks when arming internally and, even from outside, disarming in the air.
constexpr float kForce = 21196.f;

// Whole strings are compared, so the trailing tab in many of the expected texts is part of the
// match and a text that merely contains the wanted one does not count.
bool contains(const std::vector<std::string> &texts, const std::string &text)
{
	return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Puts each text in brackets so that a failed expectation shows where one text ends and the next
// begins, including a trailing tab or an empty text.
std::string joined(const std::vector<std::string> &texts)
{
	std::string all;

	for (const std::string &t : texts) {
		all += "[" + t + "] ";
	}

	return all;
}

// Googletest builds a new fixture object for each test, so h starts out null and the last harness
// goes away with the fixture. Parameters live outside it and are therefore put back in SetUp().
class CommanderTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_log_initialize(); // console lines on log_message
		// Parameters outlive a test, so each one starts from the defaults. A test that needs
		// another value sets it after this and before it starts its commander.
		param_reset_all();
	}

	// Started and settled: the checks have seen a second of good data.
	void start(bool sticks_valid = true)
	{
		h.reset(); // the old one's publications end before the new ones start
		h = std::make_unique<Harness>();
		h->vehicle.sticks_valid = sticks_valid;
		// The throttle runs from -1 (down) through 0 (centre). Down is what the Stabilized gate
		// asks for, so tests can arm there without touching the sticks again.
		h->vehicle.sticks.throttle = -1.f;
		h->start();
		h->run_for(2'000'000);
		// Called for their side effect: texts() and acks.take() hand out what has gathered and
		// empty it, so a test sees just what happens after start() returns.
		h->texts();
		h->acks.take();
	}

	// Sends base mode 1, MAVLink's custom-mode flag, so that the main and sub mode decide. In
	// these tests main mode 7 is Stabilized, 2 Altitude, 3 Position and 4 auto with the sub mode
	// choosing further, for example 4 with 3 for hold. A NaN sub mode means none is given.
	uint8_t setMode(float main_mode, float sub_mode = NAN)
	{
		h->command(kSetMode, {1.f, main_mode, sub_mode});
		const std::vector<vehicle_command_ack_s> acks = h->acks.take();
		// 255 stands for no acknowledgement and differs from the results compared with, so a
		// command left unanswered fails the comparison. With several answers the last one counts.
		return acks.empty() ? 255 : acks.back().result;
	}

	// Disarms as well: param1 1 arms and 0 disarms, while param2 carries the force value. The
	// acknowledgements are taken straight after command(), which works because the command has
	// been handled by the time it returns. Without arguments this is an unforced internal arming.
	std::vector<vehicle_command_ack_s> arm(float param1 = 1.f, float param2 = 0.f, bool external = false)
	{
		h->command(kArmDisarm, {param1, param2}, external);
		return h->acks.take();
	}

	// Null until start() or the test itself makes one. Replacing it needs a reset() first, because
	// assigning a new harness directly would build the new one while the old one still exists.
	std::unique_ptr<Harness> h;
};

TEST_F(CommanderTest, StartsDisarmedInHoldAndRepublishesAtLeastEveryHalfSecond)
{
	// Without valid sticks nothing moves the intention away from the start mode. With them it
	// would be Position, as the next test shows.
	start(false);
	const vehicle_status_s &status = h->commander->vehicleStatus();
	EXPECT_EQ(status.arming_state, vs::ARMING_STATE_DISARMED);
	EXPECT_EQ(status.nav_state, vs::NAVIGATION_STATE_AUTO_LOITER);
	EXPECT_EQ(status.nav_state_user_intention, vs::NAVIGATION_STATE_AUTO_LOITER);
	// MAVLink's vehicle type for a quadrotor.
	EXPECT_EQ(status.system_type, 2);
	EXPECT_EQ(status.vehicle_type, vs::VEHICLE_TYPE_ROTARY_WING);
	EXPECT_FALSE(status.failsafe);

	// The recorders are made after start(), so the gaps measured are those of a settled commander
	// and not of its start-up.
	vyr_test::TopicRecorder<vehicle_status_s> statuses{ORB_ID(vehicle_status)};
	vyr_test::TopicRecorder<actuator_armed_s> armed{ORB_ID(actuator_armed)};
	vyr_test::TopicRecorder<vehicle_control_mode_s> modes{ORB_ID(vehicle_control_mode)};
	h->run_for(3'000'000);

	// Finds the longest time between two neighbouring records. Fewer than two records give
	// UINT64_MAX, so a topic that has gone silent breaks the upper limit instead of passing with a
	// gap of 0.
	const auto max_gap = [](const auto &records) {
		hrt_abstime gap = 0;

		for (size_t i = 1; i < records.size(); i++) {
			gap = std::max(gap, records[i].timestamp - records[i - 1].timestamp);
		}

		return records.size() < 2 ? UINT64_MAX : gap;
	};

	const auto s = statuses.take();
	// Three seconds at no more than half a second apart make at least six records.
	EXPECT_GE(s.size(), 6u);
	// One cycle of slack, since a publication that falls due between two cycles goes out with the
	// next one.
	EXPECT_LE(max_gap(s), 500'000u + commander_test::kCycle_us);
	EXPECT_LE(max_gap(armed.take()), 500'000u + commander_test::kCycle_us);
	const auto m = modes.take();
	EXPECT_LE(max_gap(m), 500'000u + commander_test::kCycle_us);
	ASSERT_FALSE(m.empty());
	EXPECT_FALSE(m.back().flag_armed);
	// Hold is an auto mode, so the auto flag is set although the vehicle is disarmed.
	EXPECT_TRUE(m.back().flag_control_auto_enabled);
}

TEST_F(CommanderTest, FirstValidSticksChoosePositionUnlessAModeSwitchWill)
{
	start(true);
	EXPECT_EQ(h->commander->vehicleStatus().nav_state_user_intention, vs::NAVIGATION_STATE_POSCTL);

	param_reset_all();
	// Set before the new harness exists, so that the commander knows of the mode switch when it
	// sees its first valid sticks.
	set_param("RC_MAP_FLTMODE", 5);
	h.reset();
	h = std::make_unique<Harness>();
	// The harness is built by hand here because the source has to be in place before the first
	// cycle. With an RC source and a mapped mode switch the choice is left to the switch, and the
	// intention stays at hold.
	h->vehicle.sticks.data_source = manual_control_setpoint_s::SOURCE_RC;
	h->start();
	h->run_for(500'000);
	EXPECT_EQ(h->commander->vehicleStatus().nav_state_user_intention, vs::NAVIGATION_STATE_AUTO_LOITER);
}

// One arming attempt: the state of the vehicle before it, who asks, and what the operator is told.
struct ArmGateCase {
	const char *name;
	float main_mode;
	// From -1 (down) to 1, with 0 at the centre.
	float throttle;
	bool position_valid;
	uint8_t gesture_source; // 255: the arm command, else an action request from this source
	// Compared whole, trailing tab included.
	const char *text;       // the operator text
	bool armed;
};

TEST_F(CommanderTest, ArmingGates)
{
	constexpr uint8_t kCommand = 255;
	// The limits themselves are pinned down. In Stabilized -1 arms but exactly -0.8 is refused, so
	// low means strictly below -0.8. In Altitude 0.5 is refused but exactly 0.2 arms, so the
	// refusal starts strictly above 0.2.
	const ArmGateCase cases[] = {
		{"stabilized, throttle centred", 7.f, 0.f, true, kCommand, "Arming denied: high throttle\t", false},
		{"stabilized, throttle down", 7.f, -1.f, true, kCommand, "Armed by internal command\t", true},
		{"stabilized, throttle exactly -0.8 is not low", 7.f, -0.8f, true, kCommand, "Arming denied: high throttle\t", false},
		{"altitude, throttle above centre", 2.f, 0.5f, true, kCommand, "Arming denied: throttle above center\t", false},
		{"altitude, throttle exactly 0.2 is not above", 2.f, 0.2f, true, kCommand, "Armed by internal command\t", true},
		{"position without estimate", 3.f, -1.f, false, kCommand, "Arming denied: Resolve system health failures first\t", false},
		{"gesture in hold", 4.f, -1.f, true, action_request_s::SOURCE_STICK_GESTURE, "Arming denied: switch to manual mode first\t", false},
		{"gesture in stabilized", 7.f, -1.f, true, action_request_s::SOURCE_STICK_GESTURE, "Armed by Stick gesture\t", true},
	};

	for (const ArmGateCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets default parameters and a fresh commander, so an arming in one case leaves
		// nothing behind for the next.
		param_reset_all();
		start(true);
		h->vehicle.sticks.throttle = c.throttle;
		h->vehicle.position_valid = c.position_valid;
		// The checks work from data gathered over time, so the new throttle and position validity
		// need a while to reach their answer before arming is tried.
		h->run_for(2'000'000);
		// While disarmed a mode is accepted even if its inputs are missing, which lets the case
		// without a position estimate reach the arming gate in Position. Auto needs a sub mode,
		// and 3 selects hold.
		ASSERT_EQ(setMode(c.main_mode, c.main_mode == 4.f ? 3.f : NAN), ack::VEHICLE_CMD_RESULT_ACCEPTED);
		// Drops what the mode change and the failing checks have said, leaving the texts of the
		// arming attempt.
		h->texts();

		if (c.gesture_source == kCommand) {
			const auto acks = arm();
			ASSERT_EQ(acks.size(), 1u);
			// A refused command is answered as temporarily rejected and not as denied, since the
			// same request may succeed later.
			EXPECT_EQ(acks[0].result, c.armed ? ack::VEHICLE_CMD_RESULT_ACCEPTED : ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);

		} else {
			// An action request is no command and brings no acknowledgement to look at, so these
			// cases are judged by the text and the armed state alone.
			h->action(action_request_s::ACTION_ARM, c.gesture_source);
		}

		const auto texts = h->texts();
		EXPECT_TRUE(contains(texts, c.text)) << joined(texts);
		EXPECT_EQ(h->armed(), c.armed);
	}
}

TEST_F(CommanderTest, ForcedArmSkipsTheChecksAndArmingTwiceSaysNothing)
{
	start(true);
	// start() with valid sticks leaves the vehicle in Position, which needs an estimate. Taking it
	// away makes the checks fail.
	h->vehicle.position_valid = false;
	h->run_for(2'000'000);
	// Without this the forced arming below could succeed simply because the checks passed, and
	// would prove nothing about the force value.
	ASSERT_FALSE(h->commander->vehicleStatus().pre_flight_checks_pass);

	auto acks = arm(1.f, kForce);
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0].result, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_TRUE(h->armed());
	EXPECT_TRUE(contains(h->texts(), "Armed by internal command\t"));

	// Arming an armed vehicle is a success without a change: the command is accepted, but no
	// second text goes out. The first text was removed by the texts() call above, so it cannot be
	// found again here.
	acks = arm(1.f, kForce);
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0].result, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_FALSE(contains(h->texts(), "Armed by internal command\t"));

	// From outside the force value does not skip the checks.
	arm(0.f, kForce);
	// Has to hold before the external attempt, which on a still armed vehicle would be the
	// harmless repeat seen above.
	ASSERT_FALSE(h->armed());
	// The same values as the accepted command at the top, now from outside. The estimate is still
	// missing, so the checks are run and refuse.
	acks = arm(1.f, kForce, true);
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0].result, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_FALSE(h->armed());
}

TEST_F(CommanderTest, ArmDisarmParameterValues)
{
	start(true);
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);

	// A value that is neither arm nor disarm gets a text but no acknowledgement.
	auto acks = arm(2.f);
	EXPECT_TRUE(acks.empty());
	EXPECT_TRUE(contains(h->texts(), "Unsupported ARM_DISARM param: 2.000\t"));
	// NaN is treated as unsupported too. It must not turn into a number that happens to mean arm
	// or disarm.
	acks = arm(NAN);
	EXPECT_TRUE(acks.empty());
	EXPECT_FALSE(h->armed());

	// 0.6 arms, so param1 is rounded to the nearest whole number: cutting off the fraction would
	// give 0, which is a disarm.
	acks = arm(0.6f);
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0].result, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_TRUE(h->armed());
	EXPECT_EQ(h->commander->vehicleStatus().latest_arming_reason,
		  static_cast<uint8_t>(arm_disarm_reason_t::command_internal));
}

TEST_F(CommanderTest, DisarmingInTheAir)
{
	start(true);
	// A centred stick passes the Altitude gate, since 0 is not above 0.2, but it would be too high
	// for Stabilized. That matters again at the end of this test.
	h->vehicle.sticks.throttle = 0.f;
	ASSERT_EQ(setMode(2.f), ack::VEHICLE_CMD_RESULT_ACCEPTED); // Altitude: the thrust is not the pilot's
	arm();
	ASSERT_TRUE(h->armed());
	// Leaving the ground while armed is what the commander reports as the takeoff. From here on
	// disarming is subject to the rules for the air.
	h->vehicle.publishLandDetected(false);
	h->cycles(2);
	EXPECT_TRUE(contains(h->texts(), "Takeoff detected\t"));

	// A gesture in the air: refused without a word.
	h->action(action_request_s::ACTION_DISARM, action_request_s::SOURCE_STICK_GESTURE);
	// The mode is Altitude, where the thrust is not the pilot's. The same gesture succeeds in
	// Stabilized at the end of the test.
	EXPECT_TRUE(h->armed());
	EXPECT_FALSE(contains(h->texts(), "Disarming denied: not landed\t"));

	// A command in the air is refused aloud; an external forced one goes through.
	auto acks = arm(0.f, 0.f, true);
	EXPECT_TRUE(h->armed());
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0].result, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_TRUE(contains(h->texts(), "Disarming denied: not landed\t"));
	// Unlike for arming, the force value does count from outside here: the only difference from
	// the refused command before it is param2.
	acks = arm(0.f, kForce, true);
	EXPECT_FALSE(h->armed());
	EXPECT_TRUE(contains(h->texts(), "Disarmed by external command\t"));

	// An RC switch or gesture may disarm a multicopter in a manual-thrust mode in the air.
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// Force is needed because the throttle is still at 0, which Stabilized refuses as high. The
	// land detector still reports the vehicle in the air, as the last step needs.
	arm(1.f, kForce);
	ASSERT_TRUE(h->armed());
	h->action(action_request_s::ACTION_DISARM, action_request_s::SOURCE_STICK_GESTURE);
	EXPECT_FALSE(h->armed());
}

TEST_F(CommanderTest, RcSwitchRearmWithinFiveSecondsSkipsTheGates)
{
	start(true);
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	h->action(action_request_s::ACTION_ARM, action_request_s::SOURCE_RC_SWITCH);
	ASSERT_TRUE(h->armed());
	// Starts the five seconds. Only after a switch disarm does the test try the shortcut, first 1
	// s and later 5.1 s afterwards.
	h->action(action_request_s::ACTION_DISARM, action_request_s::SOURCE_RC_SWITCH);
	ASSERT_FALSE(h->armed());

	h->vehicle.sticks.throttle = 0.5f; // high throttle would deny
	// One second after the disarm, well inside the window.
	h->run_for(1'000'000);
	h->action(action_request_s::ACTION_ARM, action_request_s::SOURCE_RC_SWITCH);
	EXPECT_TRUE(h->armed());
	// This disarm starts the window anew, so the wait that follows is measured from here.
	h->action(action_request_s::ACTION_DISARM, action_request_s::SOURCE_RC_SWITCH);

	// 5.1 s is just past the window. With the throttle still at 0.5 the normal gate applies again
	// and refuses.
	h->run_for(5'100'000);
	h->action(action_request_s::ACTION_ARM, action_request_s::SOURCE_RC_SWITCH);
	EXPECT_FALSE(h->armed());
	EXPECT_TRUE(contains(h->texts(), "Arming denied: high throttle\t"));
}

TEST_F(CommanderTest, EveryDisarmRaisesTheFlightNumberAndAutoDisarmsAfterPreflightTime)
{
	start(true);
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	int32_t uuid_before = 0;
	// Read after the commander has started, so anything start-up might do to the number is already
	// included.
	param_get(param_find("COM_FLIGHT_UUID"), &uuid_before);

	arm();
	ASSERT_TRUE(h->armed());
	h->texts();
	// COM_DISARM_PRFLT 10 s + COM_SPOOLUP_TIME 1 s without a takeoff.
	h->run_for(10'900'000);
	// 10 s + 1 s makes the limit 11 s, and 10.9 s after arming it has not been reached.
	EXPECT_TRUE(h->armed());
	// 10.9 s + 0.2 s = 11.1 s, just beyond the limit. The two steps together pin the disarm to
	// within 0.2 s.
	h->run_for(200'000);
	EXPECT_FALSE(h->armed());
	EXPECT_TRUE(contains(h->texts(), "Disarmed by auto preflight disarming\t"));

	// A second flight, ended by a command this time, to show that the number does not depend on
	// why the vehicle disarmed.
	arm();
	h->command(kArmDisarm, {0.f, 0.f});
	int32_t uuid_after = 0;
	param_get(param_find("COM_FLIGHT_UUID"), &uuid_after);
	// One step for the automatic disarm and one for the commanded disarm.
	EXPECT_EQ(uuid_after, uuid_before + 2);
}

// One set-mode command with the expected answer and the intention it leaves behind.
struct ModeCase {
	const char *name;
	// MAVLink's base mode flags. With a value of 1 the main and sub mode decide; the last rows
	// leave those NaN and are judged by the flags alone.
	float base_mode;
	float main_mode;
	float sub_mode;
	uint8_t result;
	uint8_t intention; // 255: unchanged
};

TEST_F(CommanderTest, SetModeCommands)
{
	start(true);
	// The rows share one commander and run in order, so an unchanged row keeps what the rows
	// before it left. Auto land sets the intention to land; vtol takeoff, ready and termination
	// then leave it there until base mode 4 changes it to mission. The order matters when a row is
	// added.
	const ModeCase cases[] = {
		{"stabilized", 1.f, 7.f, NAN, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_STAB},
		{"position, NaN sub mode", 1.f, 3.f, NAN, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_POSCTL},
		{"position slow", 1.f, 3.f, 2.f, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_POSITION_SLOW},
		{"auto loiter", 1.f, 4.f, 3.f, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_LOITER},
		{"auto land", 1.f, 4.f, 6.f, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_LAND},
		{"auto vtol takeoff", 1.f, 4.f, 10.f, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED, 255},
		{"auto ready", 1.f, 4.f, 1.f, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED, 255},
		{"termination main mode", 1.f, 10.f, NAN, ack::VEHICLE_CMD_RESULT_ACCEPTED, 255},
		{"base mode auto", 4.f, NAN, NAN, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_MISSION},
		{"base mode manual guided", 64.f + 8.f, NAN, NAN, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_POSCTL},
		{"base mode without manual input", 16.f, NAN, NAN, ack::VEHICLE_CMD_RESULT_ACCEPTED, 255},
	};

	for (const ModeCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Copied before the command, because the status belongs to the commander and changes with
		// it.
		const uint8_t before = h->commander->vehicleStatus().nav_state_user_intention;
		h->command(kSetMode, {c.base_mode, c.main_mode, c.sub_mode});
		const auto acks = h->acks.take();
		ASSERT_EQ(acks.size(), 1u);
		EXPECT_EQ(acks[0].result, c.result);
		EXPECT_EQ(acks[0].command, kSetMode);
		EXPECT_EQ(h->commander->vehicleStatus().nav_state_user_intention, c.intention == 255 ? before : c.intention);
	}

	// The loop does not fetch the texts, so those of all rows are still waiting here.
	EXPECT_TRUE(contains(h->texts(), "Unsupported auto mode\t"));
}

TEST_F(CommanderTest, LandIsForcedWhileOtherModesNeedTheirInputsWhenArmed)
{
	start(true);
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// Stabilized flies without a position estimate, so the vehicle can still arm while hold and
	// return have lost what they need.
	h->vehicle.position_valid = false;
	h->run_for(2'000'000);
	arm();
	ASSERT_TRUE(h->armed());
	h->texts();

	// Two refusals within a second: one message.
	EXPECT_EQ(setMode(4.f, 3.f), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	// While armed a mode is refused if its inputs are missing. The same kind of request was
	// accepted on the disarmed vehicle in the arming gates test.
	EXPECT_EQ(setMode(4.f, 5.f), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	const auto texts = h->texts();
	EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string & t) {
		return t.find("is currently not available") != std::string::npos;
	}), 0) << "the message goes out only for a ground station's request";

	h->command(vehicle_command_s::VEHICLE_CMD_NAV_RETURN_TO_LAUNCH);
	// The repeat comes well within the second during which a refusal is not told again, so the
	// count below is 1 and not 2.
	h->command(vehicle_command_s::VEHICLE_CMD_NAV_RETURN_TO_LAUNCH);
	const auto rtl_texts = h->texts();
	EXPECT_EQ(std::count(rtl_texts.begin(), rtl_texts.end(), "Switching to Return is currently not available\t"), 1)
			<< joined(rtl_texts);

	// Land is taken with the estimate still missing: an armed vehicle must be able to come down
	// whatever has failed.
	EXPECT_EQ(setMode(4.f, 6.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_EQ(h->commander->vehicleStatus().nav_state_user_intention, vs::NAVIGATION_STATE_AUTO_LAND);
}

TEST_F(CommanderTest, QueuedCommandsAreHandledOnePerCycleWithoutWaiting)
{
	start(true);
	// Published directly instead of through the harness, whose command() would handle the first
	// command before the second is queued.
	vEDO::Publication<vehicle_command_s> pub{ORB_ID(vehicle_command)};
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_SET_ACTUATOR;
	// 1 is this vehicle. A command for another system would be left without an answer and the
	// counts below would be 0.
	cmd.target_system = 1;
	cmd.source_system = 255;
	pub.publish(cmd);
	pub.publish(cmd);

	// cycle() returns true when the caller should run it again at once. One acknowledgement after
	// it shows that the second command was left in the queue and not handled in the same pass.
	EXPECT_TRUE(h->commander->cycle()) << "another command waits: no sleep";
	EXPECT_EQ(h->acks.take().size(), 1u);
	// The second command is handled and the queue is empty, so the caller may wait again.
	EXPECT_FALSE(h->commander->cycle());
	EXPECT_EQ(h->acks.take().size(), 1u);
}

struct AckCase {
	const char *name;
	uint32_t command;
	std::vector<float> params;
	// Wider than the eight-bit result of an acknowledgement, so that -1 can stand beside the real
	// results.
	int result; // -1: no acknowledgement
};

TEST_F(CommanderTest, CommandAcknowledgements)
{
	start(true);
	// Collects log lines from here on, for the check on the unsupported jump command after the
	// loop.
	vyr_test::LogLines lines;
	// The rows run in order on one commander, and the intention they leave is checked after the
	// loop. A new row that changes the mode would have to go before the standard mode takeoff.
	const AckCase cases[] = {
		{"reboot, shutdown", vehicle_command_s::VEHICLE_CMD_PREFLIGHT_REBOOT_SHUTDOWN, {2.f}, ack::VEHICLE_CMD_RESULT_DENIED},
		{"reboot, nothing", vehicle_command_s::VEHICLE_CMD_PREFLIGHT_REBOOT_SHUTDOWN, {0.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED},
		{"storage, unknown action", vehicle_command_s::VEHICLE_CMD_PREFLIGHT_STORAGE, {7.f}, -1},
		{"storage, NaN action", vehicle_command_s::VEHICLE_CMD_PREFLIGHT_STORAGE, {NAN}, -1},
		{"jump is not ours", vehicle_command_s::VEHICLE_CMD_DO_JUMP, {}, ack::VEHICLE_CMD_RESULT_UNSUPPORTED},
		{"left to the navigator", vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED, {}, -1},
		{"reposition, other flags", vehicle_command_s::VEHICLE_CMD_DO_REPOSITION, {NAN, 3.f}, ack::VEHICLE_CMD_RESULT_UNSUPPORTED},
		{"reposition, mode change", vehicle_command_s::VEHICLE_CMD_DO_REPOSITION, {NAN, 1.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED},
		{"termination while disarmed", vehicle_command_s::VEHICLE_CMD_DO_FLIGHTTERMINATION, {1.f}, ack::VEHICLE_CMD_RESULT_DENIED},
		{"figure eight", vehicle_command_s::VEHICLE_CMD_DO_FIGUREEIGHT, {}, -1},
		{"prearm checks", vehicle_command_s::VEHICLE_CMD_RUN_PREARM_CHECKS, {}, ack::VEHICLE_CMD_RESULT_ACCEPTED},
		{"standard mode takeoff", vehicle_command_s::VEHICLE_CMD_DO_SET_STANDARD_MODE, {8.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED},
		{"standard mode cruise on a multicopter", vehicle_command_s::VEHICLE_CMD_DO_SET_STANDARD_MODE, {3.f}, ack::VEHICLE_CMD_RESULT_FAILED},
		{"mission start beyond the mission", vehicle_command_s::VEHICLE_CMD_MISSION_START, {0.f}, ack::VEHICLE_CMD_RESULT_DENIED},
		{"high latency without telemetry", vehicle_command_s::VEHICLE_CMD_CONTROL_HIGH_LATENCY, {1.f}, ack::VEHICLE_CMD_RESULT_FAILED},
	};

	for (const AckCase &c : cases) {
		SCOPED_TRACE(c.name);
		h->command(c.command, c.params);
		const auto acks = h->acks.take();

		if (c.result < 0) {
			EXPECT_TRUE(acks.empty());

		} else {
			ASSERT_EQ(acks.size(), 1u);
			EXPECT_EQ(acks[0].result, c.result);
			EXPECT_EQ(acks[0].command, c.command);
			// The answer goes to the usual MAVLink id of a ground station, not to the vehicle's
			// own id 1.
			EXPECT_EQ(acks[0].target_system, 255);
		}
	}

	// 177 is MAVLink's number for the jump command in the table.
	EXPECT_TRUE(lines.contains("command 177 unsupported")) << lines.text();
	// Takeoff was the last mode change to be accepted. The cruise and mission start rows after it
	// failed or were denied, and a refused command leaves the intention alone.
	EXPECT_EQ(h->commander->vehicleStatus().nav_state_user_intention, vs::NAVIGATION_STATE_AUTO_TAKEOFF);

	// Addressed to another system: nothing at all.
	vehicle_command_s other{};
	other.command = kArmDisarm;
	other.param1 = 1.f;
	other.target_system = 7;
	// Called directly so that the return value can be seen: false means the command was not
	// handled. The missing acknowledgement matters too, since an answer would compete with that of
	// the system addressed.
	EXPECT_FALSE(h->commander->handle_command(other));
	EXPECT_TRUE(h->acks.take().empty());
}

// The calibrations run on the worker thread beside the cycle: one job at a time, the result
// told with a tune when the cycle collects it, and arming held off meanwhile.
TEST_F(CommanderTest, CalibrationsRunOnTheWorkerOneAtATime)
{
	start(true);
	constexpr uint32_t kCalibration = vehicle_command_s::VEHICLE_CMD_PREFLIGHT_CALIBRATION;
	// The position of the 1 selects the calibration: the seventh parameter is the ESCs, the third
	// in the next list the barometer.
	const std::vector<float> esc{0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f};
	const std::vector<float> baro{0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f};
	vyr_test::TopicRecorder<tune_control_s> tunes{ORB_ID(tune_control)};
	vyr_test::TopicRecorder<actuator_test_s> motors{ORB_ID(actuator_test)};
	// -1 when nothing was answered, which matches none of the results.
	const auto last_ack = [this]() {
		const auto acks = h->acks.take();
		return acks.empty() ? -1 : static_cast<int>(acks.back().result);
	};
	// Empties the recorder but keeps just the positive and negative tunes, in order, so that other
	// tunes do not disturb the comparison with an exact list.
	const auto notify_tunes = [&tunes]() {
		std::vector<int> ids;

		for (const tune_control_s &t : tunes.take()) {
			if (t.tune_id == tune_control_s::TUNE_ID_NOTIFY_POSITIVE || t.tune_id == tune_control_s::TUNE_ID_NOTIFY_NEGATIVE) {
				ids.push_back(t.tune_id);
			}
		}

		return ids;
	};
	// Cycles until the commander has collected the job's result (the job runs in its own
	// thread: a real-time deadline).
	const auto until_collected = [this]() {
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);

		while (h->commander->vehicleStatus().calibration_enabled && std::chrono::steady_clock::now() < deadline) {
			h->cycles(1);
		}

		return !h->commander->vehicleStatus().calibration_enabled;
	};

	// A battery that is connected: refused before anything starts (the refusal's text pauses
	// on the platform clock).
	{
		// The driver lives for this one command and ends with the block, before the results are
		// looked at.
		vyr_test::TestClockDriver clock;
		h->command(kCalibration, esc);
	}
	EXPECT_EQ(last_ack(), ack::VEHICLE_CMD_RESULT_DENIED);
	EXPECT_TRUE(contains(h->texts(), "[cal] calibration failed: Disconnect battery and try again"));
	EXPECT_FALSE(h->commander->vehicleStatus().calibration_enabled);
	EXPECT_FALSE(h->commander->actuatorArmed().in_esc_calibration_mode);

	// Without it the ESC calibration starts: the motors go to full, the outputs are in ESC
	// calibration mode, and every other job and arming wait.
	h->vehicle.battery_connected = false;
	// One cycle for the commander to see the battery gone before the command asks for it.
	h->cycles(1);
	h->command(kCalibration, esc);
	EXPECT_EQ(last_ack(), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_TRUE(h->commander->vehicleStatus().calibration_enabled);
	EXPECT_TRUE(h->commander->actuatorArmed().in_esc_calibration_mode);
	// Despite its name this is a deadline: the job has 60 s of real time to ask for the motors.
	const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	std::vector<actuator_test_s> requests;

	// The job publishes from its own thread at a moment the test cannot know, so cycles run until
	// the first request shows up or the time is over.
	while (requests.empty() && std::chrono::steady_clock::now() < started) {
		h->cycles(1);
		requests = motors.take();
	}

	ASSERT_FALSE(requests.empty()) << joined(h->texts());
	EXPECT_EQ(requests.front().value, 1.f);

	// Commands that each need the worker. While it is busy they are temporarily rejected rather
	// than queued behind the running job.
	const struct {
		const char *name;
		uint32_t command;
		std::vector<float> params;
	} while_busy[] = {
		{"another calibration", kCalibration, baro},
		{"parameter storage", vehicle_command_s::VEHICLE_CMD_PREFLIGHT_STORAGE, {1.f}},
		{"quick compass calibration", vehicle_command_s::VEHICLE_CMD_FIXED_MAG_CAL_YAW, {}},
	};

	for (const auto &c : while_busy) {
		SCOPED_TRACE(c.name);
		h->command(c.command, c.params);
		EXPECT_EQ(last_ack(), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	}

	// Force skips the arming checks but not this refusal: the outputs belong to the calibration.
	arm(1.f, kForce);
	EXPECT_FALSE(h->armed());
	EXPECT_TRUE(contains(h->texts(), "Arming denied: calibrating\t"));

	notify_tunes(); // the refusals' own negative tunes
	// Connecting the battery is the step the running job waits for. Only then can it finish and
	// its result be collected.
	h->vehicle.battery_connected = true;
	ASSERT_TRUE(until_collected()) << joined(h->texts());
	const std::vector<std::string> esc_texts = h->texts();
	EXPECT_TRUE(contains(esc_texts, "[cal] Battery connected")) << joined(esc_texts);
	EXPECT_TRUE(contains(esc_texts, "[cal] calibration done: esc")) << joined(esc_texts);
	EXPECT_FALSE(h->commander->actuatorArmed().in_esc_calibration_mode);
	// The last request hands the motors back. Without it they would stay under the control of the
	// test requests.
	EXPECT_EQ(motors.take().back().action, actuator_test_s::ACTION_RELEASE_CONTROL);
	// An exact list: one positive tune and no negative one for the whole job.
	EXPECT_EQ(notify_tunes(), std::vector<int> {tune_control_s::TUNE_ID_NOTIFY_POSITIVE});

	// A calibration that fails (no satellite altitude for the barometer) ends with the
	// negative tune, and the worker takes the next job.
	h->command(kCalibration, baro);
	EXPECT_EQ(last_ack(), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	ASSERT_TRUE(until_collected()) << joined(h->texts());
	EXPECT_TRUE(contains(h->texts(), "[cal] calibration failed: GPS required for baro cal"));
	EXPECT_EQ(notify_tunes(), std::vector<int> {tune_control_s::TUNE_ID_NOTIFY_NEGATIVE});

	// A storage job (a configuration reset) runs on the worker too; its result collected, the
	// same command is taken again.
	set_param("COM_FLIGHT_UUID", 17);
	set_param("COM_DISARM_PRFLT", 3.f);
	h->command(vehicle_command_s::VEHICLE_CMD_PREFLIGHT_STORAGE, {2.f});
	EXPECT_EQ(last_ack(), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	const auto reset_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	int again = -1;

	// The same command is refused as long as the worker is busy, so its acceptance shows that the
	// first reset was collected. The accepted repeat starts another reset, but the values read
	// below already come from the first.
	while (again != ack::VEHICLE_CMD_RESULT_ACCEPTED && std::chrono::steady_clock::now() < reset_deadline) {
		h->command(vehicle_command_s::VEHICLE_CMD_PREFLIGHT_STORAGE, {2.f});
		again = last_ack();
		// Any other result, or no answer (-1), is an error and not a reason to wait.
		EXPECT_TRUE(again == ack::VEHICLE_CMD_RESULT_ACCEPTED || again == ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED) << again;
	}

	EXPECT_EQ(again, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	int32_t uuid = 0;
	param_get(param_find("COM_FLIGHT_UUID"), &uuid);
	EXPECT_EQ(uuid, 17) << "kept by a configuration reset";
	float prflt = 0.f;
	param_get(param_find("COM_DISARM_PRFLT"), &prflt);
	EXPECT_EQ(prflt, 10.f) << "reset to its default";
}

// RC calibration needs no job: it only holds the radio off, and arming meanwhile.
TEST_F(CommanderTest, RcCalibrationHoldsTheRadioAndArmingOff)
{
	start(true);
	h->command(vehicle_command_s::VEHICLE_CMD_PREFLIGHT_CALIBRATION, {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f});
	EXPECT_TRUE(h->commander->vehicleStatus().rc_calibration_in_progress);
	// Tried from the radio and then by a forced command, since the calibration has to hold off
	// both.
	h->action(action_request_s::ACTION_ARM, action_request_s::SOURCE_RC_SWITCH);
	EXPECT_FALSE(h->armed());
	h->command(kArmDisarm, {1.f, kForce});
	EXPECT_TRUE(contains(h->texts(), "Arming denied: calibrating\t"));
	// All parameters zero ends the RC calibration and gives the radio back.
	h->command(vehicle_command_s::VEHICLE_CMD_PREFLIGHT_CALIBRATION, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f});
	EXPECT_FALSE(h->commander->vehicleStatus().rc_calibration_in_progress);
	EXPECT_TRUE(contains(h->texts(), "Calibration: Restoring RC input\t"));
}

// The checks run every 100 ms of a quiet vehicle; a report of an unchanged failure goes out
// again only when the operator asks for the checks (command 401).
TEST_F(CommanderTest, ChecksRunEveryTenthOfASecondAndReportAgainWhenAskedFor)
{
	// Makes a check fail for as long as the test runs, which gives an unchanged failure to report.
	set_param("COM_ARMABLE", 0);
	start(true);
	ASSERT_FALSE(h->commander->vehicleStatus().pre_flight_checks_pass);

	std::vector<hrt_abstime> evaluations;

	// Looks after each cycle and notes the time of the last check when it has changed, which
	// leaves a list of the distinct runs.
	for (int i = 0; i < 100; i++) {
		h->cycles(1);
		const hrt_abstime t = h->commander->lastHealthAndArmingCheck();

		if (evaluations.empty() || evaluations.back() != t) {
			evaluations.push_back(t);
		}
	}

	ASSERT_GE(evaluations.size(), 9u);

	for (size_t i = 1; i < evaluations.size(); i++) {
		SCOPED_TRACE(i);
		// Limited from both sides: the checks must not run with every cycle, and may be late by
		// one cycle at most.
		EXPECT_GE(evaluations[i] - evaluations[i - 1], 100'000u);
		EXPECT_LE(evaluations[i] - evaluations[i - 1], 100'000u + commander_test::kCycle_us);
	}

	// Settled: an unchanged failure is not reported again by itself.
	const std::string text = "Preflight Fail: Vehicle is in safety configuration";
	// Drops the report made while starting, so that the silence of the next three seconds can be
	// shown.
	h->texts();
	h->run_for(3'000'000);
	EXPECT_FALSE(contains(h->texts(), text));
	h->command(vehicle_command_s::VEHICLE_CMD_RUN_PREARM_CHECKS);
	// The command runs the checks in its own cycle, without waiting for the next tenth of a
	// second. The clock has moved on by one cycle since, hence the subtraction.
	EXPECT_EQ(h->commander->lastHealthAndArmingCheck(), hrt_absolute_time() - commander_test::kCycle_us);
	EXPECT_TRUE(contains(h->texts(), text));
}

// The console is told the checks' answer as a ground station sees it: nothing while they fail
// from boot, "OK" once they first pass, "FAILED" when they fail again after that, and nothing
// while armed (what changed meanwhile is told once disarmed).
TEST_F(CommanderTest, TheConsoleIsToldWhenTheChecksFirstPassAndWhenTheyFailAgain)
{
	// Made before the commander, so that anything told during its start would be seen.
	vyr_test::TopicRecorder<log_message_s> console{ORB_ID(log_message)};
	// Keeps the part of each line from the prefix on and ends it with a semicolon. An empty string
	// means nothing was told, and two messages would show as two parts. Each call starts again
	// from an empty recorder.
	const auto told = [&console] {
		std::string lines;

		for (const log_message_s &m : console.take()) {
			const char *at = strstr(m.text, "Preflight check: ");

			if (at != nullptr) {
				lines += std::string(at) + ";";
			}
		}

		return lines;
	};

	// start() would run the checks with a good position first and so have "OK" told. Here the
	// position is missing from the first cycle.
	h = std::make_unique<Harness>();
	h->vehicle.position_valid = false; // Position mode (the sticks are valid) needs one
	h->start();
	h->run_for(3'000'000);
	ASSERT_FALSE(h->commander->vehicleStatus().pre_flight_checks_pass);
	EXPECT_EQ(told(), "") << "failing since boot";

	h->vehicle.position_valid = true;
	h->run_for(3'000'000);
	ASSERT_TRUE(h->commander->vehicleStatus().pre_flight_checks_pass);
	EXPECT_EQ(told(), "Preflight check: OK;");
	h->run_for(3'000'000);
	EXPECT_EQ(told(), "") << "told once";

	h->vehicle.cpu_load = 0.99f; // above COM_CPU_MAX for 2 s: a failure in every mode
	// Three seconds cover the two that the load has to last, plus the next run of the checks.
	h->run_for(3'000'000);
	EXPECT_EQ(told(), "Preflight check: FAILED;");
	h->vehicle.cpu_load = 0.3f;
	h->run_for(3'000'000);
	EXPECT_EQ(told(), "Preflight check: OK;");

	ASSERT_EQ(arm().size(), 1u);
	ASSERT_TRUE(h->armed());
	h->vehicle.cpu_load = 0.99f;
	h->run_for(3'000'000);
	// The checks go on while armed and do fail here. What is held back is just the telling.
	ASSERT_FALSE(h->commander->vehicleStatus().pre_flight_checks_pass);
	EXPECT_EQ(told(), "") << "armed";
	arm(0.f, kForce);
	ASSERT_FALSE(h->armed());
	// Enough for several runs of the checks, the first of which tells what changed during the
	// flight.
	h->run_for(500'000);
	EXPECT_EQ(told(), "Preflight check: FAILED;") << "disarmed";
}

// The authorizer's answer is taken in the loop: with the two-step method the first arming asks
// and is refused, the next one after the answer arms.
TEST_F(CommanderTest, ArmAuthorizationIsAnsweredBetweenTwoArmings)
{
	set_param("COM_ARM_AUTH_REQ", 1);
	set_param("COM_ARM_AUTH_MET", 1);
	start(true);
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// Drops earlier commands, so that the request found below was caused by this arming.
	h->sent_commands.take();

	arm();
	EXPECT_FALSE(h->armed());
	EXPECT_TRUE(contains(h->texts(), "Arm auth: Requesting authorization..."));
	const auto sent = h->sent_commands.take();
	// Looks among all commands sent, since others may go out in the same cycle.
	const bool asked = std::any_of(sent.begin(), sent.end(), [](const vehicle_command_s & c) {
		return c.command == vehicle_command_s::VEHICLE_CMD_ARM_AUTHORIZATION_REQUEST && c.target_system == 10;
	});
	EXPECT_TRUE(asked);

	// The answer travels on the same topic as the commander's own acknowledgements and is
	// recognised by the command it names.
	vEDO::Publication<vehicle_command_ack_s> authorizer{ORB_ID(vehicle_command_ack)};
	vehicle_command_ack_s answer{};
	answer.timestamp = hrt_absolute_time();
	answer.command = vehicle_command_s::VEHICLE_CMD_ARM_AUTHORIZATION_REQUEST;
	answer.result = ack::VEHICLE_CMD_RESULT_ACCEPTED;
	answer.result_param2 = 60;
	answer.target_system = 1;
	authorizer.publish(answer);
	// The answer is taken by the cycle, not by the arming itself, so it has to be in before the
	// second attempt.
	h->cycles(2);

	arm();
	EXPECT_TRUE(h->armed()) << joined(h->texts());
}

TEST_F(CommanderTest, KillSwitchDisarmsAfterItIsHeld)
{
	// Turns off the automatic disarm without a takeoff. The waits below add up to 3 + 3 + 4.9 +
	// 0.2 = 11.1 s, past its usual 11 s, and it could be mistaken for the kill switch.
	set_param("COM_DISARM_PRFLT", -1.f);
	start(true);
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	arm();
	ASSERT_TRUE(h->armed());
	h->texts();

	h->action(action_request_s::ACTION_KILL, action_request_s::SOURCE_RC_SWITCH);
	// Kill stops the outputs at once while the vehicle stays armed. The disarm comes after the
	// switch has been held.
	EXPECT_TRUE(h->commander->actuatorArmed().kill);
	EXPECT_TRUE(contains(h->texts(), "Kill engaged\t"));
	h->run_for(3'000'000);
	h->action(action_request_s::ACTION_UNKILL, action_request_s::SOURCE_RC_SWITCH);
	EXPECT_TRUE(contains(h->texts(), "Kill disengaged\t"));
	// Six seconds after the first kill, longer than the hold time: releasing the switch must have
	// cancelled the disarm.
	h->run_for(3'000'000);
	EXPECT_TRUE(h->armed()) << "released before COM_KILL_DISARM";

	h->action(action_request_s::ACTION_KILL, action_request_s::SOURCE_RC_SWITCH);
	// Measured anew from the second kill. 4.9 s is too short and the 0.2 s that follow make 5.1 s,
	// so the disarm falls at about 5 s; the earlier 3 s do not count.
	h->run_for(4'900'000);
	EXPECT_TRUE(h->armed());
	h->run_for(200'000);
	EXPECT_FALSE(h->armed());
	EXPECT_TRUE(contains(h->texts(), "Disarmed by kill-switch\t"));
}

TEST_F(CommanderTest, TerminationReleasesTheParachuteOnce)
{
	start(true);
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	arm();
	ASSERT_TRUE(h->armed());
	h->sent_commands.take();

	h->command(vehicle_command_s::VEHICLE_CMD_DO_FLIGHTTERMINATION, {1.f});
	// Many cycles in termination, so a release sent with each of them would show in the count.
	h->run_for(1'000'000);
	EXPECT_EQ(h->nav_state(), vs::NAVIGATION_STATE_TERMINATION);
	EXPECT_TRUE(h->commander->actuatorArmed().termination);

	int releases = 0;

	for (const vehicle_command_s &cmd : h->sent_commands.take()) {
		if (cmd.command == vehicle_command_s::VEHICLE_CMD_DO_PARACHUTE) {
			releases++;
			// MAVLink's value for releasing the parachute; the target component 161 checked next
			// is MAVLink's id for a parachute.
			EXPECT_EQ(cmd.param1, 2.f);
			EXPECT_EQ(cmd.target_component, 161);
			EXPECT_EQ(cmd.target_system, 1);
		}
	}

	EXPECT_EQ(releases, 1);

	// Termination is final: no mode change is accepted.
	EXPECT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
}

TEST_F(CommanderTest, PrearmedOnlyFiveSecondsAfterStartWithPrearmModeAlways)
{
	set_param("COM_PREARM_MODE", 2);
	h = std::make_unique<Harness>();
	// Started directly, without the two seconds start() spends, because the time since start-up is
	// what is measured: not yet at 4.9 s, prearmed at 5.1 s.
	h->start();
	h->run_for(4'900'000);
	EXPECT_FALSE(h->commander->actuatorArmed().prearmed);
	h->run_for(200'000);
	EXPECT_TRUE(h->commander->actuatorArmed().prearmed);
}

TEST_F(CommanderTest, GroundStationLossIsToldOnlyAfterAHeartbeat)
{
	set_param("COM_DL_LOSS_T", 2);
	start(true);
	// The connection counts as lost from the start, before any heartbeat. The flag alone is
	// therefore no reason to tell the operator.
	EXPECT_TRUE(h->commander->vehicleStatus().gcs_connection_lost);
	h->run_for(3'000'000);
	EXPECT_FALSE(contains(h->texts(), "Connection to ground station lost\t"));

	vEDO::PublicationMulti<telemetry_status_s> telemetry{ORB_ID(telemetry_status)};
	telemetry_status_s t{};
	t.timestamp = hrt_absolute_time();
	t.heartbeat_type_gcs = true;
	telemetry.publish(t);
	h->cycles(2);
	EXPECT_FALSE(h->commander->vehicleStatus().gcs_connection_lost);
	EXPECT_FALSE(contains(h->texts(), "GCS connection regained\t")) << "a first heartbeat is no regain";

	// 2.1 s without a heartbeat, just over the 2 s set above.
	h->run_for(2'100'000);
	EXPECT_TRUE(h->commander->vehicleStatus().gcs_connection_lost);
	// The state before the first heartbeat was not counted, so this is loss number 1.
	EXPECT_EQ(h->commander->vehicleStatus().gcs_connection_lost_counter, 1);
	EXPECT_TRUE(contains(h->texts(), "Connection to ground station lost\t"));

	// The new time makes it a new heartbeat. After a real loss it is told as regained, unlike the
	// first one.
	t.timestamp = hrt_absolute_time();
	telemetry.publish(t);
	h->cycles(2);
	EXPECT_TRUE(contains(h->texts(), "GCS connection regained\t"));
}

TEST_F(CommanderTest, SticksInAnAutoModeHandControlToPosition)
{
	start(true);
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	arm();
	ASSERT_TRUE(h->armed());
	// Hold is entered after arming, so that the sticks have an auto mode to take over from.
	ASSERT_EQ(setMode(4.f, 3.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	h->texts();

	h->vehicle.sticks.sticks_moving = true;
	h->cycles(3);
	EXPECT_EQ(h->commander->vehicleStatus().nav_state_user_intention, vs::NAVIGATION_STATE_POSCTL);
	EXPECT_TRUE(contains(h->texts(), "Pilot took over using sticks\t"));
}

TEST_F(CommanderTest, HomeIsSetOnTheGroundAndFollowsTheVehicleWhenCarried)
{
	// Made before start(), since home is first set while the vehicle settles.
	vyr_test::TopicRecorder<home_position_s> homes{ORB_ID(home_position)};
	vyr_test::TopicRecorder<tune_control_s> tunes{ORB_ID(tune_control)};
	start(true);

	auto records = homes.take();
	ASSERT_FALSE(records.empty());
	home_position_s home = records.back();
	EXPECT_TRUE(home.valid_hpos);
	EXPECT_TRUE(home.valid_alt);
	EXPECT_TRUE(home.valid_lpos);
	EXPECT_DOUBLE_EQ(home.lat, 46.5);
	EXPECT_DOUBLE_EQ(home.lon, 6.6);
	const auto all_tunes = tunes.take();
	// Exactly one tune: home is set once and not again with each cycle on the ground.
	EXPECT_EQ(std::count_if(all_tunes.begin(), all_tunes.end(), [](const tune_control_s & t) {
		return t.tune_id == tune_control_s::TUNE_ID_HOME_SET;
	}), 1);

	// Carried 0.5 m (local) and then 0.00005 deg of latitude (5.56 m) with eph 0.5 m.
	h->vehicle.lpos.x = 0.5f;
	// Half a metre is within the uncertainty of the estimate, so home stays and nothing is
	// published.
	h->run_for(500'000);
	EXPECT_TRUE(homes.take().empty());
	h->vehicle.lpos.x = 5.56f;
	h->vehicle.gpos.lat = 46.50005;
	// Latitude and local x move together: 0.00005 deg at about 111.2 km per degree is 5.56 m, far
	// beyond the uncertainty.
	h->run_for(500'000);
	records = homes.take();
	// One record in half a second: after the move home lies where the vehicle is, and there is
	// nothing left to follow.
	ASSERT_EQ(records.size(), 1u);
	EXPECT_DOUBLE_EQ(records[0].lat, 46.50005);
	EXPECT_FLOAT_EQ(records[0].x, 5.56f);
	EXPECT_EQ(records[0].update_count, home.update_count + 1);
	home = records[0];

	// An estimator heading reset turns home's heading, with the same count.
	h->vehicle.lpos.heading_reset_counter++;
	// The counter tells that a reset happened and this value by how much, here 0.3 rad.
	h->vehicle.lpos.delta_heading = 0.3f;
	h->cycles(2);
	records = homes.take();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_FLOAT_EQ(records[0].yaw, home.yaw + 0.3f);
	// The count marks a new home position. The place is the same and just the frame has turned, so
	// it must not rise.
	EXPECT_EQ(records[0].update_count, home.update_count);
}

TEST_F(CommanderTest, HomeFromTheOperator)
{
	vyr_test::TopicRecorder<home_position_s> homes{ORB_ID(home_position)};
	start(true);
	homes.take();

	constexpr uint32_t kSetHome = vehicle_command_s::VEHICLE_CMD_DO_SET_HOME;
	// A param1 of 0 takes the place from the command: heading 90 deg, latitude, longitude and
	// altitude.
	h->command(kSetHome, {0.f, NAN, NAN, 90.f, 46.501f, 6.601f, 410.f});
	auto acks = h->acks.take();
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0].result, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	auto records = homes.take();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_TRUE(records[0].manual_home);
	// The latitude passes through a float, which rounds 46.501 by about 5e-7 deg, so an exact
	// comparison would fail.
	EXPECT_NEAR(records[0].lat, 46.501, 1e-6);
	// The local z axis points down. An altitude of 410 m lies 10 m above the 400 m reference,
	// which gives -10.
	EXPECT_FLOAT_EQ(records[0].z, -10.f);
	EXPECT_NEAR(records[0].yaw, 1.5707963f, 1e-5f);

	// Arming does not replace an operator's home; the current-position request does.
	h->command(kSetHome, {0.f, NAN, NAN, NAN, NAN, 6.6f, 400.f});
	// An altitude and a longitude without a latitude are no place, and home must not be put
	// together from half a command.
	EXPECT_EQ(h->acks.take().back().result, ack::VEHICLE_CMD_RESULT_DENIED);
	// A param1 of 1 asks for the vehicle's current position, which also clears the mark of an
	// operator's home.
	h->command(kSetHome, {1.f});
	EXPECT_EQ(h->acks.take().back().result, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	records = homes.take();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_FALSE(records[0].manual_home);
	EXPECT_DOUBLE_EQ(records[0].lat, 46.5);
}

// A command whose position is no place on the earth is denied with a text naming the value, and
// changes neither the mode nor home; NaN is the value left unset (MAVLink's marker), taken as
// "keep the current one", and the edges of the earth are places.
TEST_F(CommanderTest, PositionCommandsDenyWhatIsNoPlaceOnTheEarth)
{
	vyr_test::TopicRecorder<home_position_s> homes{ORB_ID(home_position)};
	start(true);
	homes.take();
	// Copied once before the loop: none of the denied commands may change it, so it serves for all
	// rows.
	const uint8_t intention = h->commander->vehicleStatus().nav_state_user_intention;
	constexpr uint32_t kReposition = vehicle_command_s::VEHICLE_CMD_DO_REPOSITION;
	constexpr uint32_t kSetHome = vehicle_command_s::VEHICLE_CMD_DO_SET_HOME;

	// Each limit is just exceeded: 90 deg of latitude, 180 deg of longitude, and -1000 m to 20000
	// m of altitude. Rows with two bad values expect the latitude to be named, as it is looked at
	// first. The INT32_MIN row is that integer divided by 1e7, the scale of COMMAND_INT. Home is
	// stricter than the others and refuses a missing longitude.
	const struct {
		const char *name;
		uint32_t command;
		std::vector<float> params;
		const char *text;
	} denied[] = {
		{"reposition to latitude 91", kReposition, {-1.f, 1.f, NAN, NAN, 91.f, 200.f, NAN}, "Reposition denied: invalid latitude\t"},
		{"reposition to an infinite latitude", kReposition, {-1.f, 1.f, NAN, NAN, -INFINITY, 6.6f, NAN}, "Reposition denied: invalid latitude\t"},
		{"reposition to longitude -180.5", kReposition, {-1.f, 1.f, NAN, NAN, 46.5f, -180.5f, NAN}, "Reposition denied: invalid longitude\t"},
		{"reposition 20001 m up", kReposition, {-1.f, 1.f, NAN, NAN, NAN, NAN, 20001.f}, "Reposition denied: invalid altitude\t"},
		{"reposition 1001 m below sea level", kReposition, {-1.f, 1.f, NAN, NAN, 46.5f, 6.6f, -1001.f}, "Reposition denied: invalid altitude\t"},
		{"takeoff to 1e9 m", vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF, {NAN, NAN, NAN, NAN, NAN, NAN, 1e9f}, "Takeoff denied: invalid altitude\t"},
		{"takeoff at longitude 181", vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF, {NAN, NAN, NAN, NAN, 46.5f, 181.f, NAN}, "Takeoff denied: invalid longitude\t"},
		{"altitude change to -Inf", vehicle_command_s::VEHICLE_CMD_DO_CHANGE_ALTITUDE, {-INFINITY}, "Altitude change denied: invalid altitude\t"},
		{"orbit around latitude -91", vehicle_command_s::VEHICLE_CMD_DO_ORBIT, {10.f, NAN, NAN, NAN, -91.f, 6.6f, NAN}, "Orbit denied: invalid latitude\t"},
		{"home at latitude 91, longitude 500", kSetHome, {0.f, NAN, NAN, NAN, 91.f, 500.f, 400.f}, "Set home denied: invalid latitude\t"},
		{"home at COMMAND_INT's INT32_MIN", kSetHome, {0.f, NAN, NAN, NAN, -214.7483648f, -214.7483648f, 400.f}, "Set home denied: invalid latitude\t"},
		{"home without a longitude", kSetHome, {0.f, NAN, NAN, NAN, 46.5f, NAN, 400.f}, "Set home denied: invalid longitude\t"},
		{"home 20001 m up", kSetHome, {0.f, NAN, NAN, NAN, 46.5f, 6.6f, 20001.f}, "Set home denied: invalid altitude\t"},
	};

	for (const auto &c : denied) {
		SCOPED_TRACE(c.name);
		h->command(c.command, c.params, true);
		const std::vector<vehicle_command_ack_s> acks = h->acks.take();
		ASSERT_EQ(acks.size(), 1u);
		EXPECT_EQ(acks[0].result, ack::VEHICLE_CMD_RESULT_DENIED);
		const std::vector<std::string> texts = h->texts();
		EXPECT_TRUE(contains(texts, c.text)) << joined(texts);
		EXPECT_EQ(h->commander->vehicleStatus().nav_state_user_intention, intention);
		// Inside the loop, so that a row that moves home is named by its trace.
		EXPECT_TRUE(homes.take().empty()) << "home stays";
	}

	// Unset values, and the earth's edges.
	h->command(kReposition, {-1.f, 1.f, NAN, NAN, NAN, NAN, NAN}, true);
	EXPECT_EQ(h->acks.take().back().result, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// The limits themselves are accepted: the south pole, longitude 180 and 20000 m. The altitude
	// change to -1000 m after it does the same for the lower end, where -1001 m was denied.
	h->command(kReposition, {-1.f, 1.f, NAN, NAN, -90.f, 180.f, 20000.f}, true);
	EXPECT_EQ(h->acks.take().back().result, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	h->command(vehicle_command_s::VEHICLE_CMD_DO_CHANGE_ALTITUDE, {-1000.f}, true);
	EXPECT_EQ(h->acks.take().back().result, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	h->command(kSetHome, {0.f, NAN, NAN, NAN, 46.501f, 6.601f, 410.f}, true);
	EXPECT_EQ(h->acks.take().back().result, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// The one record comes from the home command: the accepted repositions and the altitude change
	// published none.
	EXPECT_EQ(homes.take().size(), 1u);
}

TEST_F(CommanderTest, StatusLedAndTunesFollowTheVehicleState)
{
	// Keeps home from being set, which is what gives the ready state its colour below.
	set_param("COM_HOME_EN", 0);
	start(true);
	// Watched from here: a stopped commander's indication ends its advertisements, and a watcher
	// made while they are ended would see the old records first.
	vyr_test::TopicRecorder<tune_control_s> tunes{ORB_ID(tune_control)};
	vEDO::Subscription led_sub{ORB_ID(led_control)};
	led_control_s latest{};
	// Reads the queue to its end and returns the newest state. With nothing new waiting it returns
	// the one read before, which is still what the LED shows.
	const auto last_led = [&led_sub, &latest]() {
		while (led_sub.update(&latest)) {}

		return latest;
	};

	// Ready, without home: blue breathing.
	led_control_s led = last_led();
	EXPECT_EQ(led.color, led_control_s::COLOR_BLUE);
	EXPECT_EQ(led.mode, led_control_s::MODE_BREATHE);

	// Checks failing: red fast blink.
	h->vehicle.position_valid = false;
	h->run_for(2'000'000);
	ASSERT_FALSE(h->commander->vehicleStatus().pre_flight_checks_pass);
	led = last_led();
	EXPECT_EQ(led.color, led_control_s::COLOR_RED);
	EXPECT_EQ(led.mode, led_control_s::MODE_BLINK_FAST);

	// CPU overload (96 % with COM_CPU_MAX 95): purple fast blink once it lasted 250 ms.
	h->vehicle.cpu_load = 0.96f;
	// The load is not yet high for 250 ms after 20 cycles, so the colour of the failing checks
	// stays. Ten more cycles pass that time.
	h->cycles(20);
	EXPECT_EQ(last_led().color, led_control_s::COLOR_RED);
	h->cycles(10);
	led = last_led();
	EXPECT_EQ(led.color, led_control_s::COLOR_PURPLE);
	EXPECT_EQ(led.mode, led_control_s::MODE_BLINK_FAST);
	h->vehicle.cpu_load = 0.3f;

	// Armed: steady. The arming tune plays once per arming, the stop once in between.
	h->vehicle.position_valid = true;
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// Time for the checks to pass again and for the overload to clear before arming.
	h->run_for(2'000'000);
	tunes.take();
	arm();
	ASSERT_TRUE(h->armed());
	h->run_for(1'000'000);
	led = last_led();
	EXPECT_EQ(led.mode, led_control_s::MODE_ON) << int(led.color);
	arm(0.f);
	// Long enough for the arming tune to be over and stopped before the second arming, so that
	// each gets its own start and stop.
	h->run_for(4'000'000);
	arm();
	h->run_for(4'000'000);

	std::vector<int> ids;

	for (const tune_control_s &t : tunes.take()) {
		ids.push_back(t.tune_id);
	}

	// Two armings, two tunes. Played with each cycle while armed, it would be counted far more
	// often.
	EXPECT_EQ(std::count(ids.begin(), ids.end(), tune_control_s::TUNE_ID_ARMING_WARNING), 2);
	EXPECT_EQ(std::count(ids.begin(), ids.end(), tune_control_s::TUNE_ID_STOP), 2) << "after each arming tune";
}

TEST_F(CommanderTest, ThrowLaunchHoldsTheOutputsAndKeepsAutoDisarmQuiet)
{
	set_param("COM_THROW_EN", 1);
	start(true);
	ASSERT_EQ(setMode(7.f), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	arm();
	ASSERT_TRUE(h->armed());
	h->cycles(2);
	// The vehicle counts as armed but its outputs are held, so the propellers stay still in the
	// hand of whoever throws it.
	EXPECT_TRUE(h->commander->actuatorArmed().lockdown);

	// Well past COM_DISARM_PRFLT + COM_SPOOLUP_TIME and COM_KILL_DISARM: still armed, waiting.
	h->run_for(15'000'000);
	EXPECT_TRUE(h->armed());
	EXPECT_TRUE(h->commander->actuatorArmed().lockdown);

	// Thrown, then falling: the outputs are released.
	h->vehicle.lpos.vz = -6.f;
	// The local z axis points down, so -6 m/s is a fast climb, the throw. The change to 1 m/s that
	// follows is the fall. They come in separate cycles because the commander has to see the throw
	// before the fall.
	h->cycles(2);
	h->vehicle.lpos.vz = 1.f;
	h->vehicle.publishLandDetected(false);
	h->cycles(2);
	EXPECT_TRUE(h->armed());
	EXPECT_FALSE(h->commander->actuatorArmed().lockdown);
}

} // namespace
