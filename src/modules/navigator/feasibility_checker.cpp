/*
 * FeasibilityChecker (see feasibility_checker.h).
 */
#define MODULE_NAME "mission_feasibility_checker"

#include "feasibility_checker.h"

#include "mission_block.h"

#include <lib/dataman_client/mission_item_check.h>
#include <lib/geo/geo.h>
#include <lib/parameters/param.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Judges a mission item by item and tells the operator why it is refused. processNextItem() must
// be given the items in order from index 0, which clears the results of the last mission and takes
// a fresh picture of home, vehicle and parameters. Each check keeps its own failure flag in
// _checks_failed, while takeoff and landing findings are gathered on the way and weighed at the
// last item. An invalid item ends the evaluation; other failures let it go on, so that one pass
// can report several faults. A refusal is sent as text through reject() and as an event beside it.
bool command_supported(uint16_t cmd)
{
	if (MissionBlock::command_completes_at_once(cmd)) {
		return true;
	}

	switch (cmd) {
	case NAV_CMD_IDLE:
	case NAV_CMD_WAYPOINT:
	case NAV_CMD_LOITER_UNLIMITED:
	case NAV_CMD_LOITER_TIME_LIMIT:
	case NAV_CMD_RETURN_TO_LAUNCH:
	case NAV_CMD_LAND:
	case NAV_CMD_TAKEOFF:
	case NAV_CMD_LOITER_TO_ALT:
	case NAV_CMD_VTOL_TAKEOFF:
	case NAV_CMD_VTOL_LAND:
	case NAV_CMD_DELAY:
	case NAV_CMD_DO_JUMP:
	case NAV_CMD_DO_GRIPPER:
	case NAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW:
	case NAV_CMD_DO_VTOL_TRANSITION:
	case NAV_CMD_CONDITION_GATE:
	case NAV_CMD_DO_WINCH:
		return true;

	default:
		return false;
	}
}

/* Commands that do not count as a position before a takeoff: those done at once, but for
 * setting an actuator and arming or disarming, and those that wait, jump or change the form of
 * flight. */
bool command_without_position(uint16_t cmd)
{
	// Must come before the general test below, which would otherwise take these two for commands
	// without a position.
	if (cmd == NAV_CMD_DO_SET_ACTUATOR || cmd == NAV_CMD_COMPONENT_ARM_DISARM) {
		return false;
	}

	if (MissionBlock::command_completes_at_once(cmd)) {
		return true;
	}

	switch (cmd) {
	case NAV_CMD_IDLE:
	case NAV_CMD_DELAY:
	case NAV_CMD_DO_JUMP:
	case NAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW:
	case NAV_CMD_DO_VTOL_TRANSITION:
		return true;

	// What is not listed counts as a position, so a takeoff that follows it is refused by
	// checkTakeoff().
	default:
		return false;
	}
}

} // namespace

FeasibilityChecker::FeasibilityChecker() :
	ModuleParams(nullptr)
{
	reset();
}

// Clears what was gathered about one mission. Home position, vehicle type, landed state and
// parameters are left alone here, as updateData() renews them.
void FeasibilityChecker::reset()
{
	_checks_failed.value = 0;
	_found_item_with_position = false;
	_has_takeoff = false;
	_landing_valid = false;
	_first_waypoint_found = false;
	// -1 stands for "none seen". Index 0 is a real item, so the checks test for >= 0.
	_do_land_start_index = -1;
	_landing_approach_index = -1;
	_mission_item_previous = {};
	// NaN makes checkDistancesBetweenWaypoints() skip the comparison for the first position of a
	// mission, which has no predecessor.
	_last_lat = static_cast<double>(NAN);
	_last_lon = static_cast<double>(NAN);
	_last_cmd = -1;
}

// Takes one picture of the vehicle for the whole mission, since it runs at the first item alone. A
// topic that is not advertised leaves the earlier values in place, so a new mission may be judged
// with those.
void FeasibilityChecker::updateData()
{
	if (_home_pos_sub.advertised()) {
		home_position_s home{};
		_home_pos_sub.copy(&home);
		// An invalid position becomes NaN instead of a stale number, and the checks recognize it
		// by isfinite(). Horizontal position and altitude are valid independently, so one can be
		// known without the other.
		_home_lat_lon[0] = home.valid_hpos ? home.lat : static_cast<double>(NAN);
		_home_lat_lon[1] = home.valid_hpos ? home.lon : static_cast<double>(NAN);
		_home_alt_msl = home.valid_alt ? home.alt : NAN;
	}

	if (_status_sub.advertised()) {
		vehicle_status_s status{};
		_status_sub.copy(&status);

		// Asked before vehicle_type, so that a VTOL is treated as such whichever type it reports
		// there.
		if (status.is_vtol) {
			_vehicle_type = VehicleType::Vtol;

		} else if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
			_vehicle_type = VehicleType::RotaryWing;

		} else if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			_vehicle_type = VehicleType::FixedWing;

		} else {
			_vehicle_type = VehicleType::Other;
		}
	}

	if (_land_detector_sub.advertised()) {
		vehicle_land_detected_s land{};
		_land_detector_sub.copy(&land);
		_is_landed = land.landed;
	}

	if (_rtl_status_sub.advertised()) {
		rtl_status_s rtl{};
		_rtl_status_sub.copy(&rtl);
		_has_vtol_approach = rtl.has_vtol_approach;
	}

	_param_fw_lnd_ang = param_value_or("FW_LND_ANG", _param_fw_lnd_ang);
	_param_mis_dist_1wp = param_value_or("MIS_DIST_1WP", _param_mis_dist_1wp);
	_param_mis_takeoff_land_req = param_value_or("MIS_TKO_LAND_REQ", _param_mis_takeoff_land_req);
}

// Sends the text to the operator and writes it to the log. It sets no failure flag: the caller
// does that by its return value, and checkHorizontalDistanceToFirstWaypoint() uses it for a mere
// warning.
void FeasibilityChecker::reject(const char *text)
{
	// The text goes through "%s", so a percent sign in it is not read as a format.
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, _mavlink_log_pub, "%s", text);
	size_t length = strlen(text);

	// The log line goes out without the trailing tab. The length test comes first because an empty
	// text has no last character to look at.
	if (length > 0 && text[length - 1] == '\t') {
		length--;
	}

	vyr_log_modulename(VYR_LOG_LEVEL_WARN, MODULE_NAME, "%.*s", static_cast<int>(length), text);
}

// Returns false as soon as an item is invalid, and for every later item of that mission. True does
// not mean that the item passed: the other checks leave their result in _checks_failed, which has
// to be read after the last item.
bool FeasibilityChecker::processNextItem(mission_item_s &mission_item, int current_index, int total_count)
{
	if (current_index == 0) {
		reset();
		updateData();
	}

	// Returning here also skips the final takeoff and landing check, so a mission with an invalid
	// item gets no message about those.
	if (_checks_failed.flags.mission_validity_failed) {
		return false;
	}

	if (!checkMissionItemValidity(mission_item, current_index)) {
		_checks_failed.flags.mission_validity_failed = true;
		return false;
	}

	// A check that has failed is not run again, which keeps its message to one per mission. What
	// it gathers stops there too: after a takeoff failure _has_takeoff no longer changes.
	if (!_checks_failed.flags.distance_between_waypoints_failed) {
		_checks_failed.flags.distance_between_waypoints_failed = !checkDistancesBetweenWaypoints(mission_item);
	}

	if (!_first_waypoint_found) {
		checkHorizontalDistanceToFirstWaypoint(mission_item);
	}

	if (!_checks_failed.flags.takeoff_failed) {
		_checks_failed.flags.takeoff_failed = !checkTakeoff(mission_item);
	}

	if (!_checks_failed.flags.items_fit_to_vehicle_type_failed) {
		_checks_failed.flags.items_fit_to_vehicle_type_failed = !checkItemsFitToVehicleType(mission_item);
	}

	switch (_vehicle_type) {
	case VehicleType::Vtol:
		if (!_checks_failed.flags.land_pattern_validity_failed) {
			_checks_failed.flags.land_pattern_validity_failed = !checkLandPatternValidity(mission_item, current_index,
					total_count - 1);
		}

		break;

	case VehicleType::FixedWing:
		if (!_checks_failed.flags.land_pattern_validity_failed) {
			_checks_failed.flags.land_pattern_validity_failed = !checkLandPatternValidity(mission_item, current_index,
					total_count - 1);
		}

		if (!_checks_failed.flags.fixed_wing_land_approach_failed) {
			_checks_failed.flags.fixed_wing_land_approach_failed = !checkFixedWindLandApproach(mission_item, current_index);
		}

		break;

	case VehicleType::RotaryWing:
		// Keeps the finding once a landing was seen, wherever it stands in the mission.
		_landing_valid |= mission_item.nav_cmd == NAV_CMD_LAND;
		break;

	// Nothing sets _landing_valid for these vehicles, so a parameter value that demands a landing
	// refuses their missions.
	case VehicleType::Other:
		break;
	}

	// Stands after the checks above, so that a takeoff or landing in the last item is counted. A
	// mission of one item gets here in its first call.
	if (current_index + 1 == total_count) {
		_checks_failed.flags.takeoff_land_available_failed = !checkTakeoffLandAvailable();
	}

	// Must follow checkFixedWindLandApproach(), which needs the item before the landing and would
	// otherwise compare the landing with itself.
	_mission_item_previous = mission_item;
	return true;
}

// Stops at the first fault, so an item yields one message at most. The messages count from 1,
// hence current_index + 1.
bool FeasibilityChecker::checkMissionItemValidity(mission_item_s &mission_item, int current_index)
{
	char text[128];

	// A relative altitude has no meaning without the home altitude. Items without a position pass,
	// since their altitude is not flown to.
	if (mission_item.altitude_is_relative && !isfinite(_home_alt_msl)
	    && MissionBlock::item_contains_position(mission_item)) {
		snprintf(text, sizeof(text), "Mission rejected: No home pos, WP %d uses rel alt\t", current_index + 1);
		reject(text);
		/* EVENT
		 * @arg1 item
		 */
		events::send<int16_t>(events::ID("navigator_mis_no_home_rel_alt"), {events::LogLevel::Error, events::LogLevel::Info},
				      "Mission rejected: No home position, waypoint {1} uses relative altitude",
				      static_cast<int16_t>(current_index + 1));
		return false;
	}

	if (!command_supported(mission_item.nav_cmd)) {
		snprintf(text, sizeof(text), "Mission rejected: item %i: unsupported cmd: %d\t", current_index + 1,
			 static_cast<int>(mission_item.nav_cmd));
		reject(text);
		/* EVENT
		 * @arg1 item
		 * @arg2 command
		 */
		events::send<uint16_t, uint16_t>(events::ID("navigator_mis_unsup_cmd"),
						 {events::LogLevel::Error, events::LogLevel::Warning},
						 "Mission rejected: item {1}: unsupported command: {2}",
						 static_cast<uint16_t>(current_index + 1), mission_item.nav_cmd);
		return false;
	}

	// Comes after the command test, so an unsupported command is reported as such and not by one
	// of its values.
	const mission_item_check::Field field = mission_item_check::invalid_field(mission_item);

	if (field != mission_item_check::Field::none) {
		snprintf(text, sizeof(text), "Mission rejected: item %i: invalid %s\t", current_index + 1,
			 mission_item_check::field_name(field));
		reject(text);
		/* EVENT
		 * @arg1 item
		 * @arg2 field
		 * The item's position is no place on the earth, or a time or radius it needs is no number.
		 */
		events::send<uint16_t, mission_item_check::mission_item_field_t>(events::ID("navigator_mis_invalid_value"),
		{events::LogLevel::Error, events::LogLevel::Info}, "Mission rejected: item {1}: invalid {2}",
		static_cast<uint16_t>(current_index + 1), field);
		return false;
	}

	// Applies on the ground only. In the air a rotary-wing mission may begin with a landing, while
	// checkLandPatternValidity() refuses it for VTOL and fixed-wing vehicles in any case.
	if (current_index == 0 && mission_item.nav_cmd == NAV_CMD_LAND && _is_landed) {
		reject("Mission rejected: starts with landing\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_starts_w_landing"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Mission rejected: starts with landing");
		return false;
	}

	return true;
}

// Compares each position or gate with the one before it. Items with neither are skipped and leave
// the stored position as it is, so a delay between a waypoint and a gate does not hide that they
// coincide.
bool FeasibilityChecker::checkDistancesBetweenWaypoints(const mission_item_s &mission_item)
{
	if (!MissionBlock::item_contains_position(mission_item) && !MissionBlock::item_contains_gate(mission_item)) {
		return true;
	}

	if (isfinite(_last_lat) && isfinite(_last_lon)) {
		const float distance = get_distance_to_next_waypoint(mission_item.lat, mission_item.lon, _last_lat, _last_lon);

		// The limit concerns pairs with a gate on either side. Two ordinary waypoints at the same
		// place are accepted.
		if (distance < 0.05f && (mission_item.nav_cmd == NAV_CMD_CONDITION_GATE || _last_cmd == NAV_CMD_CONDITION_GATE)) {
			char text[96];
			snprintf(text, sizeof(text), "Distance between waypoint and gate too close: %d meters\t",
				 static_cast<int>(distance));
			reject(text);
			/* EVENT
			 * @arg1 distance
			 * @arg2 minimum
			 */
			events::send<float, float>(events::ID("navigator_mis_wp_gate_too_close"),
						   {events::LogLevel::Error, events::LogLevel::Info},
						   "Distance between waypoint and gate too close: {1:.3m} (minimum: {2:.3m})", distance, 0.05f);
			return false;
		}
	}

	_last_lat = mission_item.lat;
	_last_lon = mission_item.lon;
	_last_cmd = mission_item.nav_cmd;
	return true;
}

// Warns once per mission when the first position is far from home; no flag is set and the mission
// stays valid. A limit of zero or less turns the check off.
void FeasibilityChecker::checkHorizontalDistanceToFirstWaypoint(mission_item_s &mission_item)
{
	if (_param_mis_dist_1wp > FLT_EPSILON && isfinite(_home_lat_lon[0]) && isfinite(_home_lat_lon[1])
	    && MissionBlock::item_contains_position(mission_item)) {
		// Set before the distance is judged, so later positions are not measured whatever the
		// result. Without a known home it stays false, and the items that follow come back here
		// without effect.
		_first_waypoint_found = true;
		const float distance = get_distance_to_next_waypoint(mission_item.lat, mission_item.lon, _home_lat_lon[0],
				       _home_lat_lon[1]);

		// The limit itself already warns: with a limit of 900, a waypoint at exactly 900 m is
		// reported.
		if (distance >= _param_mis_dist_1wp) {
			char text[96];
			snprintf(text, sizeof(text), "First waypoint far away from home: %dm. Correct mission loaded?\t",
				 static_cast<int>(distance));
			reject(text);
			/* EVENT
			 * @arg1 distance
			 * The mission stays valid.
			 */
			events::send<uint32_t>(events::ID("navigator_mis_first_wp_far"), {events::LogLevel::Warning, events::LogLevel::Info},
					       "First waypoint far away from Home: {1m} Correct mission loaded?", static_cast<uint32_t>(distance));
		}
	}
}

// Requires a takeoff to lie above home and to come before any item that counts as a position.
// _found_item_with_position carries that knowledge from item to item.
bool FeasibilityChecker::checkTakeoff(mission_item_s &mission_item)
{
	bool result = true;

	if (mission_item.nav_cmd == NAV_CMD_TAKEOFF || mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF) {
		// Height above home in both cases: a relative item holds it already, and an absolute
		// altitude of 520 m with home at 500 m gives 20 m.
		const float takeoff_alt = mission_item.altitude_is_relative ? mission_item.altitude :
					  mission_item.altitude - _home_alt_msl;

		// NaN (no home altitude for an absolute item) is refused too.
		if (!(takeoff_alt >= FLT_EPSILON)) {
			reject("Mission rejected: Takeoff altitude below home altitude!\t");
			/* EVENT
			 * @arg1 altitude
			 */
			events::send<float>(events::ID("navigator_mis_takeoff_too_low"), {events::LogLevel::Error, events::LogLevel::Info},
					    "Mission rejected: takeoff altitude too low! Minimum: {1:.1m_v}",
					    mission_item.altitude_is_relative ? 0.f : _home_alt_msl);
			// Leaves before _has_takeoff is set, so a takeoff that is too low does not count as
			// one in the final check.
			return false;
		}

		// Set before the order is judged: a misplaced takeoff is refused for its place, but not
		// reported as missing as well.
		_has_takeoff = true;

		if (_found_item_with_position) {
			reject("Mission rejected: takeoff not first waypoint item\t");
			/* EVENT
			 */
			events::send(events::ID("navigator_mis_takeoff_not_first"), {events::LogLevel::Error, events::LogLevel::Info},
				     "Mission rejected: takeoff is not the first waypoint item");
			result = false;
		}

	} else if (_found_item_with_position) {
		// Keeps the flag once it is set. In the order waypoint, delay, takeoff, the delay would
		// otherwise clear it below and the takeoff would pass.
		return true;
	}

	_found_item_with_position = !command_without_position(mission_item.nav_cmd);
	return result;
}

bool FeasibilityChecker::checkItemsFitToVehicleType(const mission_item_s &mission_item)
{
	// Covers every type but Vtol, so an unrecognized vehicle is refused these items too.
	if (_vehicle_type != VehicleType::Vtol && (mission_item.nav_cmd == NAV_CMD_VTOL_LAND
			|| mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF || mission_item.nav_cmd == NAV_CMD_DO_VTOL_TRANSITION)) {
		reject("Mission rejected: Mission contains VTOL items but vehicle is not a VTOL\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_vtol_items"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Mission rejected: Mission contains VTOL items but vehicle is not a VTOL");
		return false;
	}

	return true;
}

// Relates the land start marker, the landing and a return command by their indices. For VTOL and
// fixed-wing vehicles it also decides whether the mission has a landing.
bool FeasibilityChecker::checkLandPatternValidity(mission_item_s &mission_item, int current_index, int last_index)
{
	if (mission_item.nav_cmd == NAV_CMD_DO_LAND_START) {
		if (_do_land_start_index >= 0) {
			reject("Mission rejected: more than one land start.\t");
			/* EVENT
			 */
			events::send(events::ID("navigator_mis_multiple_land"), {events::LogLevel::Error, events::LogLevel::Info},
				     "Mission rejected: more than one land start commands");
			return false;
		}

		_do_land_start_index = current_index;
	}

	if (mission_item.nav_cmd == NAV_CMD_LAND || mission_item.nav_cmd == NAV_CMD_VTOL_LAND) {
		// The item before the landing serves as the approach, and the first item has none before
		// it.
		if (current_index == 0) {
			reject("Mission rejected: starts with land waypoint.\t");
			/* EVENT
			 */
			events::send(events::ID("navigator_mis_starts_w_landing2"), {events::LogLevel::Error, events::LogLevel::Info},
				     "Mission rejected: starts with landing");
			return false;
		}

		// A later landing overwrites the index, so the last one in the mission is the one compared
		// with the land start.
		_landing_approach_index = current_index - 1;
	}

	if (mission_item.nav_cmd == NAV_CMD_RETURN_TO_LAUNCH && _do_land_start_index >= 0
	    && _do_land_start_index < current_index) {
		reject("Mission rejected: land start item before RTL item not possible.\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_land_before_rtl"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Mission rejected: land start item before RTL item is not possible");
		return false;
	}

	// Can be judged at the end alone, as the landing may be the last item; the landing block above
	// must therefore run first. Land start 4 with a landing at 6 passes, because the approach is
	// 5. With the landing at 3 the approach is 2 and the mission is refused, as it is with no
	// landing at all (-1).
	if (current_index == last_index && _do_land_start_index >= 0 && _do_land_start_index > _landing_approach_index) {
		reject("Mission rejected: invalid land start.\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_invalid_land"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Mission rejected: invalid land start");
		return false;
	}

	// A landing at index 1 has approach index 0 and counts. The returns above leave the earlier
	// finding unchanged.
	_landing_valid = _landing_approach_index >= 0;
	return true;
}

// Checks the descent from the item before a fixed-wing landing: it must start higher than the
// landing point, be a waypoint or an orbit to altitude, and be no steeper than FW_LND_ANG allows.
// If the item before the landing has no position there is no slope to compute, and the check
// passes.
bool FeasibilityChecker::checkFixedWindLandApproach(mission_item_s &mission_item, int current_index)
{
	if (mission_item.nav_cmd != NAV_CMD_LAND || current_index < 1
	    || !MissionBlock::item_contains_position(_mission_item_previous)) {
		return true;
	}

	// Both altitudes are brought to sea level before they are subtracted, because one may be
	// relative and the other absolute.
	const float entrance_alt = _mission_item_previous.altitude + (_mission_item_previous.altitude_is_relative ?
				   _home_alt_msl : 0.f);
	const float land_alt = mission_item.altitude + (mission_item.altitude_is_relative ? _home_alt_msl : 0.f);
	const float relative_approach_altitude = entrance_alt - land_alt;

	if (relative_approach_altitude < FLT_EPSILON) {
		reject("Mission rejected: the approach waypoint must be above the landing point.\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_approach_wp_below_land"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Mission rejected: the approach waypoint must be above the landing point");
		return false;
	}

	float landing_approach_distance = 0.f;
	const float distance = get_distance_to_next_waypoint(_mission_item_previous.lat, _mission_item_previous.lon,
			       mission_item.lat, mission_item.lon);

	if (_mission_item_previous.nav_cmd == NAV_CMD_LOITER_TO_ALT) {
		// The radius may carry a sign, and only its size matters for the geometry.
		const float radius = fabsf(_mission_item_previous.loiter_radius);

		// From inside the circle no tangent reaches the landing point, and the root below would be
		// taken of a negative number.
		if (distance <= radius) {
			reject("Mission rejected: the landing point must be outside the orbit radius.\t");
			/* EVENT
			 */
			events::send(events::ID("navigator_mis_land_wp_inside_orbit_radius"),
				     {events::LogLevel::Error, events::LogLevel::Info},
				     "Mission rejected: the landing point must be outside the orbit radius");
			return false;
		}

		// The vehicle leaves the orbit along a tangent, whose length follows from Pythagoras: 500
		// m to the center and a radius of 300 m leave 400 m for the descent.
		landing_approach_distance = sqrtf(distance * distance - radius * radius);

	} else if (_mission_item_previous.nav_cmd == NAV_CMD_WAYPOINT) {
		landing_approach_distance = distance;

	} else {
		reject("Mission rejected: unsupported landing approach entrance waypoint type. Only ORBIT_TO_ALT or WAYPOINT allowed.\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_unsupported_landing_approach_wp"),
			     {events::LogLevel::Error, events::LogLevel::Info},
			     "Mission rejected: unsupported landing approach entrance waypoint type. Only ORBIT_TO_ALT or WAYPOINT allowed");
		return false;
	}

	// Adds a tolerance of 0.1 degrees and converts to radians. A setting of 5 degrees gives
	// tan(5.1 degrees), about 0.0892.
	const float max_glide_slope = tanf((_param_fw_lnd_ang + 0.1f) * 0.017453292f);
	// The height is above zero here. If both points coincide, the division gives infinity, which
	// exceeds the limit and is refused below.
	const float glide_slope = relative_approach_altitude / landing_approach_distance;

	if (glide_slope > max_glide_slope) {
		// Splits the setting for the message, so that 5.5 becomes 5 and 5. The tolerance of 0.1
		// degrees is not part of the number shown.
		const uint8_t angle_whole = static_cast<uint8_t>(_param_fw_lnd_ang);
		const uint8_t angle_decimal = static_cast<uint8_t>((_param_fw_lnd_ang - floorf(_param_fw_lnd_ang)) * 10.f);
		char text[160];
		snprintf(text, sizeof(text),
			 "Mission rejected: the landing glide slope is steeper than the vehicle setting of %d.%d degrees.\t",
			 static_cast<int>(angle_whole), static_cast<int>(angle_decimal));
		reject(text);
		/* EVENT
		 * @arg1 degrees
		 * @arg2 tenths
		 */
		events::send<uint8_t, uint8_t>(events::ID("navigator_mis_glide_slope_too_steep"),
					       {events::LogLevel::Error, events::LogLevel::Info},
					       "Mission rejected: the landing glide slope is steeper than the vehicle setting of {1}.{2} degrees",
					       angle_whole, angle_decimal);

		// The greatest height above the landing point that fits the present distance, and the
		// shortest distance that fits the present height. With 50 m of height over 500 m and a
		// limit of 0.0892, these are 44 m and 561 m. One is rounded down and the other up, so that
		// both stay within the limit.
		const uint32_t acceptable_entrance_alt = static_cast<uint32_t>(max_glide_slope * landing_approach_distance);
		const uint32_t acceptable_landing_dist = static_cast<uint32_t>(ceilf(relative_approach_altitude /
				max_glide_slope));
		snprintf(text, sizeof(text),
			 "Reduce the glide slope, lower the entrance altitude %d meters, or increase the landing approach distance %d meters.\t",
			 static_cast<int>(acceptable_entrance_alt), static_cast<int>(acceptable_landing_dist));
		reject(text);
		/* EVENT
		 * @arg1 altitude
		 * @arg2 distance
		 */
		events::send<uint32_t, uint32_t>(events::ID("navigator_mis_correct_glide_slope"),
						 {events::LogLevel::Error, events::LogLevel::Info},
						 "Reduce the glide slope, lower the entrance altitude {1} meters, or increase the landing approach distance {2} meters",
						 acceptable_entrance_alt, acceptable_landing_dist);
		return false;
	}

	// Counts the landing here as well, which matters when checkLandPatternValidity() has failed
	// earlier and is no longer called.
	_landing_valid = true;
	return true;
}

// Refuses a mission that has one of the two without the other. A mission of waypoints alone
// passes, having neither.
bool FeasibilityChecker::hasMissionBothOrNeitherTakeoffAndLanding()
{
	if (_has_takeoff && !_landing_valid) {
		reject("Mission rejected: Add Landing item or remove Takeoff.\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_add_land_or_rm_to"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Mission rejected: Add Landing item or remove Takeoff");
		return false;
	}

	if (!_has_takeoff && _landing_valid) {
		reject("Mission rejected: Add Takeoff item or remove Landing.\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_add_to_or_rm_land"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Mission rejected: Add Takeoff item or remove Landing");
		return false;
	}

	return true;
}

// Runs once, at the last item, when _has_takeoff and _landing_valid are complete. MIS_TKO_LAND_REQ
// selects what is demanded.
bool FeasibilityChecker::checkTakeoffLandAvailable()
{
	switch (_param_mis_takeoff_land_req) {
	case 1:
		if (!_has_takeoff) {
			reject("Mission rejected: Takeoff waypoint required.\t");
			/* EVENT
			 */
			events::send(events::ID("navigator_mis_takeoff_missing"), {events::LogLevel::Error, events::LogLevel::Info},
				     "Mission rejected: Takeoff waypoint required");
			return false;
		}

		return true;

	case 2:
		if (!_landing_valid) {
			reject("Mission rejected: Landing waypoint/pattern required.\t");
			/* EVENT
			 */
			events::send(events::ID("navigator_mis_land_missing"), {events::LogLevel::Error, events::LogLevel::Info},
				     "Mission rejected: Landing waypoint/pattern required");
			return false;
		}

		return true;

	case 3:
		// Both are demanded here, and one message covers either one missing. Value 4 differs in
		// that it also accepts a mission with neither.
		if (!_has_takeoff || !_landing_valid) {
			reject("Mission rejected: Takeoff or Landing item missing.\t");
			/* EVENT
			 */
			events::send(events::ID("navigator_mis_takeoff_or_land_missing"), {events::LogLevel::Error, events::LogLevel::Info},
				     "Mission rejected: Takeoff or Landing item missing");
			return false;
		}

		return true;

	case 4:
		return hasMissionBothOrNeitherTakeoffAndLanding();

	case 5:
		// The landed state is that of the first item's updateData(). On the ground the rule of
		// value 4 applies.
		if (_is_landed) {
			return hasMissionBothOrNeitherTakeoffAndLanding();
		}

		// In the air a takeoff is no longer asked for. What counts is a place to land, either in
		// the mission or as a VTOL approach known to the return function.
		if (_has_vtol_approach || _landing_valid) {
			return true;
		}

		reject("Mission rejected: Landing waypoint/pattern required.");
		/* EVENT
		 */
		events::send(events::ID("feasibility_mis_in_air_landing_req"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Mission rejected: Landing waypoint/pattern required");
		return false;

	// Zero and unknown values demand nothing.
	default:
		return true;
	}
}
