// The report the checks write into: how failures mark components and modes, the event buffer and
// its limits, and when reports go out.
#include "Common.hpp"
#include "checks_test_support.h"

#include <support/platform_environment.h>
#include <support/topic_watch.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <functional>

// Feeds Report with small scripted checks and compares what comes out: the error, warning, can-arm
// and can-run masks, the events, the rendered texts and the log. Where the time between
// evaluations does not matter, a ScriptedCheck is handed to a Harness, which runs it and exposes
// the results. The ReportTiming fixture instead keeps one Report alive and makes the calls itself,
// in the order reset, prepare, check, finalize, report, while the test moves the clock.
VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using checks_test::Harness;
using checks_test::indexOf;
using events::LogLevel;

// A check whose verdicts the test writes.
class ScriptedCheck : public HealthAndArmingCheckBase
{
public:
	// The default does nothing, so a check without a script reports no failure. An empty
	// std::function would throw when called.
	std::function<void(const Context &, Report &)> script = [](const Context &, Report &) {};
	void checkAndReport(const Context &context, Report &reporter) override { script(context, reporter); }
};

constexpr NavModes kPosctl = NavModes::PositionControl;
constexpr NavModes kMission = NavModes::Mission;

// Each row runs twice on one harness, first as a health failure for POSCTL, then as an arming
// failure for all modes. Error and the levels above it mark the error set, Warning marks the
// warning set and the lower levels mark neither, yet the modes are blocked at every level,
// Disabled included.
TEST(Report, TheLevelOfAFailureChoosesTheMarkedSetAndTheModesAreBlockedWhatever)
{
	struct Row {
		LogLevel level;
		bool error;
		bool warning;
	};
	const Row rows[] = {
		{LogLevel::Emergency, true, false}, {LogLevel::Alert, true, false}, {LogLevel::Critical, true, false},
		{LogLevel::Error, true, false}, {LogLevel::Warning, false, true}, {LogLevel::Notice, false, false},
		{LogLevel::Info, false, false}, {LogLevel::Disabled, false, false},
	};
	// Components are bits of a mask, so comparing a whole set with this value also shows that no
	// other component was marked.
	const uint32_t gps = uint32_t(health_component_t::gps);

	for (const Row &r : rows) {
		SCOPED_TRACE(int(r.level));
		Harness h;
		ScriptedCheck health;
		health.script = [&](const Context &, Report &rep) { rep.healthFailure(kPosctl, health_component_t::gps, r.level); };
		h.run(health);
		EXPECT_EQ(h.results().health.error, r.error ? gps : 0u);
		EXPECT_EQ(h.results().health.warning, r.warning ? gps : 0u);
		EXPECT_EQ(h.results().arming_checks.error | h.results().arming_checks.warning, 0u);
		EXPECT_EQ(h.results().arming_checks.can_arm, ~kPosctl);
		EXPECT_FALSE(h.report.canArm(vehicle_status_s::NAVIGATION_STATE_POSCTL));
		EXPECT_TRUE(h.report.canArm(vehicle_status_s::NAVIGATION_STATE_MANUAL));

		ScriptedCheck arming;
		arming.script = [&](const Context &, Report &rep) { rep.armingCheckFailure(NavModes::All, health_component_t::gps, r.level); };
		// The second run starts from cleared results: the gps bit and the POSCTL verdict of the
		// health failure must not linger in the sets checked below.
		h.run(arming);
		EXPECT_EQ(h.results().arming_checks.error, r.error ? gps : 0u);
		EXPECT_EQ(h.results().arming_checks.warning, r.warning ? gps : 0u);
		EXPECT_EQ(h.results().health.error | h.results().health.warning, 0u);
		EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
		// Running is a separate verdict.
		EXPECT_TRUE(h.report.canRun(vehicle_status_s::NAVIGATION_STATE_POSCTL));
	}
}

TEST(Report, EventsCarryTheirModesComponentAndArguments)
{
	Harness h;
	ScriptedCheck check;
	check.script = [](const Context &, Report &rep) {
		// No required modes: the component is marked, the event names every mode, arming stays possible.
		rep.armingCheckFailure<uint8_t, float>(NavModes::None, health_component_t::battery, events::ID("test_none"),
						       LogLevel::Error, "", 7, 1.5f);
		// The first level of the pair decides the marked set, so accel ends up among the health
		// warnings; the second is carried beside it in the event.
		rep.healthFailure<int16_t>(kPosctl | kMission, health_component_t::accel, events::ID("test_some"),
					   {LogLevel::Warning, LogLevel::Info}, "", -3);
		// The message names more modes than the failure blocks.
		rep.armingCheckFailure(NavModesMessageFail{kMission, kPosctl}, health_component_t::gps, events::ID("test_split"),
				       LogLevel::Warning, "");
		rep.armingCheckFailure(NavModesMessageFail{NavModes::None, NavModes::None}, health_component_t::gps,
				       events::ID("test_split_none"), LogLevel::Warning, "");
	};
	h.run(check);

	ASSERT_EQ(h.events().size(), 4u);
	const checks_test::Event &none = h.events()[0];
	EXPECT_EQ(none.id, events::ID("test_none"));
	EXPECT_EQ(none.modes, uint32_t(NavModes::All));
	EXPECT_EQ(none.component, indexOf(health_component_t::battery));
	// A single level given to the failure fills both places of the pair.
	EXPECT_EQ(none.log_levels, events::log_levels(LogLevel::Error, LogLevel::Error));
	EXPECT_EQ(none.arg<uint8_t>(0), 7);
	EXPECT_EQ(none.arg<float>(1), 1.5f);

	const checks_test::Event &some = h.events()[1];
	EXPECT_EQ(some.modes, uint32_t(kPosctl | kMission));
	// The literal pins the position of accel itself, so renumbering the components fails here,
	// which a comparison through indexOf() would not notice.
	EXPECT_EQ(some.component, 28);
	EXPECT_EQ(some.log_levels, events::log_levels(LogLevel::Warning, LogLevel::Info));
	EXPECT_EQ(some.arg<int16_t>(0), -3);

	// The event names the union of both masks: Mission from the message part and POSCTL from the
	// failing part. With both parts empty it names all modes, as test_none does.
	EXPECT_EQ(h.events()[2].modes, uint32_t(kMission | kPosctl));
	EXPECT_EQ(h.events()[3].modes, uint32_t(NavModes::All));

	const Report::Results &r = h.results();
	// The accel failure alone takes both bits away. The battery failure, given no modes, takes
	// none, so every other mode can still arm.
	EXPECT_EQ(r.arming_checks.can_arm, ~(kPosctl | kMission));
	EXPECT_EQ(r.arming_checks.error, uint32_t(health_component_t::battery));
	EXPECT_EQ(r.arming_checks.warning, uint32_t(health_component_t::gps));
	EXPECT_EQ(r.health.warning, uint32_t(health_component_t::accel));
	EXPECT_EQ(r.num_events, 4);
}

// An event is told for a mode only if it, or blocking done right after it in the same check, took
// that mode away. Arming and running are asked for separately, and the texts come in the order the
// failures were written.
TEST(Report, TheOperatorHearsWhatKeepsAModeFromArmingOrRunningWithItsArgumentsFilledIn)
{
	Harness h;
	ScriptedCheck first;
	first.script = [](const Context &, Report &rep) {
		rep.armingCheckFailure<uint8_t, float>(kPosctl, health_component_t::battery, events::ID("test_cell"),
						       LogLevel::Error, "Cell {1} at {2:.1} V", 3, 3.46f);
		// Blocks nothing by itself; what the check blocks right after it counts as its own.
		rep.armingCheckFailure<int16_t>(NavModes::None, health_component_t::gps, events::ID("test_offset"),
						LogLevel::Warning, "Offset {1} m, {2} and {3:.2m}", -12);
		rep.clearArmingBits(kMission);
		rep.clearCanRunBits(kMission);
		// 4000000000 does not fit a signed 32-bit integer, nor 65535 a signed 16-bit one, so the
		// text also shows that the argument types are kept. {x} and the unclosed brace are not
		// placeholders and stay as written.
		rep.healthFailure<uint32_t, uint16_t>(NavModes::All, health_component_t::gps, events::ID("test_big"),
						      LogLevel::Error, "{1}/{2}: {x} {", 4000000000u, 65535);
	};
	ScriptedCheck second;
	// Another check's blocking, without an event of its own, is none of the first one's.
	second.script = [](const Context &, Report &rep) { rep.clearArmingBits(kPosctl | NavModes::Manual); };
	h.run(first, second);

	const auto told = [&](uint8_t nav_state, bool running) {
		std::vector<std::string> texts;
		const int n = h.report.failedChecks(nav_state, running, [&](const char *text) { texts.push_back(text); });
		EXPECT_EQ(n, static_cast<int>(texts.size()));
		return texts;
	};
	using V = std::vector<std::string>;
	using vs = vehicle_status_s;
	const std::string big = "4000000000/65535: {x} {";
	// 3.46 is rounded to the one decimal the placeholder asks for.
	EXPECT_EQ(told(vs::NAVIGATION_STATE_POSCTL, false), (V{"Cell 3 at 3.5 V", big}));
	// Only one argument was given, so {2} and {3:.2m} have nothing to show and become question
	// marks.
	EXPECT_EQ(told(vs::NAVIGATION_STATE_AUTO_MISSION, false), (V{"Offset -12 m, ? and ?", big}));
	EXPECT_EQ(told(vs::NAVIGATION_STATE_MANUAL, false), (V{big}));
	// A health failure takes away arming but not running, so the gps failure for all modes is
	// absent here.
	EXPECT_EQ(told(vs::NAVIGATION_STATE_AUTO_MISSION, true), (V{"Offset -12 m, ? and ?"}));
	EXPECT_EQ(told(vs::NAVIGATION_STATE_POSCTL, true), V{});

	// A new evaluation starts a new list.
	ScriptedCheck none;
	h.run(none);
	EXPECT_EQ(told(vs::NAVIGATION_STATE_POSCTL, false), V{});
}

// The 16th event would need 176 of the 168 bytes and is dropped, but it is the one that blocks
// MANUAL, so the refused arming shows that a verdict counts even when its event is lost. With 15
// events all fit, yet only 14 go out; both runs therefore store 15 and send 14.
TEST(Report, AFullBufferDropsEventsButNeverTheirVerdictsAndAtMost14AreSent)
{
	vyr_log_initialize();
	vyr_test::LogLines log;

	// 168 bytes hold 15 events of 5 argument bytes and 6 header bytes (11 each: 165 bytes).
	for (const int count : {15, 16}) {
		SCOPED_TRACE(count);
		Harness h;
		log.clear();
		ScriptedCheck check;
		check.script = [count](const Context &, Report &rep) {
			for (int i = 0; i < count; i++) {
				// The last one alone blocks MANUAL.
				rep.armingCheckFailure(i == count - 1 ? NavModes::Manual : NavModes::None, health_component_t::system,
						       events::ID("test_many"), LogLevel::Error, "");
			}
		};
		h.run(check);

		EXPECT_EQ(h.report.bufferOverflowed(), count == 16);
		EXPECT_EQ(h.results().num_events, 15);
		EXPECT_EQ(h.events().size(), 14u);
		EXPECT_FALSE(h.report.canArm(vehicle_status_s::NAVIGATION_STATE_MANUAL));
		// The first number is the overflow, 0 or 1; the second counts the stored events, not the
		// attempted ones, so it is 15 in both runs.
		const std::string warning = count == 16 ? "Too many arming check events (1, 15 > 14). Not reporting all"
					    : "Too many arming check events (0, 15 > 14). Not reporting all";
		EXPECT_TRUE(log.contains(warning.c_str())) << log.text();
	}
}

// The same report object over time: evaluations as the commander makes them, without texts.
class ReportTiming : public ::testing::Test
{
protected:
	void SetUp() override { _events.take(); }

	// One evaluation in the order the report needs; the result tells whether a report went out.
	// reset() drops the previous verdicts, but what was last reported and when must survive it, as
	// the timing tests depend on both.
	bool evaluate(bool force = false)
	{
		Context context{status};
		report.reset();
		report.prepare(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
		check.checkAndReport(context, report);
		report.finalize();
		return report.report(force);
	}

	// Counts the summaries since the previous call, because take() empties the recorder.
	int summariesSent()
	{
		int n = 0;

		for (const event_s &e : _events.take()) {
			n += e.id == events::ID("commander_arming_check_summary");
		}

		return n;
	}

	void advance(uint64_t us) { vyr_test_clock_advance(us); }

	vehicle_status_s status{};
	failsafe_flags_s flags{};
	// Built from flags, which must stay declared above it: members are initialised in declaration
	// order.
	Report report{flags};
	ScriptedCheck check;
	vyr_test::TopicRecorder<event_s> _events{ORB_ID(event)};
};

// The interval runs from the last report sent, not from the last evaluation. Unchanged results
// stay silent even after 2.5 s.
TEST_F(ReportTiming, UnchangedResultsAreReportedOnceAndChangesAtMostEveryTwoSeconds)
{
	advance(2'000'000); // no report in the first 2 s after boot
	EXPECT_TRUE(evaluate()) << "the first results always differ from the initial ones";
	EXPECT_EQ(summariesSent(), 1);
	advance(2'500'000);
	EXPECT_FALSE(evaluate());

	// A change 0.5 s after a report waits for the interval.
	advance(2'000'000);
	check.script = [](const Context &, Report &rep) { rep.armingCheckFailure(NavModes::All, health_component_t::gps, LogLevel::Error); };
	EXPECT_TRUE(evaluate());
	advance(500'000);
	// The failure disappears again, which is itself a change from what was last reported.
	check.script = [](const Context &, Report &) {};
	EXPECT_FALSE(evaluate());
	advance(1'000'000);
	EXPECT_FALSE(evaluate()) << "1.5 s after the report";
	// 500,000 + 1,000,000 + 499,999 us is one microsecond short of the 2 s; the next step reaches
	// it exactly.
	advance(499'999);
	EXPECT_FALSE(evaluate());
	advance(1);
	EXPECT_TRUE(evaluate()) << "the held-back change goes out 2 s after the report, though the last evaluation saw none";
	EXPECT_EQ(summariesSent(), 2);
}

TEST_F(ReportTiming, AHeldBackChangeGoesOutAtOnceWhenAskedAndAForcedReportAlways)
{
	advance(5'000'000);
	EXPECT_TRUE(evaluate());
	advance(100'000);
	check.script = [](const Context &, Report &rep) { rep.healthFailure(NavModes::All, health_component_t::gps, LogLevel::Error); };
	EXPECT_FALSE(evaluate());
	// No new evaluation is made here: the results of the last one are sent, and sending them
	// clears the held-back mark.
	EXPECT_TRUE(report.reportIfUnreportedDifferences());
	EXPECT_FALSE(report.reportIfUnreportedDifferences()) << "nothing held back any more";
	EXPECT_EQ(summariesSent(), 2);

	advance(100'000);
	EXPECT_FALSE(evaluate());
	EXPECT_TRUE(evaluate(true)) << "forced, without a change, within the interval";
	EXPECT_EQ(summariesSent(), 1);
}

// The masks start as all ones. Clearing Manual, bit 0, gives 0xfffffffe, and leaving out bit 31
// gives 0x7ffffffe; clearing Mission, bit 3, gives 0x7ffffff7 in the same way.
TEST(Report, TheHealthReportNeverCopiesBit31)
{
	Harness h;
	ScriptedCheck check;
	check.script = [](const Context &, Report &rep) {
		rep.setIsPresent(health_component_t::gps);
		// The two true arguments come out as present and warning, while setIsPresent() above marks
		// presence alone.
		rep.setHealth(health_component_t::battery, true, true, false);
		rep.clearArmingBits(NavModes::Manual);
		rep.clearCanRunBits(NavModes::Mission);
	};
	h.run(check);
	health_report_s hr{};
	h.report.getHealthReport(hr);
	EXPECT_EQ(hr.can_arm_mode_flags, 0x7ffffffeull);
	EXPECT_EQ(hr.can_run_mode_flags, 0x7ffffff7ull);
	EXPECT_EQ(hr.health_is_present_flags, uint64_t(health_component_t::gps) | uint64_t(health_component_t::battery));
	EXPECT_EQ(hr.health_warning_flags, uint64_t(health_component_t::battery));
	EXPECT_TRUE(h.report.canArm(vehicle_status_s::NAVIGATION_STATE_MAX)) << "only the health report leaves bit 31 out";
	// A state beyond the 32 bits has no mode group and is refused. Shifting a 32-bit value that
	// far would be undefined, so the range has to be checked before the shift.
	EXPECT_FALSE(h.report.canArm(200));
	EXPECT_EQ(getModeGroup(31), NavModes(0x80000000u));
	EXPECT_EQ(getModeGroup(32), NavModes::None);
}

TEST(Report, NothingCanArmOrRunBeforeTheFirstEvaluation)
{
	failsafe_flags_s flags{};
	Report report{flags};
	EXPECT_FALSE(report.canArm(vehicle_status_s::NAVIGATION_STATE_MANUAL));
	EXPECT_FALSE(report.canRun(vehicle_status_s::NAVIGATION_STATE_MANUAL));
	// The mask alone would allow everything, so canArm() must also depend on an evaluation having
	// been completed.
	EXPECT_EQ(report.results().arming_checks.can_arm, NavModes::All);
}

} // namespace
