// The vehicle's failsafe table on the failsafe state machine, driven cycle by cycle with the
// failsafe flags the health checks would publish.
#include "failsafe.h"

#include <lib/circuit_breaker/circuit_breaker.h>
#include <lib/mode_util/mode_util.hpp>
#include <lib/mode_util/vyr_custom_mode.h>
#include <support/platform_environment.h>
#include <support/stdout_capture.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/mavlink_log.h>
#include <vyr_platform_common/events.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using vs = vehicle_status_s;
using Action = FailsafeBase::Action;

constexpr hrt_abstime kCycle = 10'000; // the commander's loop
constexpr hrt_abstime kSecond = 1'000'000;

// Drives one Failsafe through time. A test changes flags, state or parameters and then calls
// cycle() or a helper built on it; results are read from the selected action, from the intention
// fed back into state and from the recorded texts and events. The clock starts at 10 s and goes on
// across repeated SetUp() calls, so time never runs backwards within a test.
class FailsafeTest : public ::testing::Test
{
protected:
	// Also called by tests that loop over cases: a new state machine on default parameters.
	void SetUp() override
	{
		param_reset_all();
		fs = std::make_unique<Failsafe>(nullptr);
		state = {};
		flags = {};
		// Fills in the mode requirements, which live in flags, so it must follow the clearing of
		// flags.
		mode_util::getModeRequirements(vs::VEHICLE_TYPE_ROTARY_WING, flags);
		state.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
		state.user_intended_mode = vs::NAVIGATION_STATE_POSCTL;
		// One cycle while disarmed and without failures; whatever it reports is thrown away, so
		// tests see just their own texts and events.
		cycle();
		_texts.take();
		_events.take();
	}

	void configure(std::initializer_list<std::pair<const char *, float>> values)
	{
		vyr_test::set_params(values);
		// Makes the running instance read its parameters again after they were set.
		fs->updateParams();
	}

	// One commander cycle; the returned intention is what the commander passes in next time.
	void cycle(bool sticks_moved = false)
	{
		now += kCycle;
		state.user_intended_mode = fs->update(now, state, _mode_switched, sticks_moved, flags);
		// A mode switch is an event of one cycle, so the mark is used up here.
		_mode_switched = false;
	}

	void run(hrt_abstime duration, bool sticks_moved = false)
	{
		// 5 s gives 500 cycles; 5 s less two cycles gives 498.
		for (hrt_abstime t = 0; t < duration; t += kCycle) {
			cycle(sticks_moved);
		}
	}

	// Reports the change as made by the user, which is what ends actions with
	// OnModeChangeOrDisarm; arm() sets the mode without that report.
	void switchMode(uint8_t nav_state)
	{
		state.user_intended_mode = nav_state;
		_mode_switched = true;
		cycle();
	}

	void arm(uint8_t nav_state)
	{
		state.user_intended_mode = nav_state;
		state.armed = true;
		cycle();
	}

	// The nav state flown.
	uint8_t navState() const { return FailsafeBase::modeFromAction(fs->selectedAction(), state.user_intended_mode); }

	// Returns what was sent since the last call and empties the recorder, so a bare call discards
	// old texts.
	std::vector<std::string> texts()
	{
		std::vector<std::string> out;

		for (const mavlink_log_s &t : _texts.take()) {
			out.emplace_back(reinterpret_cast<const char *>(t.text));
		}

		return out;
	}

	std::vector<event_s> events() { return _events.take(); }

	static std::vector<event_s> withId(const std::vector<event_s> &all, uint32_t id)
	{
		std::vector<event_s> out;

		for (const event_s &e : all) {
			if (e.id == id) { out.push_back(e); }
		}

		return out;
	}

	std::unique_ptr<Failsafe> fs;
	FailsafeBase::State state{};
	failsafe_flags_s flags{};
	hrt_abstime now{10 * kSecond};

private:
	bool _mode_switched{false};
	vyr_test::TopicRecorder<mavlink_log_s> _texts{ORB_ID(mavlink_log)};
	vyr_test::TopicRecorder<event_s> _events{ORB_ID(event)};
};

TEST_F(FailsafeTest, ManualControlLossHoldsForTheDelayThenReturns)
{
	arm(vs::NAVIGATION_STATE_POSCTL);
	flags.manual_control_signal_lost = true;
	cycle();

	EXPECT_EQ(fs->selectedAction(), Action::Hold);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LOITER);
	EXPECT_EQ(texts(), std::vector<std::string> {"Failsafe activated: entering Hold for 5 seconds\t"});

	const std::vector<event_s> hold = withId(events(), events::ID("commander_failsafe_enter_hold"));
	ASSERT_EQ(hold.size(), 1u);
	// The arguments name the action that will follow the delay, RTL, not the Hold that is running.
	const uint8_t expected_args[] = {
		0x00, 0x00, 0x03, 0x00, // POSCTL's custom mode word, little-endian
		uint8_t(Action::RTL), 5, 0, uint8_t(FailsafeBase::Cause::ManualControlLoss)
	};
	EXPECT_EQ(get_vyr_custom_mode(vs::NAVIGATION_STATE_POSCTL), 0x30000u);
	EXPECT_EQ(0, memcmp(hold[0].arguments, expected_args, sizeof(expected_args)));
	EXPECT_EQ(hold[0].log_levels, events::log_levels(events::LogLevel::Critical, events::LogLevel::Warning));

	run(5 * kSecond - 2 * kCycle);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LOITER) << "still in the delay";
	run(2 * kCycle);
	EXPECT_EQ(fs->selectedAction(), Action::RTL);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_RTL);
	EXPECT_EQ(texts(), std::vector<std::string> {"Failsafe activated\t"});
	EXPECT_EQ(withId(events(), events::ID("commander_failsafe_enter")).size(), 1u);
}

TEST_F(FailsafeTest, DuringTheHoldDelayOnlyAModeSwitchTakesOver)
{
	struct Case {
		const char *name;
		bool sticks;
		bool mode_switch;
		uint8_t expected_after_delay;
	};
	const Case cases[] = {
		{"nothing", false, false, vs::NAVIGATION_STATE_AUTO_RTL},
		{"sticks moved", true, false, vs::NAVIGATION_STATE_AUTO_RTL},
		{"mode switch to altitude", false, true, vs::NAVIGATION_STATE_ALTCTL},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Brings back a new machine, a disarmed state and cleared flags; without it a takeover or
		// an action still running from one case would reach the next.
		SetUp();
		arm(vs::NAVIGATION_STATE_POSCTL);
		flags.manual_control_signal_lost = true;
		cycle();
		ASSERT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LOITER);
		run(2 * kSecond, c.sticks);

		if (c.mode_switch) {
			switchMode(vs::NAVIGATION_STATE_ALTCTL);
			EXPECT_TRUE(fs->userTakeoverActive());

		} else {
			EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LOITER);
		}

		// 2 s and 4 s together pass the 5 s delay, so without a takeover the return has begun.
		run(4 * kSecond);
		EXPECT_EQ(navState(), c.expected_after_delay);
	}
}

// The link stays lost after the takeover, which is why a warning remains selected. Stick movement
// in a single cycle is enough; the following second runs without it.
TEST_F(FailsafeTest, AfterTheDelaySticksTakeOverIntoPositionMode)
{
	configure({{"NAV_DLL_ACT", 2}});
	arm(vs::NAVIGATION_STATE_AUTO_MISSION);
	flags.gcs_connection_lost = true;
	run(6 * kSecond);
	ASSERT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_RTL);
	events();

	cycle(true);
	EXPECT_EQ(fs->selectedAction(), Action::Warn);
	EXPECT_EQ(state.user_intended_mode, vs::NAVIGATION_STATE_POSCTL);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_POSCTL);
	EXPECT_EQ(withId(events(), events::ID("failsafe_rc_override")).size(), 1u);
	run(kSecond);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_POSCTL) << "the takeover lasts";
	EXPECT_TRUE(withId(events(), events::ID("failsafe_rc_override")).empty()) << "told once";
}

TEST_F(FailsafeTest, TheStartDelayDrainsWhileUsedAndRechargesAtAQuarterOfRealTime)
{
	arm(vs::NAVIGATION_STATE_POSCTL);
	flags.manual_control_signal_lost = true;
	cycle();
	run(5 * kSecond);
	ASSERT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_RTL);

	// Control regained, the pilot flies on; 8 s after the delay ended, the link goes again.
	flags.manual_control_signal_lost = false;
	// The RTL of this loss ends with a mode change, not with the signal's return.
	switchMode(vs::NAVIGATION_STATE_POSCTL);
	// The switch cycle, these 798 and the cycle of the new loss make 800 cycles, or 8 s. A quarter
	// of that refills 2 s of the emptied delay.
	run(8 * kSecond - 2 * kCycle);
	texts();
	flags.manual_control_signal_lost = true;
	cycle();
	EXPECT_EQ(texts(), std::vector<std::string> {"Failsafe activated: entering Hold for 2 seconds\t"});
	run(2 * kSecond - 2 * kCycle);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LOITER);
	run(2 * kCycle);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_RTL);
}

TEST_F(FailsafeTest, WithoutDelayAGeofenceHoldIsLeftOnlyByAModeSwitch)
{
	// A zero delay brings the action in the same cycle, which keeps the start delay's Hold apart
	// from the geofence's own Hold.
	configure({{"COM_FAIL_ACT_T", 0}});
	arm(vs::NAVIGATION_STATE_POSCTL);
	flags.geofence_breached = true;
	cycle();
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LOITER);
	EXPECT_EQ(texts(), std::vector<std::string> {"Failsafe activated\t"});

	flags.geofence_breached = false;
	run(kSecond, true);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LOITER) << "sticks do not take over, the breach ending neither";

	switchMode(vs::NAVIGATION_STATE_ALTCTL);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_ALTCTL);
	run(kSecond);
	EXPECT_EQ(fs->selectedAction(), Action::None);
}

// Arming at critical stores that level, so critical is no worse and just warns. After disarming,
// the second arming stores low; critical is then worse and 2 selects Land.
TEST_F(FailsafeTest, BatteryLevelAtArmingOnlyWarnsAndAWorseLevelActs)
{
	configure({{"COM_LOW_BAT_ACT", 2}, {"COM_FAIL_ACT_T", 0}});

	flags.battery_warning = battery_status_s::WARNING_CRITICAL;
	cycle();
	arm(vs::NAVIGATION_STATE_POSCTL);
	EXPECT_EQ(fs->selectedAction(), Action::Warn);
	EXPECT_EQ(withId(events(), events::ID("commander_failsafe_enter_crit_bat_warn")).size(), 1u);
	EXPECT_TRUE(texts().empty()) << "warnings go out as events only";

	state.armed = false;
	flags.battery_warning = battery_status_s::WARNING_LOW;
	run(kSecond);
	arm(vs::NAVIGATION_STATE_POSCTL);
	EXPECT_EQ(fs->selectedAction(), Action::Warn);
	EXPECT_EQ(withId(events(), events::ID("commander_failsafe_enter_low_bat")).size(), 1u);

	flags.battery_warning = battery_status_s::WARNING_CRITICAL;
	cycle();
	EXPECT_EQ(fs->selectedAction(), Action::Land);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LAND);
}

// Landing is exempt from the data link check but not from the manual control check. That one does
// raise its action, yet the landing goes on with a warning selected, also once the 5 s delay would
// be over.
TEST_F(FailsafeTest, ALandingIgnoresLinkLossAndKeepsLandingOnManualControlLoss)
{
	configure({{"NAV_DLL_ACT", 2}});
	arm(vs::NAVIGATION_STATE_AUTO_LAND);
	flags.gcs_connection_lost = true;
	run(kSecond);
	EXPECT_EQ(fs->selectedAction(), Action::None);

	flags.manual_control_signal_lost = true;
	cycle();
	EXPECT_EQ(fs->selectedAction(), Action::Warn);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LAND);
	run(6 * kSecond);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LAND);
}

TEST_F(FailsafeTest, CriticalFailureDisarmsRightAfterArmingAndLaterTerminatesUnlessTheBreakerIsSet)
{
	// COM_SPOOLUP_TIME 1 s + COM_LKDOWN_TKO 3 s
	struct Case {
		const char *name;
		hrt_abstime after_arming;
		int32_t breaker;
		Action expected;
	};
	// The window is 1 + 3 = 4 s: 3 s lies inside and 5 s past it. The breaker has to be set to 0
	// for the termination case, since it is engaged by default.
	const Case cases[] = {
		{"on the ground", 3 * kSecond, 0, Action::Disarm},
		{"in flight", 5 * kSecond, 0, Action::Terminate},
		{"in flight, breaker engaged (the default)", 5 * kSecond, CBRK_FLIGHTTERM_KEY, Action::Warn},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		configure({{"CBRK_FLIGHTTERM", float(c.breaker)}});
		arm(vs::NAVIGATION_STATE_POSCTL);
		run(c.after_arming);
		flags.fd_critical_failure = true;
		cycle();
		EXPECT_EQ(fs->selectedAction(), c.expected);
	}
}

// Value 5 gives Terminate with ClearCondition::Never, so the test tries the ways in which other
// actions end: the signal returning, a mode switch and disarming.
TEST_F(FailsafeTest, TerminationLatchesForTheRunAlsoAfterDisarming)
{
	configure({{"NAV_RCL_ACT", 5}});
	arm(vs::NAVIGATION_STATE_POSCTL);
	flags.manual_control_signal_lost = true;
	cycle();
	EXPECT_EQ(fs->selectedAction(), Action::Terminate);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_POSCTL) << "termination keeps the intention; the commander terminates";

	flags.manual_control_signal_lost = false;
	switchMode(vs::NAVIGATION_STATE_ALTCTL);
	state.armed = false;
	run(kSecond);
	EXPECT_EQ(fs->selectedAction(), Action::Terminate);
}

// The default offboard loss action starts at position mode, and each missing estimate moves the
// result one step down the chain. One cycle has to be enough, since a mode fallback does not wait
// in Hold.
TEST_F(FailsafeTest, OffboardLossFallsBackAsTheEstimatesDisappear)
{
	struct Case {
		const char *name;
		bool local_position;
		bool local_altitude;
		uint32_t blocked_modes; // mode_req_other
		uint8_t expected;
	};
	const Case cases[] = {
		{"all estimates", true, true, 0, vs::NAVIGATION_STATE_POSCTL},
		{"no position", false, true, 0, vs::NAVIGATION_STATE_ALTCTL},
		{"no position or altitude", false, false, 0, vs::NAVIGATION_STATE_STAB},
		{"no manual mode can run", true, true,
		 (1u << vs::NAVIGATION_STATE_POSCTL) | (1u << vs::NAVIGATION_STATE_ALTCTL) | (1u << vs::NAVIGATION_STATE_STAB),
		 vs::NAVIGATION_STATE_AUTO_RTL},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		arm(vs::NAVIGATION_STATE_OFFBOARD);
		flags.offboard_control_signal_lost = true;
		flags.local_position_invalid = flags.local_position_invalid_relaxed = !c.local_position;
		flags.local_altitude_invalid = !c.local_altitude;
		// One bit per nav state; blocking POSCTL, ALTCTL and STAB lets the chain run through to
		// RTL.
		flags.mode_req_other = c.blocked_modes;
		cycle();
		EXPECT_EQ(navState(), c.expected) << "no Hold delay before a mode fallback";
	}
}

TEST_F(FailsafeTest, WithoutPositionTheFallbackChainEndsInDescendWithoutHoldDelay)
{
	// Set before arming in STAB, a mode that runs without position, so that the signal loss is
	// what starts the failsafe.
	flags.local_position_invalid = flags.local_position_invalid_relaxed = true;
	flags.global_position_invalid = flags.global_position_invalid_relaxed = true;
	arm(vs::NAVIGATION_STATE_STAB);
	flags.manual_control_signal_lost = true;
	cycle();
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_DESCEND);
	EXPECT_EQ(texts(), std::vector<std::string> {"Failsafe activated\t"});
	EXPECT_EQ(withId(events(), events::ID("commander_failsafe_enter_autopilot_disengaged")).size(), 1u);
	run(6 * kSecond);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_DESCEND);
}

// The flight time limit clears by itself, so no mode switch is involved: the intention stays Orbit
// during RTL and becomes Hold in the cycle in which the action ends.
TEST_F(FailsafeTest, OrbitLeftByAFailsafeRecoversIntoHold)
{
	configure({{"COM_FAIL_ACT_T", 0}});
	arm(vs::NAVIGATION_STATE_ORBIT);
	flags.flight_time_limit_exceeded = true;
	cycle();
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_RTL);
	EXPECT_EQ(state.user_intended_mode, vs::NAVIGATION_STATE_ORBIT);

	flags.flight_time_limit_exceeded = false;
	cycle();
	EXPECT_EQ(fs->selectedAction(), Action::None);
	EXPECT_EQ(state.user_intended_mode, vs::NAVIGATION_STATE_AUTO_LOITER);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_AUTO_LOITER);
}

TEST_F(FailsafeTest, DeferralIsRefusedDuringAnActionAndTimesOut)
{
	configure({{"COM_FAIL_ACT_T", 0}});
	arm(vs::NAVIGATION_STATE_POSCTL);

	// Refused while an action above a warning runs.
	flags.flight_time_limit_exceeded = true;
	cycle();
	ASSERT_EQ(fs->selectedAction(), Action::RTL);
	EXPECT_FALSE(fs->deferFailsafes(true, 0));
	flags.flight_time_limit_exceeded = false;
	cycle();
	ASSERT_EQ(fs->selectedAction(), Action::None);

	struct Case {
		const char *name;
		int timeout_s;
		hrt_abstime held_back_for; // then the action comes
	};
	// 0 asks for the default of 30 s, a positive value is in seconds, and -1 sets no limit;
	// held_back_for 0 marks that last case, which is watched for 100 s instead.
	const Case cases[] = {
		{"default timeout", 0, 30 * kSecond},
		{"5 s", 5, 5 * kSecond},
		{"no timeout", -1, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(fs->deferFailsafes(true, c.timeout_s));
		EXPECT_TRUE(fs->getDeferFailsafes());
		flags.manual_control_signal_lost = true;
		cycle();
		EXPECT_EQ(fs->selectedAction(), Action::None);
		EXPECT_TRUE(fs->failsafeDeferred());

		const hrt_abstime watch = c.held_back_for != 0 ? c.held_back_for : 100 * kSecond;
		run(watch - 2 * kCycle);
		EXPECT_EQ(fs->selectedAction(), Action::None) << "still held back";

		if (c.held_back_for != 0) {
			// The raising cycle and the run before this one end just short of the limit; three
			// more cycles go past it.
			run(3 * kCycle);
			EXPECT_FALSE(fs->getDeferFailsafes());
			EXPECT_EQ(fs->selectedAction(), Action::RTL) << "the deferred action";

		} else {
			EXPECT_TRUE(fs->getDeferFailsafes());
			// Without a time limit, switching the deferral off releases the held action in the
			// next cycle.
			ASSERT_TRUE(fs->deferFailsafes(false, 0));
			cycle();
			EXPECT_EQ(fs->selectedAction(), Action::RTL);
		}

		flags.manual_control_signal_lost = false;
		// The RTL of this loss needs a mode change to end, and the next case could not switch the
		// deferral on while it ran.
		switchMode(vs::NAVIGATION_STATE_POSCTL);
		run(kSecond);
		ASSERT_EQ(fs->selectedAction(), Action::None);
	}
}

// The framework with a table of the test's own making: each entry raises an action under its
// caller id while active.
class TableFailsafe : public FailsafeBase
{
public:
	struct Entry {
		int caller_id;
		Action action;
		bool active;
	};

	TableFailsafe() : FailsafeBase(nullptr) {}

	std::vector<Entry> table;

protected:
	// Passing false as the last state makes an active entry look newly raised in each cycle, so
	// the table has no history to keep.
	void checkStateAndMode(hrt_abstime, const State &, const failsafe_flags_s &) override
	{
		for (Entry &e : table) {
			checkFailsafe(e.caller_id, false, e.active, ActionOptions(e.action));
		}
	}

	Action checkModeFallback(const failsafe_flags_s &, uint8_t) const override { return Action::None; }
};

// Ids 0..7 fill the eight slots with warnings, and 50 asks for a ninth. Another warning is no more
// severe than what is there and is dropped; a landing pushes a warning out. Both cases log the
// error.
TEST(FailsafeFramework, NineActionsAtOnceReuseTheLeastSevereSlotOnlyForAMoreSevereAction)
{
	param_reset_all();
	vyr_test::set_params({{"COM_FAIL_ACT_T", 0}});
	TableFailsafe fs;
	failsafe_flags_s flags{};
	FailsafeBase::State state{};
	state.armed = true;
	state.user_intended_mode = vs::NAVIGATION_STATE_POSCTL;

	for (int i = 0; i < 8; i++) {
		fs.table.push_back({i, Action::Warn, true});
	}

	hrt_abstime now = kSecond;
	// The eight warnings must hold their slots before the ninth caller comes in.
	fs.update(now, state, false, false, flags);

	struct Case {
		const char *name;
		Action ninth;
		Action expected;
	};
	const Case cases[] = {
		{"a warning more is dropped", Action::Warn, Action::Warn},
		{"a landing takes a slot", Action::Land, Action::Land},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fs.table.push_back({50, c.ninth, true});
		vyr_test::StdoutCapture out;
		now += kCycle;
		fs.update(now, state, false, false, flags);
		EXPECT_NE(out.text().find("ERROR [failsafe] No free failsafe action idx\n"), std::string::npos) << out.text();
		EXPECT_EQ(fs.selectedAction(), c.expected);
		fs.table.pop_back();
	}
}

// Caller 7 raises Warn and then Hold in each of three cycles. The report appears once over the
// three, and the later call's action counts.
TEST(FailsafeFramework, ACallerRaisingTwiceInOneCycleIsReportedOncePerRun)
{
	param_reset_all();
	TableFailsafe fs;
	failsafe_flags_s flags{};
	FailsafeBase::State state{};
	state.armed = true;
	fs.table = {{7, Action::Warn, true}, {7, Action::Hold, true}};

	vyr_test::StdoutCapture out;

	for (int i = 1; i <= 3; i++) {
		fs.update(i * kCycle, state, false, false, flags);
	}

	const std::string text = out.text();
	const std::string line = "ERROR [failsafe] BUG: duplicate check for caller_id 7\n";
	const size_t first = text.find(line);
	ASSERT_NE(first, std::string::npos) << text;
	EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "once per run";
	EXPECT_EQ(fs.selectedAction(), Action::Hold) << "the second call sets the action";
}

// Moving one of these flags in the struct changes its caller id, which the fixed offsets would
// show. A size below 97 keeps the flag offsets under the ids that the table takes for its other
// conditions.
TEST(FailsafeFramework, CallerIdsOfTheFlagsAreTheirOffsets)
{
	// The ids below 97 are byte offsets in failsafe_flags_s; the table's own ids follow.
	EXPECT_EQ(offsetof(failsafe_flags_s, manual_control_signal_lost), 75u);
	EXPECT_EQ(offsetof(failsafe_flags_s, gcs_connection_lost), 76u);
	EXPECT_EQ(offsetof(failsafe_flags_s, fd_motor_failure), 90u);
	EXPECT_LT(sizeof(failsafe_flags_s), 97u);
}

} // namespace
