/*
 * Mission feasibility: a table of missions stored in the running store, each checked against the
 * vehicle's records, with the verdict, the operator texts and the events it must give.
 */
#include "mission_feasibility_checker.h"

#include "navigator_test_support.h"

#include <support/platform_environment.h>
#include <vyr_platform_common/events.h>

// Checks the mission verdict end to end: items go into the store, a checker reads them back, and
// the return value, the warning, the operator texts and the events are compared. The table test
// takes each row through prepare, store_mission and check in that order, because the navigator
// must hold the vehicle state and parameters before the check uses them. Two further tests cover
// what a row cannot express: an item the store fails to return, and a navigator without a home
// altitude.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using namespace navigator_test;

namespace
{

// prepare turns this into two status fields: Vtol is reported as a rotary wing with is_vtol set,
// so only FixedWing gives the fixed-wing type.
enum class Vehicle { Multicopter, FixedWing, Vtol };

// One row of the table, filled by position: to set a late field, a row must also spell out those
// before it. The row with the 50 m fence, for example, lists its vehicle, landed, 0 and 10000
// before max_hor_dist.
struct Case {
	const char *name;
	std::vector<mission_item_s> items;
	bool expected_valid;
	std::vector<std::string> expected_texts; // in this order, and no other text
	// Event names, turned into ids when compared. Their order does not matter, but their number
	// must match.
	std::vector<const char *> expected_events;
	Vehicle vehicle{Vehicle::Multicopter};
	bool landed{true};
	// Value for MIS_TKO_LAND_REQ; the rows that set 1 to 5 show it in brackets in their names.
	float takeoff_land_req{0.f};
	// In metres. The default of 10 km keeps the 100 m waypoint from drawing the distance warning
	// in rows about something else.
	float dist_1wp{10000.f};
	// In metres from home. At the default 0 the 100 m waypoint is accepted, so this limit stays
	// out of the other rows.
	float max_hor_dist{0.f};
	bool expected_warning{false};
};

// The 20 m height equals that of the waypoint in the gate rows, so the distance between the two is
// purely horizontal: gate_at(10.04f) lies 0.04 m from a waypoint 10 m north.
mission_item_s gate_at(float north_m)
{
	mission_item_s item = position_item(NAV_CMD_CONDITION_GATE, north_m, 0.f, 20.f);
	return item;
}

// Works on a copy, so the caller's item is unchanged. Clearing the flag makes the altitude count
// from sea level, which lets a row put a takeoff at kHomeAlt - 5, 5 m below home.
mission_item_s absolute(mission_item_s item, float altitude_amsl)
{
	item.altitude_is_relative = false;
	item.altitude = altitude_amsl;
	return item;
}

// Puts raw degrees into the item without a range check, which is how rows get NaN, infinity or a
// latitude of 91 into the store.
mission_item_s at(mission_item_s item, double lat, double lon)
{
	item.lat = lat;
	item.lon = lon;
	return item;
}

// The index counts from 0 while the operator text counts from 1: index 2 set to NaN is reported as
// invalid param3. The index must lie within params.
mission_item_s with_param(mission_item_s item, int index, float value)
{
	item.params[index] = value;
	return item;
}

class FeasibilityTest : public NavigatorFixture
{
protected:
	// Order matters: status, landed state and parameters are set first, then the navigator and its
	// geofence take the new parameters, and the cycles come after both.
	void prepare(const Case &c)
	{
		_status.vehicle_type = c.vehicle == Vehicle::FixedWing ? vehicle_status_s::VEHICLE_TYPE_FIXED_WING :
				       vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		_status.is_vtol = c.vehicle == Vehicle::Vtol;
		publish_status();
		set_landed(c.landed);
		// All three are written for every row, so a value set by one row cannot carry over into
		// the next.
		vyr_test::set_params({{"MIS_TKO_LAND_REQ", c.takeoff_land_req}, {"MIS_DIST_1WP", c.dist_1wp},
			{"GF_MAX_HOR_DIST", c.max_hor_dist}});
		_navigator->params_update();
		_navigator->get_geofence().updateParams();
		cycles(); // takes home, position and status
		// Comes last, so that texts and events raised by the cycles do not count against the row.
		drain();
	}

	bool check(const mission_s &mission)
	{
		// A new checker for each mission: the item checker inside gathers findings over a walk and
		// must start without those of the last one.
		MissionFeasibilityChecker checker(_navigator.get(), *_client);
		return checker.checkMissionFeasible(mission);
	}
};

TEST_F(FeasibilityTest, MissionsAreAcceptedOrRefusedWithTheirTexts)
{
	// 100 m north of home and 10 m up. With MIS_DIST_1WP at 50 it draws the distance warning, and
	// with GF_MAX_HOR_DIST at 50 it breaks the fence.
	mission_item_s far_waypoint = position_item(NAV_CMD_WAYPOINT, 100.f, 0.f, 10.f);
	// Base for the rows that spoil one coordinate or the altitude; left as it is, it would be
	// accepted.
	const mission_item_s waypoint = position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 10.f);
	const mission_item_s takeoff = position_item(NAV_CMD_TAKEOFF, 0.f, 0.f, 10.f);
	// The rows with an unusable value share this event, so only the text tells which item and
	// which field was refused.
	const char *const invalid_value = "navigator_mis_invalid_value";

	// Fixed-wing approach: 30 m above a landing point 100 m away, FW_LND_ANG absent (0).
	mission_item_s approach = position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 30.f);
	// The slope down to here is 30 m over 100 m, about 16.7 degrees, well above the limit of 0.
	mission_item_s fw_land = position_item(NAV_CMD_LAND, 100.f, 0.f, 0.f);

	// Some rows sit on both sides of a limit: a gate 0.04 m from its waypoint is refused, one
	// 0.051 m away accepted. The last row shows both passes reporting: the takeoff at item 2 is
	// out of place, and the geofence pass, starting again from the first item, stops at waypoint
	// 3, which lies 100 m out against a limit of 50 m.
	const Case cases[] = {
		{"empty mission", {}, false, {}, {}},
		{"relative waypoint", {position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 10.f)}, true, {}, {}},
		{"unsupported command", {position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 10.f), command_item(999)}, false,
			{"Mission rejected: item 2: unsupported cmd: 999\t"}, {"navigator_mis_unsup_cmd"}},
		{"land first while landed", {position_item(NAV_CMD_LAND, 10.f, 0.f, 0.f)}, false,
			{"Mission rejected: starts with landing\t"}, {"navigator_mis_starts_w_landing"}},
		{"takeoff after DO_SET_ACTUATOR", {command_item(NAV_CMD_DO_SET_ACTUATOR), position_item(NAV_CMD_TAKEOFF, 0.f, 0.f, 10.f)},
			false, {"Mission rejected: takeoff not first waypoint item\t"}, {"navigator_mis_takeoff_not_first"}},
		{"takeoff after DO_CHANGE_SPEED", {command_item(NAV_CMD_DO_CHANGE_SPEED, 1.f, 5.f), position_item(NAV_CMD_TAKEOFF, 0.f, 0.f, 10.f)},
			true, {}, {}},
		{"takeoff below home", {absolute(position_item(NAV_CMD_TAKEOFF, 0.f, 0.f, 0.f), kHomeAlt - 5.f)}, false,
			{"Mission rejected: Takeoff altitude below home altitude!\t"}, {"navigator_mis_takeoff_too_low"}},
		{"two land starts", {command_item(NAV_CMD_DO_LAND_START), position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 30.f),
				command_item(NAV_CMD_DO_LAND_START), position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 30.f), position_item(NAV_CMD_LAND, 30.f, 0.f, 0.f)},
			false, {"Mission rejected: more than one land start.\t"}, {"navigator_mis_multiple_land"}, Vehicle::Vtol, false},
		{"gate 0.04 m from its waypoint", {position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 20.f), gate_at(10.04f)}, false,
			{"Distance between waypoint and gate too close: 0 meters\t"}, {"navigator_mis_wp_gate_too_close"}},
		{"gate 0.05 m from its waypoint", {position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 20.f), gate_at(10.051f)}, true, {}, {}},
		{"first waypoint beyond MIS_DIST_1WP warns only", {far_waypoint}, true,
			{"First waypoint far away from home: 100m. Correct mission loaded?\t"}, {"navigator_mis_first_wp_far"},
			Vehicle::Multicopter, true, 0.f, 50.f},
		{"MIS_DIST_1WP 0 gives no warning", {far_waypoint}, true, {}, {}, Vehicle::Multicopter, true, 0.f, 0.f},
		{"takeoff required (1)", {far_waypoint}, false, {"Mission rejected: Takeoff waypoint required.\t"},
			{"navigator_mis_takeoff_missing"}, Vehicle::Multicopter, true, 1.f},
		{"landing required (2)", {far_waypoint}, false, {"Mission rejected: Landing waypoint/pattern required.\t"},
			{"navigator_mis_land_missing"}, Vehicle::Multicopter, true, 2.f},
		{"multicopter landing counts without a pattern (2)", {far_waypoint, position_item(NAV_CMD_LAND, 100.f, 0.f, 0.f)},
			true, {}, {}, Vehicle::Multicopter, true, 2.f},
		{"takeoff and landing required (3)", {position_item(NAV_CMD_TAKEOFF, 0.f, 0.f, 10.f), far_waypoint}, false,
			{"Mission rejected: Takeoff or Landing item missing.\t"}, {"navigator_mis_takeoff_or_land_missing"},
			Vehicle::Multicopter, true, 3.f},
		{"neither takeoff nor landing (4)", {far_waypoint}, true, {}, {}, Vehicle::Multicopter, true, 4.f},
		{"takeoff without landing (4)", {position_item(NAV_CMD_TAKEOFF, 0.f, 0.f, 10.f), far_waypoint}, false,
			{"Mission rejected: Add Landing item or remove Takeoff.\t"}, {"navigator_mis_add_land_or_rm_to"},
			Vehicle::Multicopter, true, 4.f},
		{"landing without takeoff, landed (5)", {far_waypoint, position_item(NAV_CMD_LAND, 100.f, 0.f, 0.f)}, false,
			{"Mission rejected: Add Takeoff item or remove Landing.\t"}, {"navigator_mis_add_to_or_rm_land"},
			Vehicle::Multicopter, true, 5.f},
		{"no landing in the air (5)", {far_waypoint}, false, {"Mission rejected: Landing waypoint/pattern required."},
			{"feasibility_mis_in_air_landing_req"}, Vehicle::Multicopter, false, 5.f},
		{"fixed-wing approach steeper than FW_LND_ANG", {approach, fw_land}, false,
			{"Mission rejected: the landing glide slope is steeper than the vehicle setting of 0.0 degrees.\t",
			 "Reduce the glide slope, lower the entrance altitude 0 meters, or increase the landing approach distance 17189 meters.\t"},
			{"navigator_mis_glide_slope_too_steep", "navigator_mis_correct_glide_slope"}, Vehicle::FixedWing, false},
		{"fixed-wing landing point above its approach", {position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), position_item(NAV_CMD_LAND, 100.f, 0.f, 20.f)},
			false, {"Mission rejected: the approach waypoint must be above the landing point.\t"},
			{"navigator_mis_approach_wp_below_land"}, Vehicle::FixedWing, false},
		{"fixed-wing mission starting with its landing", {position_item(NAV_CMD_LAND, 100.f, 0.f, 0.f)}, false,
			{"Mission rejected: starts with land waypoint.\t"}, {"navigator_mis_starts_w_landing2"}, Vehicle::FixedWing, false},
		// Items that are no place on the earth or lack a number they need: refused at the item,
		// which ends the walk.
		{"waypoint at latitude NaN", {takeoff, at(waypoint, NAN, kHomeLon)}, false,
			{"Mission rejected: item 2: invalid latitude\t"}, {invalid_value}},
		{"waypoint at latitude 91", {at(waypoint, 91.0, kHomeLon), takeoff}, false,
			{"Mission rejected: item 1: invalid latitude\t"}, {invalid_value}},
		{"waypoint at longitude +Inf", {takeoff, at(waypoint, kHomeLat, INFINITY)}, false,
			{"Mission rejected: item 2: invalid longitude\t"}, {invalid_value}},
		{"waypoint at longitude 181", {takeoff, at(waypoint, kHomeLat, 181.0)}, false,
			{"Mission rejected: item 2: invalid longitude\t"}, {invalid_value}},
		{"waypoint 1e9 m above home", {takeoff, position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 1e9f)}, false,
			{"Mission rejected: item 2: invalid altitude\t"}, {invalid_value}},
		{"waypoint 20001 m above sea level", {takeoff, absolute(waypoint, 20001.f)}, false,
			{"Mission rejected: item 2: invalid altitude\t"}, {invalid_value}},
		{"takeoff to altitude NaN", {position_item(NAV_CMD_TAKEOFF, 0.f, 0.f, NAN)}, false,
			{"Mission rejected: item 1: invalid altitude\t"}, {invalid_value}},
		{"loiter for NaN seconds", {takeoff, with_param(position_item(NAV_CMD_LOITER_TIME_LIMIT, 10.f, 0.f, 10.f), 0, NAN)},
			false, {"Mission rejected: item 2: invalid param1\t"}, {invalid_value}},
		{"loiter of radius NaN", {takeoff, with_param(position_item(NAV_CMD_LOITER_UNLIMITED, 10.f, 0.f, 10.f), 2, NAN)},
			false, {"Mission rejected: item 2: invalid param3\t"}, {invalid_value}},
		{"region of interest at latitude -91", {takeoff, at(position_item(NAV_CMD_DO_SET_ROI_LOCATION, 0.f, 0.f, 10.f), -91.0, kHomeLon)},
			false, {"Mission rejected: item 2: invalid latitude\t"}, {invalid_value}},
		{"a yaw NaN, 10 km above home, and a command item's unset position",
			{takeoff, position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 10000.f), command_item(NAV_CMD_DO_CHANGE_SPEED, 1.f, NAN)},
			true, {}, {}},
		{"VTOL item on a multicopter", {position_item(NAV_CMD_VTOL_TAKEOFF, 0.f, 0.f, 10.f)}, false,
			{"Mission rejected: Mission contains VTOL items but vehicle is not a VTOL\t"}, {"navigator_mis_vtol_items"}},
		{"waypoint outside the home distance limit, and an item failure before it",
			{command_item(NAV_CMD_DO_SET_ACTUATOR), position_item(NAV_CMD_TAKEOFF, 0.f, 0.f, 10.f), far_waypoint}, false,
			{"Mission rejected: takeoff not first waypoint item\t", "Geofence violation for waypoint 3\t"},
			{"navigator_mis_takeoff_not_first", "navigator_mis_geofence_violation"}, Vehicle::Multicopter, true, 0.f, 10000.f, 50.f},
	};

	// Counts up so that each row stores its mission under an id of its own.
	uint32_t mission_id = 1;

	for (const Case &c : cases) {
		// Adds the row's name to a failed expectation, since all rows share the lines below.
		SCOPED_TRACE(c.name);
		prepare(c);
		const mission_s mission = store_mission(c.items, mission_id++);
		const bool valid = check(mission);

		EXPECT_EQ(valid, c.expected_valid);
		// The empty mission is refused before any item is looked at, which makes it the one
		// refusal in the table without a warning.
		EXPECT_EQ(_navigator->get_mission_result()->warning, !c.expected_valid && !c.items.empty());
		EXPECT_EQ(texts(), c.expected_texts);

		for (const char *event : c.expected_events) {
			EXPECT_TRUE(has_event(events::ID(event))) << event;
		}

		// Together with the lookups above, this rules out events the row does not name.
		EXPECT_EQ(events().size(), c.expected_events.size());
	}
}

TEST_F(FeasibilityTest, AMissionWhoseItemCannotBeReadIsRefusedWithAText)
{
	Case c{"unreadable item", {}, false, {}, {}};
	// Uses only the vehicle settings of the case. It also lets the navigator take a home altitude,
	// without which the check would return before its first read.
	prepare(c);
	// One real item gives a count of 1, so the mission gets past the empty test; the area is then
	// changed in this copy alone.
	mission_s mission = store_mission({position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 10.f)}, 78);
	// An area the store refuses to read: its answer is a failure, as for a damaged record.
	mission.mission_dataman_id = DM_KEY_NUM_KEYS;
	EXPECT_FALSE(check(mission));
	// The refusal leaves from inside the item loop, so this holds only if the warning is set there
	// too.
	EXPECT_TRUE(_navigator->get_mission_result()->warning);
	EXPECT_EQ(texts(), std::vector<std::string> {"Mission rejected: item 1 cannot be read from storage\t"});
	EXPECT_TRUE(has_event(events::ID("navigator_mis_item_unreadable")));
}

// Covers two places that need a home altitude: the early return in checkMissionFeasible, and the
// item checker called by itself, because that early return keeps such a mission from reaching it.
TEST_F(FeasibilityTest, WithoutHomeAltitudeOrHomeForRelativeItemsNothingIsFlown)
{
	Case c{"no home", {}, false, {}, {}};
	prepare(c);

	// A fresh navigator that has never seen a home position.
	_navigator = std::make_unique<Navigator>();
	_navigator->params_update();
	// Zero-initialised, so valid_alt is false. Publishing it replaces the valid home that prepare
	// worked with, which the new navigator must not pick up.
	home_position_s no_home{};
	no_home.timestamp = hrt_absolute_time();
	_home_pub.publish(no_home);
	cycles();
	drain();

	const mission_s mission = store_mission({position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 10.f)}, 77);
	EXPECT_FALSE(check(mission));
	// Exactly one text: the check stopped before the item checker could add its own complaint
	// about the relative altitude.
	EXPECT_EQ(texts(), std::vector<std::string> {"Not yet ready for mission, no position lock.\t"});
	EXPECT_TRUE(has_event(events::ID("navigator_mis_no_pos_lock")));

	// Home altitude without a horizontal home: the item check sees a home altitude, so a
	// relative item is only refused when no altitude is known at all.
	drain();
	FeasibilityChecker item_checker;
	orb_advert_t log_pub = nullptr;
	item_checker.setMavlinkLogPub(&log_pub);
	mission_item_s relative = position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 10.f);
	// Index 0 of a count of 2; the text numbers items from 1, hence WP 1.
	EXPECT_FALSE(item_checker.processNextItem(relative, 0, 2));
	EXPECT_EQ(texts(), std::vector<std::string> {"Mission rejected: No home pos, WP 1 uses rel alt\t"});
	EXPECT_TRUE(has_event(events::ID("navigator_mis_no_home_rel_alt")));
}

} // namespace
