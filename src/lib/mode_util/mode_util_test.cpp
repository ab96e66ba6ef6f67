// Standard modes of the navigation states by vehicle kind, and the display names.
#include "mode_util.hpp"

#include <vEDO/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <utility>

namespace
{

using vs = vehicle_status_s;

// Each row gives the answer expected for four vehicle kinds but is checked with five calls,
// because a VTOL must give the same result whichever type it reports at the moment.
TEST(ModeUtil, StandardModeDependsOnTheStateAndForSomeOnTheVehicle)
{
	struct Case {
		uint8_t nav_state;
		uint8_t vtol, rotary, fixed, rover; // expected per vehicle kind
	};
	// Position control is the row that tells rotary (1) from fixed wing (3), and altitude and
	// orbit drop to 0 for a rover. State 200 is not a navigation state and must still come back as
	// 0.
	const Case cases[] = {
		{vs::NAVIGATION_STATE_ALTCTL, 4, 4, 4, 0},
		{vs::NAVIGATION_STATE_POSCTL, 0, 1, 3, 0},
		{vs::NAVIGATION_STATE_AUTO_MISSION, 6, 6, 6, 6},
		{vs::NAVIGATION_STATE_AUTO_RTL, 5, 5, 5, 5},
		{vs::NAVIGATION_STATE_AUTO_TAKEOFF, 8, 8, 8, 8},
		{vs::NAVIGATION_STATE_AUTO_LAND, 7, 7, 7, 7},
		{vs::NAVIGATION_STATE_ORBIT, 2, 2, 2, 0},
		{vs::NAVIGATION_STATE_MANUAL, 0, 0, 0, 0},
		{vs::NAVIGATION_STATE_AUTO_LOITER, 0, 0, 0, 0},
		{vs::NAVIGATION_STATE_EXTERNAL8, 0, 0, 0, 0},
		{200, 0, 0, 0, 0},
	};

	for (const Case &c : cases) {
		// Cast to int so that a failure prints the state as a number; a uint8_t would be streamed
		// as a character.
		SCOPED_TRACE(static_cast<int>(c.nav_state));
		// A VTOL reports the type of its current flight phase.
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_FIXED_WING, true), c.vtol);
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_ROTARY_WING, true), c.vtol);
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_ROTARY_WING, false), c.rotary);
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_FIXED_WING, false), c.fixed);
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_ROVER, false), c.rover);
	}
}

// The checked names include the last entry and ones that follow placeholder slots, so a string
// lost from the middle of the table shifts at least one of them.
TEST(ModeUtil, EveryNavigationStateHasADisplayName)
{
	// The table size is a constant of its own; this ties it to the message definition, so a state
	// added there fails here.
	EXPECT_EQ(mode_util::kNavStateCount, vs::NAVIGATION_STATE_MAX);
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_MANUAL], "Manual");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_POSITION_SLOW], "Position Slow");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_FREE1], "16: UNUSED2");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF], "VTOL Takeoff");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_EXTERNAL1], "External 1");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_EXTERNAL8], "External 8");
}

} // namespace

namespace
{

using vs = vehicle_status_s;

// Runs getModeRequirements for three vehicle types and compares all fourteen masks. Bit n stands
// for navigation state n: the offboard mask 0x4000 is bit 14, Offboard.
TEST(ModeRequirements, MasksDependOnTheVehicleType)
{
	struct Row {
		const char *name;
		// A pointer to member lets the same table both pre-fill the masks and read them back.
		uint32_t failsafe_flags_s::*mask;
		uint32_t rotary, fixed, rover;
	};
	// Reading the values: 0x38 is bits 3, 4 and 5 (Mission, Hold, Return), which a fixed wing
	// needs in the relaxed global position mask instead of the strict one. Angular velocity
	// differs from attitude by 0x400, bit 10, since Acro needs rates but no attitude. Manual
	// control 0x8547 is bits 0, 1, 2, 6, 8, 10 and 15.
	const Row rows[] = {
		{"angular velocity", &failsafe_flags_s::mode_req_angular_velocity, 0x7ED57E, 0x7ED57E, 0x7ED57E},
		{"attitude", &failsafe_flags_s::mode_req_attitude, 0x7ED17E, 0x7ED17E, 0x7ED17E},
		{"local altitude", &failsafe_flags_s::mode_req_local_alt, 0x7E017E, 0x7E017E, 0x7E017E},
		{"local position", &failsafe_flags_s::mode_req_local_position, 0x7A0038, 0x380000, 0x780038},
		{"local position relaxed", &failsafe_flags_s::mode_req_local_position_relaxed, 0x040044, 0x44007C, 0x040044},
		{"global position", &failsafe_flags_s::mode_req_global_position, 0x38, 0, 0x38},
		{"global position relaxed", &failsafe_flags_s::mode_req_global_position_relaxed, 0, 0x38, 0},
		{"mission", &failsafe_flags_s::mode_req_mission, 0x8, 0x8, 0x8},
		{"offboard", &failsafe_flags_s::mode_req_offboard_signal, 0x4000, 0x4000, 0x4000},
		{"home", &failsafe_flags_s::mode_req_home_position, 0x20, 0x20, 0x20},
		{"wind and flight time", &failsafe_flags_s::mode_req_wind_and_flight_time_compliance, 0x280018, 0x280018, 0x280018},
		{"prevent arming", &failsafe_flags_s::mode_req_prevent_arming, 0x3C3020, 0x3C3020, 0x3C3020},
		{"manual control", &failsafe_flags_s::mode_req_manual_control, 0x8547, 0x8547, 0x8547},
		{"other", &failsafe_flags_s::mode_req_other, 0, 0, 0},
	};

	for (const uint8_t type : {vs::VEHICLE_TYPE_ROTARY_WING, vs::VEHICLE_TYPE_FIXED_WING, vs::VEHICLE_TYPE_ROVER}) {
		// Every mask is written and nothing else: start from masks full of ones and other fields set.
		failsafe_flags_s flags{};

		for (const Row &r : rows) {
			flags.*r.mask = 0xffffffffu;
		}

		flags.timestamp = UINT64_MAX;
		flags.angular_velocity_invalid = true;
		flags.battery_warning = 0xff;
		mode_util::getModeRequirements(type, flags);

		// The mask 0x7F800000 used below covers bits 23 to 30, External 1 to External 8.
		for (const Row &r : rows) {
			SCOPED_TRACE(std::string(r.name) + ", vehicle type " + std::to_string(type));
			const uint32_t expected = type == vs::VEHICLE_TYPE_ROTARY_WING ? r.rotary
						  : type == vs::VEHICLE_TYPE_FIXED_WING ? r.fixed : r.rover;
			EXPECT_EQ(flags.*r.mask, expected);
			// No external state is ever required of anything.
			EXPECT_EQ(flags.*r.mask & 0x7F800000u, 0u);
		}

		// These held non-default values before the call, so an implementation that cleared or
		// rebuilt the whole record would fail here.
		EXPECT_EQ(flags.timestamp, UINT64_MAX);
		EXPECT_TRUE(flags.angular_velocity_invalid);
		EXPECT_EQ(flags.battery_warning, 0xff);
	}
}

// Columns of the control-mode record, in one string: M manual, A auto, O offboard, P position,
// V velocity, H altitude, C climb rate, X acceleration, T attitude, R rates, L allocation,
// K termination.
std::string flagsOf(const vehicle_control_mode_s &m)
{
	std::string s;
	// The order of this list is the order of the letters in the result, so expected strings must
	// follow it: manual, attitude, rates and allocation read MTRL.
	const std::pair<bool, char> flags[] = {
		{m.flag_control_manual_enabled, 'M'}, {m.flag_control_auto_enabled, 'A'},
		{m.flag_control_offboard_enabled, 'O'}, {m.flag_control_position_enabled, 'P'},
		{m.flag_control_velocity_enabled, 'V'}, {m.flag_control_altitude_enabled, 'H'},
		{m.flag_control_climb_rate_enabled, 'C'}, {m.flag_control_acceleration_enabled, 'X'},
		{m.flag_control_attitude_enabled, 'T'}, {m.flag_control_rates_enabled, 'R'},
		{m.flag_control_allocation_enabled, 'L'}, {m.flag_control_termination_enabled, 'K'},
	};

	for (const auto &f : flags) {
		if (f.first) {
			s += f.second;
		}
	}

	// One mark stands for all four fields, so it tells that at least one is set but not which.
	if (m.flag_armed || m.flag_multicopter_position_control_enabled || m.source_id != 0 || m.timestamp != 0) {
		s += '!'; // fields the caller owns
	}

	return s;
}

// Starts from a zeroed record because getVehicleControlMode only sets flags. The default offboard
// argument declares no setpoint, so OFFBOARD then yields just O.
std::string controlMode(uint8_t nav_state, uint8_t vehicle_type, const offboard_control_mode_s &offboard = {})
{
	vehicle_control_mode_s mode{};
	mode_util::getVehicleControlMode(nav_state, vehicle_type, offboard, mode);
	return flagsOf(mode);
}

// The two columns differ only for MANUAL, where a fixed wing runs allocation without the attitude
// and rate loops. Follow target and orbit run the same loops as the automatic states but without
// the A flag. States with an empty string, including NAVIGATION_STATE_MAX and 200, must leave the
// record at zero.
TEST(ControlMode, EachNavigationStateRunsItsLoops)
{
	struct Row {
		uint8_t nav_state;
		const char *rotary; // rotary wing
		const char *fixed;  // fixed wing
	};
	const Row rows[] = {
		{vs::NAVIGATION_STATE_MANUAL, "MTRL", "ML"},
		{vs::NAVIGATION_STATE_ALTCTL, "MHCTRL", "MHCTRL"},
		{vs::NAVIGATION_STATE_ALTITUDE_CRUISE, "MHCTRL", "MHCTRL"},
		{vs::NAVIGATION_STATE_POSCTL, "MPVHCTRL", "MPVHCTRL"},
		{vs::NAVIGATION_STATE_POSITION_SLOW, "MPVHCTRL", "MPVHCTRL"},
		{vs::NAVIGATION_STATE_AUTO_MISSION, "APVHCTRL", "APVHCTRL"},
		{vs::NAVIGATION_STATE_AUTO_LOITER, "APVHCTRL", "APVHCTRL"},
		{vs::NAVIGATION_STATE_AUTO_RTL, "APVHCTRL", "APVHCTRL"},
		{vs::NAVIGATION_STATE_AUTO_TAKEOFF, "APVHCTRL", "APVHCTRL"},
		{vs::NAVIGATION_STATE_AUTO_LAND, "APVHCTRL", "APVHCTRL"},
		{vs::NAVIGATION_STATE_AUTO_PRECLAND, "APVHCTRL", "APVHCTRL"},
		{vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF, "APVHCTRL", "APVHCTRL"},
		{vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET, "PVHCTRL", "PVHCTRL"},
		{vs::NAVIGATION_STATE_ORBIT, "PVHCTRL", "PVHCTRL"},
		{vs::NAVIGATION_STATE_ACRO, "MRL", "MRL"},
		{vs::NAVIGATION_STATE_DESCEND, "ACTRL", "ACTRL"},
		{vs::NAVIGATION_STATE_TERMINATION, "K", "K"},
		{vs::NAVIGATION_STATE_STAB, "MTRL", "MTRL"},
		{vs::NAVIGATION_STATE_OFFBOARD, "O", "O"},
		{vs::NAVIGATION_STATE_FREE5, "", ""},
		{vs::NAVIGATION_STATE_FREE3, "", ""},
		{vs::NAVIGATION_STATE_FREE2, "", ""},
		{vs::NAVIGATION_STATE_FREE1, "", ""},
		{vs::NAVIGATION_STATE_EXTERNAL1, "", ""},
		{vs::NAVIGATION_STATE_EXTERNAL8, "", ""},
		{vs::NAVIGATION_STATE_MAX, "", ""},
		{200, "", ""},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(static_cast<int>(r.nav_state));
		EXPECT_EQ(controlMode(r.nav_state, vs::VEHICLE_TYPE_ROTARY_WING), r.rotary);
		EXPECT_EQ(controlMode(r.nav_state, vs::VEHICLE_TYPE_FIXED_WING), r.fixed);
	}
}

// Each row declares one setpoint field plus one of lower rank, and the result must match the
// higher one alone. Direct actuator has no lower field, so its row names itself twice.
TEST(ControlMode, OffboardFollowsTheFirstDeclaredSetpoint)
{
	using O = offboard_control_mode_s;
	struct Row {
		const char *name;
		bool O::*field;
		bool O::*also; // a later field set too, which must not matter
		const char *expected;
	};
	// Going down the rows, outer loops drop away: velocity loses P, acceleration loses V, H and C,
	// attitude loses X, body rate loses T, thrust and torque loses R, and direct actuator loses L.
	const Row rows[] = {
		{"position", &O::position, &O::body_rate, "OPVHCXTRL"},
		{"velocity", &O::velocity, &O::direct_actuator, "OVHCXTRL"},
		{"acceleration", &O::acceleration, &O::attitude, "OXTRL"},
		{"attitude", &O::attitude, &O::thrust_and_torque, "OTRL"},
		{"body rate", &O::body_rate, &O::thrust_and_torque, "ORL"},
		{"thrust and torque", &O::thrust_and_torque, &O::direct_actuator, "OL"},
		{"direct actuator", &O::direct_actuator, &O::direct_actuator, "O"},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		O offboard{};
		offboard.*r.field = true;
		offboard.*r.also = true;
		EXPECT_EQ(controlMode(vs::NAVIGATION_STATE_OFFBOARD, vs::VEHICLE_TYPE_ROTARY_WING, offboard), r.expected);
		// Outside OFFBOARD the companion's declaration is ignored.
		EXPECT_EQ(controlMode(vs::NAVIGATION_STATE_STAB, vs::VEHICLE_TYPE_ROTARY_WING, offboard), "MTRL");
	}
}

// The record starts with termination and armed set. Fixed-wing MANUAL adds M and L, K must survive
// from before, and the exclamation mark shows that flag_armed was kept.
TEST(ControlMode, OnlySetsFlags)
{
	vehicle_control_mode_s mode{};
	mode.flag_control_termination_enabled = true;
	mode.flag_armed = true;
	mode_util::getVehicleControlMode(vs::NAVIGATION_STATE_MANUAL, vs::VEHICLE_TYPE_FIXED_WING, offboard_control_mode_s{}, mode);
	EXPECT_EQ(flagsOf(mode), "MLK!");
}

} // namespace

namespace
{

// Forward flight without a fixed-wing position and altitude controller: which control modes
// need one (the VTOL hovers for them), and which navigation states a plane cannot fly (those that
// hold an altitude or a position; descend it glides, offboard depends on its source).
TEST(FixedWingFlight, ModesThatNeedAPositionOrAltitudeController)
{
	uint32_t needing = 0;

	// Stops before External 1, so bits 0 to 22 are collected, one for each state whose control
	// mode needs the controller.
	for (uint8_t nav = 0; nav < vs::NAVIGATION_STATE_EXTERNAL1; nav++) {
		vehicle_control_mode_s m{};
		mode_util::getVehicleControlMode(nav, vs::VEHICLE_TYPE_FIXED_WING, offboard_control_mode_s{}, m);
		needing |= mode_util::needsPositionOrAltitudeControl(m) ? (1u << nav) : 0u;
	}

	// Bits 1 to 6 (Altitude to Position Slow), 8 (Altitude Cruise) and 17 to 22 (Takeoff to VTOL
	// Takeoff); the same value as the local altitude requirement mask.
	constexpr uint32_t kHoldingAltitudeOrPosition = 0x7E017E;
	// Descend, bit 12, is flown automatically with a climb-rate loop, so the control-mode check
	// counts it, while the list of states a plane cannot fly leaves it out.
	EXPECT_EQ(needing, kHoldingAltitudeOrPosition | (1u << vs::NAVIGATION_STATE_DESCEND));
	EXPECT_EQ(mode_util::fixedWingModesWithoutController(), kHoldingAltitudeOrPosition);

	// The loop above passed no offboard source, so OFFBOARD did not count there; with a velocity
	// setpoint declared it must.
	vehicle_control_mode_s offboard_velocity{};
	offboard_control_mode_s velocity{};
	velocity.velocity = true;
	mode_util::getVehicleControlMode(vs::NAVIGATION_STATE_OFFBOARD, vs::VEHICLE_TYPE_FIXED_WING, velocity, offboard_velocity);
	EXPECT_TRUE(mode_util::needsPositionOrAltitudeControl(offboard_velocity));
}

} // namespace
