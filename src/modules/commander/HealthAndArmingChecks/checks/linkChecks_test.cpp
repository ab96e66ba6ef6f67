// Link, control-input, navigation and mode checks on records the test publishes.
#include "linkChecks.hpp"

#include "../checks_test_support.h"

#include <support/platform_environment.h>
#include <support/test_params.h>
#include <vEDO/Publication.hpp>
#include <vyr/clock.h>

#include <gtest/gtest.h>

VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using checks_test::Harness;
using vs = vehicle_status_s;

// Mode bits 0, 1, 2, 6, 8, 10 and 15, which are expected to leave both can_arm and can_run when
// the manual control signal is lost.
constexpr uint32_t kManualModes = 0x8547;

// Channel 5 breaks one rule (trim 900 below minimum 1000) and channel 7 three (minimum below 0,
// maximum above 2500, trim 2700 above its own maximum 2600), so a run that looks at the
// calibration must give exactly four reports, in channel order.
TEST(RcCalibrationChecks, ATrimBelowItsMinimumFailsUnlessTheRcIsNotUsed)
{
	vyr_test::set_params({{"RC5_MIN", 1000}, {"RC5_TRIM", 900}, {"RC5_MAX", 2000}, {"RC7_MIN", -5}, {"RC7_MAX", 2600},
		{"RC7_TRIM", 2700}});
	Harness h;

	for (const int rc_in_mode : {0, 1, 3, 4}) {
		SCOPED_TRACE(rc_in_mode);
		vyr_test::set_params({{"COM_RC_IN_MODE", float(rc_in_mode)}});
		// A new check is built in each pass, after COM_RC_IN_MODE is set, because a check keeps
		// the parameter values it read when it was built or last refreshed.
		RcCalibrationChecks check;
		h.run(check);

		// In modes 1 and 4 the same bad calibration must stay silent; modes 0 and 3 go on to the
		// full list below.
		if (rc_in_mode == 1 || rc_in_mode == 4) {
			EXPECT_TRUE(h.events().empty());
			continue;
		}

		EXPECT_EQ(h.allTexts(), "[Preflight Fail: RC ERROR: RC5_TRIM < MIN (900/1000)]"
			  "[Preflight Fail: RC ERROR: RC7_MIN < 0][Preflight Fail: RC ERROR: RC7_MAX > 2500]"
			  "[Preflight Fail: RC ERROR: RC7_TRIM > MAX (2700/2600)]");
		const std::vector<checks_test::Event> trim = h.eventsWithId(events::ID("check_rc_trim_too_small"));
		ASSERT_EQ(trim.size(), 1u);
		// The argument positions are byte offsets into the packed event: the channel takes byte 0,
		// the trim bytes 1 and 2, and the minimum starts at byte 3.
		EXPECT_EQ(trim[0].arg<uint8_t>(0), 5);
		EXPECT_EQ(trim[0].arg<int16_t>(1), 900);
		EXPECT_EQ(trim[0].arg<int16_t>(3), 1000);
		EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
	}

	// Values are read on a refresh; not while armed.
	vyr_test::set_params({{"COM_RC_IN_MODE", 0}});
	RcCalibrationChecks check;
	// The calibration is repaired behind the back of the existing check, so the next run still
	// gives the four old reports until updateParams() is called.
	vyr_test::set_params({{"RC5_TRIM", 1500}, {"RC7_MIN", 1000}, {"RC7_MAX", 2000}, {"RC7_TRIM", 1500}});
	h.run(check);
	EXPECT_EQ(h.events().size(), 4u);
	check.updateParams();
	h.run(check);
	EXPECT_TRUE(h.events().empty()) << h.allTexts();
	// The bad trim is loaded again before arming, so the empty result that follows is due to the
	// armed state and not to good values.
	vyr_test::set_params({{"RC5_TRIM", 900}});
	check.updateParams();
	h.status.arming_state = vs::ARMING_STATE_ARMED;
	h.run(check);
	EXPECT_TRUE(h.events().empty());
	// Parameters live outside the harness and the check, so the changed ones are put back by hand
	// for whatever test runs next in this process.
	vyr_test::set_params({{"RC5_TRIM", 1500}, {"COM_RC_IN_MODE", 3}});
}

// Follows one check object through never seen, present, lost and regained, since announcing a loss
// or a return depends on what earlier runs saw. The order of the steps matters.
TEST(RcAndDataLinkChecks, ManualControlLossAndTheGroundStationLink)
{
	vyr_test::set_params({{"COM_RC_LOSS_T", 0.5f}, {"NAV_DLL_ACT", 0}});
	Harness h;
	RcAndDataLinkChecks check;
	h.run(check);
	EXPECT_TRUE(h.flags.manual_control_signal_lost);
	EXPECT_TRUE(h.directEvents().empty()) << "no loss is announced before any input was seen";

	vEDO::Publication<manual_control_setpoint_s> pub{ORB_ID(manual_control_setpoint)};
	manual_control_setpoint_s sp{};
	sp.timestamp = hrt_absolute_time();
	sp.valid = true;
	pub.publish(sp);
	h.run(check);
	EXPECT_FALSE(h.flags.manual_control_signal_lost);
	EXPECT_EQ(h.results().health.is_present & uint32_t(health_component_t::remote_control),
		  uint32_t(health_component_t::remote_control));
	EXPECT_TRUE(h.directEvents().empty());

	// The limit of 0.5 s is 500'000 us, so the sample published above is now one microsecond too
	// old, although its valid field is still true.
	vyr_test_clock_advance(500'001);
	h.run(check);
	EXPECT_TRUE(h.flags.manual_control_signal_lost);
	ASSERT_EQ(h.directEvents().size(), 1u);
	EXPECT_EQ(h.directEvents()[0].id, events::ID("commander_rc_lost"));

	// Only the timestamp is renewed; a fresh stamp on the same valid sample is enough to end the
	// loss.
	sp.timestamp = hrt_absolute_time();
	pub.publish(sp);
	h.run(check);
	// The list holds the events of the last run only: the loss announced one run earlier is gone,
	// and the return stands alone.
	ASSERT_EQ(h.directEvents().size(), 1u);
	EXPECT_EQ(h.directEvents()[0].id, events::ID("commander_rc_regained"));

	// A lost ground station: with no data-link action only an Info event.
	h.status.gcs_connection_lost = true;
	h.run(check);
	const std::vector<checks_test::Event> dl = h.eventsWithId(events::ID("check_rc_dl_no_dllink"));
	ASSERT_EQ(dl.size(), 1u);
	EXPECT_EQ(dl[0].log_levels, events::log_levels(events::LogLevel::Info, events::LogLevel::Info));
	// An Info event must leave no trace in the arming result: all modes can still arm, no error or
	// warning bit is set and no text is sent.
	EXPECT_TRUE(h.canArmAll());
	EXPECT_EQ(h.results().arming_checks.error | h.results().arming_checks.warning, 0u);
	EXPECT_TRUE(h.texts().empty());
	EXPECT_TRUE(h.flags.gcs_connection_lost);

	// With the action at 2 the same lost link now bars arming in every mode. The check has to be
	// refreshed to see the new value.
	vyr_test::set_params({{"NAV_DLL_ACT", 2}});
	check.updateParams();
	h.run(check);
	EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
	EXPECT_TRUE(h.hasText("Preflight Fail: No connection to the GCS"));
	vyr_test::set_params({{"NAV_DLL_ACT", 0}});
}

TEST(ModeChecks, MissingInputsBlockOnlyTheModesThatNeedThem)
{
	vyr_test::set_params({{"COM_ARM_MIS_REQ", 0}, {"COM_RC_IN_MODE", 3}});
	Harness h;
	// The vehicle type matters here: a plain fixed-wing vehicle would lose further modes and spoil
	// the exact masks below.
	h.status.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
	h.status.nav_state = vs::NAVIGATION_STATE_MANUAL;
	ModeChecks check;

	// Every input good but manual control.
	const auto allGoodBut = [&](bool manual_lost) {
		// The harness keeps its flags from run to run, so each case starts by clearing them;
		// otherwise the flag of an earlier case would block modes in a later one.
		// wind_limit_exceeded is not cleared here, which is why the case that sets it comes last.
		failsafe_flags_s &f = h.flags;
		f.angular_velocity_invalid = f.attitude_invalid = f.local_altitude_invalid = false;
		f.local_position_invalid = f.local_position_invalid_relaxed = f.global_position_invalid = false;
		f.global_position_invalid_relaxed = f.offboard_control_signal_lost = f.home_position_invalid = false;
		f.auto_mission_missing = false;
		f.manual_control_signal_lost = manual_lost;
	};

	allGoodBut(true);
	h.run(check);
	const std::vector<checks_test::Event> manual = h.eventsWithId(events::ID("check_modes_manual_control"));
	ASSERT_EQ(manual.size(), 1u);
	EXPECT_EQ(manual[0].modes, 0xffffffffu) << "a warning reported for all modes";
	// log_levels packs two levels into one value; the mask keeps the lower four bits. The event is
	// only a warning, yet the manual modes are still taken out of both results.
	EXPECT_EQ(manual[0].log_levels & 0xf, uint8_t(events::LogLevel::Warning));
	EXPECT_EQ(uint32_t(h.results().arming_checks.can_arm), ~kManualModes);
	EXPECT_EQ(uint32_t(h.results().arming_checks.can_run), ~kManualModes);

	// With the mission requirement every mode needs a mission to arm, but only the mission can't run.
	vyr_test::set_params({{"COM_ARM_MIS_REQ", 1}});
	check.updateParams();
	allGoodBut(false);
	h.flags.auto_mission_missing = true;
	h.run(check);
	EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
	EXPECT_EQ(h.results().arming_checks.can_run, ~NavModes::Mission);
	EXPECT_EQ(h.eventsWithId(events::ID("check_modes_mission")).size(), 1u);
	vyr_test::set_params({{"COM_ARM_MIS_REQ", 0}});
	check.updateParams();

	// A mode that cannot take off, selected while disarmed.
	allGoodBut(false);
	h.status.nav_state = vs::NAVIGATION_STATE_AUTO_LAND;
	h.run(check);
	// The mask holds bits 5, 12, 13 and 18 to 21. The bar depends on the selected state: with
	// MANUAL selected, the first case above left these same bits able to arm. Running them is not
	// restricted.
	EXPECT_EQ(uint32_t(h.results().arming_checks.can_arm), ~0x3C3020u);
	EXPECT_EQ(h.results().arming_checks.can_run, NavModes::All);
	// Back to a state that allows arming, or the bits of the previous case would be missing from
	// can_arm in every row below.
	h.status.nav_state = vs::NAVIGATION_STATE_MANUAL;

	// One row sets a single flag through its member pointer and names the mode bits it must block
	// and the one event it must raise.
	struct Row {
		const char *name;
		bool failsafe_flags_s::*flag;
		uint32_t blocked;
		uint32_t event;
	};
	// The estimate masks are nested: global position 0x38 lies within local position 0x7A0038,
	// that within altitude 0x7E017E, and that within attitude 0x7ED17E. Home blocks bit 5 alone
	// and offboard bit 14 alone.
	const Row rows[] = {
		{"attitude", &failsafe_flags_s::attitude_invalid, 0x7ED17E, events::ID("check_modes_attitude")},
		{"local position", &failsafe_flags_s::local_position_invalid, 0x7A0038, events::ID("check_modes_local_pos")},
		{"global position", &failsafe_flags_s::global_position_invalid, 0x38, events::ID("check_modes_global_pos")},
		{"altitude", &failsafe_flags_s::local_altitude_invalid, 0x7E017E, events::ID("check_modes_local_alt")},
		{"offboard", &failsafe_flags_s::offboard_control_signal_lost, 0x4000, events::ID("check_modes_offboard_signal")},
		{"home", &failsafe_flags_s::home_position_invalid, 0x20, events::ID("check_modes_home_position")},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		allGoodBut(false);
		h.flags.*r.flag = true;
		h.run(check);
		// Exactly one event per flag: a missing input must not drag in the reports of the others.
		ASSERT_EQ(h.events().size(), 1u);
		EXPECT_EQ(h.events()[0].id, r.event);
		EXPECT_EQ(h.events()[0].modes, r.blocked);
		EXPECT_EQ(uint32_t(h.results().arming_checks.can_arm), ~r.blocked);
		EXPECT_EQ(uint32_t(h.results().arming_checks.can_run), ~r.blocked);
	}

	// Flight time or wind only stop the modes that must comply.
	allGoodBut(false);
	h.flags.wind_limit_exceeded = true;
	h.run(check);
	EXPECT_TRUE(h.events().empty());
	// Bits 3, 4, 19 and 21 can no longer run but can still arm, and no event explains it, unlike
	// the missing inputs above.
	EXPECT_EQ(uint32_t(h.results().arming_checks.can_run), ~0x280018u);
	EXPECT_TRUE(h.canArmAll());
}

// A plane has no position and altitude controller here: every mode that holds an altitude or a
// position can neither arm nor run (and says why), the modes flown from the sticks and descend (its
// glide) can. A VTOL in forward flight keeps them: it hovers for them.
TEST(ModeChecks, APlaneCannotFlyTheModesThatHoldAltitudeOrPosition)
{
	vyr_test::set_params({{"COM_ARM_MIS_REQ", 0}, {"COM_RC_IN_MODE", 3}});
	// Thirteen bits, the same mask that an invalid altitude blocks in the test above, but here the
	// altitude estimate is good and the vehicle type alone is the cause.
	constexpr uint32_t kHoldingAltitudeOrPosition = 0x7E017E; // altitude, position, position slow,
	// altitude cruise, mission, hold, return, takeoff, land, follow, precision land, orbit, VTOL takeoff

	struct Case {
		const char *name;
		uint8_t vehicle_type;
		bool vtol, in_transition;
		uint32_t blocked;
	};

	// The first two rows differ only in is_vtol, so that field alone decides whether forward
	// flight costs the modes.
	const Case cases[] = {
		{"plane", vs::VEHICLE_TYPE_FIXED_WING, false, false, kHoldingAltitudeOrPosition},
		{"VTOL in forward flight", vs::VEHICLE_TYPE_FIXED_WING, true, false, 0},
		{"VTOL in a transition", vs::VEHICLE_TYPE_ROTARY_WING, true, true, 0},
		{"multicopter", vs::VEHICLE_TYPE_ROTARY_WING, false, false, 0},
	};

	ModeChecks check;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets its own harness, so status, flags and results start afresh, while the one
		// check object is shared.
		Harness h;
		h.status.vehicle_type = c.vehicle_type;
		h.status.is_vtol = c.vtol;
		h.status.in_transition_mode = c.in_transition;
		h.status.nav_state = vs::NAVIGATION_STATE_STAB;
		failsafe_flags_s &f = h.flags;
		f.angular_velocity_invalid = f.attitude_invalid = f.local_altitude_invalid = false;
		f.local_position_invalid = f.local_position_invalid_relaxed = f.global_position_invalid = false;
		f.global_position_invalid_relaxed = f.offboard_control_signal_lost = f.home_position_invalid = false;
		f.auto_mission_missing = false;
		h.run(check);

		EXPECT_EQ(uint32_t(h.results().arming_checks.can_run), ~c.blocked);
		EXPECT_EQ(uint32_t(h.results().arming_checks.can_arm), ~c.blocked);
		// The blocked modes also appear as a requirement mask in the failsafe flags, where it must
		// match the arming result bit for bit.
		EXPECT_EQ(h.flags.mode_req_other, c.blocked);
		const std::vector<checks_test::Event> told = h.eventsWithId(events::ID("check_modes_fixed_wing_guidance"));

		if (c.blocked == 0) {
			EXPECT_TRUE(told.empty());

		} else {
			ASSERT_EQ(told.size(), 1u);
			EXPECT_EQ(told[0].modes, c.blocked);
			EXPECT_EQ(told[0].log_levels & 0xf, uint8_t(events::LogLevel::Error));
			const NavModes can_run = h.results().arming_checks.can_run;

			// Ties the bare mask to named states through getModeGroup(), so that a mistaken bit in
			// the constant would show.
			for (uint8_t flyable : {vs::NAVIGATION_STATE_MANUAL, vs::NAVIGATION_STATE_STAB, vs::NAVIGATION_STATE_ACRO,
						vs::NAVIGATION_STATE_DESCEND}) {
				EXPECT_NE(can_run & getModeGroup(flyable), NavModes::None) << int(flyable);
			}

			// Standing in such a mode, the operator is told why the vehicle cannot arm.
			const char *why = "Preflight Fail: fixed-wing flight needs manual, stabilized or acro mode\t";
			EXPECT_FALSE(h.hasText(why)) << "stabilized is fine";
			// The event was reported with stabilized selected too, but the text comes only when
			// the selected state is itself one of the blocked modes.
			h.status.nav_state = vs::NAVIGATION_STATE_AUTO_LOITER;
			h.run(check);
			EXPECT_TRUE(h.hasText(why)) << h.allTexts();
		}
	}
}

TEST(OffboardChecks, AStreamIsUsableOnlyWithTheEstimatesItNeeds)
{
	vyr_test::set_params({{"COM_OF_LOSS_T", 1}});
	Harness h;
	OffboardChecks check;
	h.run(check);
	EXPECT_TRUE(h.flags.offboard_control_signal_lost);

	vEDO::Publication<offboard_control_mode_s> pub{ORB_ID(offboard_control_mode)};
	// Pairs the one kind of setpoint that is streamed with the one estimate that is made invalid,
	// and says whether the stream then counts as lost.
	struct Row {
		const char *name;
		bool offboard_control_mode_s::*field;
		bool failsafe_flags_s::*invalid; // null: all estimates good
		bool lost;
	};
	// An invalid estimate matters only if the streamed setpoint depends on it: position invalid
	// loses a position stream but leaves a body rate stream usable, and acceleration needs the
	// attitude.
	const Row rows[] = {
		{"position, position invalid", &offboard_control_mode_s::position, &failsafe_flags_s::local_position_invalid, true},
		{"position", &offboard_control_mode_s::position, nullptr, false},
		{"velocity, velocity invalid", &offboard_control_mode_s::velocity, &failsafe_flags_s::local_velocity_invalid, true},
		{"acceleration, attitude invalid", &offboard_control_mode_s::acceleration, &failsafe_flags_s::attitude_invalid, true},
		{"body rate, position invalid", &offboard_control_mode_s::body_rate, &failsafe_flags_s::local_position_invalid, false},
		{"direct actuator", &offboard_control_mode_s::direct_actuator, nullptr, false},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		offboard_control_mode_s m{};
		m.timestamp = hrt_absolute_time();
		m.*r.field = true;
		pub.publish(m);
		// Clears every estimate flag that a row can set, so that the previous row does not decide
		// this one.
		h.flags.local_position_invalid = h.flags.local_velocity_invalid = h.flags.attitude_invalid = false;

		if (r.invalid != nullptr) {
			h.flags.*r.invalid = true;
		}

		h.run(check);
		EXPECT_EQ(h.flags.offboard_control_signal_lost, r.lost);
	}

	// The last row left a usable stream with good estimates, so age alone sets the flag: 1'000'000
	// us reaches the limit of 1 s.
	vyr_test_clock_advance(1'000'000);
	h.run(check);
	EXPECT_TRUE(h.flags.offboard_control_signal_lost) << "older than COM_OF_LOSS_T";
}

TEST(NavigationChecks, HomeMissionNavigatorGeofenceAndVtolSetTheirFlags)
{
	Harness h;
	HomePositionChecks home;
	MissionChecks mission;
	NavigatorChecks navigator;
	GeofenceChecks geofence;
	VtolChecks vtol;

	// With nothing published, home and mission count as missing, but these checks only set flags
	// and report nothing; turning the flags into blocked modes is left to ModeChecks.
	h.run(home, mission, navigator, geofence, vtol);
	EXPECT_TRUE(h.flags.home_position_invalid);
	EXPECT_TRUE(h.flags.auto_mission_missing);
	EXPECT_TRUE(h.events().empty());

	vEDO::Publication<home_position_s> home_pub{ORB_ID(home_position)};
	home_position_s hp{};
	hp.valid_alt = hp.valid_hpos = true;
	home_pub.publish(hp);
	vEDO::Publication<mission_result_s> mission_pub{ORB_ID(mission_result)};
	mission_result_s mr{};
	mr.valid = true;
	mr.mission_id = 0;
	mission_pub.publish(mr);
	h.run(home, mission);
	EXPECT_FALSE(h.flags.home_position_invalid);
	EXPECT_TRUE(h.flags.auto_mission_missing) << "a valid result without a mission";
	// A nonzero id makes the mission exist, so its failure is now a separate flag with its own
	// text, while auto_mission_missing clears.
	mr.mission_id = 7;
	mr.failure = true;
	mission_pub.publish(mr);
	h.run(mission);
	EXPECT_FALSE(h.flags.auto_mission_missing);
	EXPECT_TRUE(h.flags.mission_failure);
	EXPECT_TRUE(h.hasText("Mission cannot be completed\t"));

	// The navigator's verdict counts only for the state it was given in, and holds until then.
	vEDO::Publication<navigator_status_s> nav_pub{ORB_ID(navigator_status)};
	navigator_status_s ns{};
	ns.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	ns.failure = navigator_status_s::FAILURE_HAGL;
	nav_pub.publish(ns);
	h.status.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	h.run(navigator);
	EXPECT_TRUE(h.flags.navigator_failure);
	EXPECT_TRUE(h.hasEvent(events::ID("check_navigator_failure_hagl")));
	// The published verdict still names the mission state, so after the switch to loiter it is no
	// longer reported, yet the flag keeps its value.
	h.status.nav_state = vs::NAVIGATION_STATE_AUTO_LOITER;
	h.run(navigator);
	EXPECT_TRUE(h.flags.navigator_failure);
	EXPECT_TRUE(h.events().empty());

	// A breach with no action is a flag, not a report.
	vEDO::Publication<geofence_result_s> gf_pub{ORB_ID(geofence_result)};
	geofence_result_s gf{};
	gf.geofence_max_alt_triggered = true;
	gf.geofence_action = geofence_result_s::GF_ACTION_NONE;
	gf_pub.publish(gf);
	h.run(geofence);
	EXPECT_TRUE(h.flags.geofence_breached);
	EXPECT_TRUE(h.events().empty());
	gf.geofence_action = geofence_result_s::GF_ACTION_RTL;
	gf_pub.publish(gf);
	// Set by hand because the home check is not part of this run and its last run cleared the
	// flag. The return action needs a home, which adds the second text to that of the breach.
	h.flags.home_position_invalid = true;
	h.run(geofence);
	EXPECT_EQ(h.allTexts(), "[Geofence: exceeding maximum altitude above Home][Preflight Fail: Geofence RTL requires valid home]");

	vEDO::Publication<vtol_vehicle_status_s> vtol_pub{ORB_ID(vtol_vehicle_status)};
	vtol_vehicle_status_s v{};
	v.fixed_wing_system_failure = true;
	vtol_pub.publish(v);
	h.run(vtol);
	EXPECT_TRUE(h.flags.vtol_fixed_wing_system_failure);
	EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
}

TEST(ManualControlChecks, SwitchesThatForbidArming)
{
	Harness h;
	ManualControlChecks check;
	vEDO::Publication<manual_control_switches_s> pub{ORB_ID(manual_control_switches)};
	manual_control_switches_s sw{};
	// The return and gear switches are on and the kill switch is off, so two texts are expected,
	// the return switch first.
	sw.return_switch = manual_control_switches_s::SWITCH_POS_ON;
	sw.kill_switch = manual_control_switches_s::SWITCH_POS_OFF;
	sw.gear_switch = manual_control_switches_s::SWITCH_POS_ON;
	pub.publish(sw);
	h.run(check);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: RTL switch engaged][Preflight Fail: Landing gear switch set in UP position]");
	// The same switch positions must raise nothing once the vehicle is armed, since they only
	// forbid arming.
	h.status.arming_state = vs::ARMING_STATE_ARMED;
	h.run(check);
	EXPECT_TRUE(h.events().empty());
}

} // namespace
