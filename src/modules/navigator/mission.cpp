/*
 * Mission (see mission.h): the AUTO_MISSION mode's item sequencing and its saved state.
 */
#define MODULE_NAME "navigator"

#include "mission.h"

#include "navigator.h"

#include <lib/geo/geo.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <float.h>
#include <stdio.h>

namespace
{

// Flies a mission by turning its current item into position setpoints and, where one item needs
// several stages, into a chain of work items. MissionBase loads the item into _mission_item and
// calls setActiveMissionItems, which rewrites that copy for the present stage, fills the triplet,
// issues the command and records the stage for the next call. As long as the recorded stage is not
// the default one, the mission index stays put and the same item is loaded afresh. The index is
// written to the store only while disarmed; _need_mission_save carries a save that has to wait.
constexpr int32_t kMissionCacheSize = 10;
constexpr hrt_abstime kMissionStateTimeoutUs = 5000000;

} // namespace

Mission::Mission(Navigator *navigator) :
	MissionBase(navigator, kMissionCacheSize, vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, "mission_dm_cache_miss")
{
}

void Mission::on_inactive()
{
	if (_need_mission_save && !_navigator->is_armed()) {
		save_mission_state();
	}

	MissionBase::on_inactive();
}

void Mission::on_activation()
{
	// The index can move from here on, so a save is due after the flight. The validity flag is
	// refreshed before the base activation because update_mission and set_mission_items both read
	// it there.
	_need_mission_save = true;
	check_mission_valid(true);
	_is_current_planned_mission_item_valid = isMissionValid();
	MissionBase::on_activation();
}

bool Mission::setNextMissionItem()
{
	return goToNextItem(true) == 0;
}

bool Mission::set_current_mission_index(uint16_t index)
{
	// Asking for the current index succeeds without restarting the item, even when the mission is
	// not valid.
	if (index == _mission.current_seq) {
		return true;
	}

	if (!_navigator->get_mission_result()->valid || index >= _mission.count) {
		return false;
	}

	// Jumps are resolved on the way, so the index reached can differ from the one asked for: if
	// item 4 is a jump to waypoint 1 with repeats left, asking for 4 sets 1.
	if (goToItem(index, true) != 0) {
		return false;
	}

	_is_current_planned_mission_item_valid = true;

	if (index == 0) {
		resetItemCache();
	}

	// update_mission goes before set_mission_items: it sets the mission type that the latter
	// requires and puts the work item back to its first stage.
	if (_active) {
		_navigator->reset_triplets();
		update_mission();
		set_mission_items();
	}

	_inactivation_index = -1;
	return true;
}

void Mission::save_mission_state()
{
	if (_navigator->is_armed()) {
		_need_mission_save = true;
		return;
	}

	_need_mission_save = false;
	mission_s stored{};

	if (_dataman_client.readSync(DM_KEY_MISSION_STATE, 0, reinterpret_cast<uint8_t *>(&stored), sizeof(mission_s),
				     kMissionStateTimeoutUs)) {
		// A write follows only when the same mission has a new index, such as 3 in the store and 7
		// here. After a failed read there is nothing to compare, and the state is written
		// regardless.
		if (stored.count != _mission.count || stored.mission_dataman_id != _mission.mission_dataman_id
		    || stored.mission_id != _mission.mission_id || stored.current_seq == _mission.current_seq) {
			// Another mission (its owner saves it) or nothing new.
			return;
		}

	} else {
		_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Invalid mission state.\t");
		/* EVENT
		 */
		events::send(events::ID("mission_invalid_mission_state"), events::LogLevel::Error, "Invalid mission state");
	}

	mission_s state = _mission;

	if (!_dataman_client.writeSync(DM_KEY_MISSION_STATE, 0, reinterpret_cast<uint8_t *>(&state), sizeof(mission_s),
				       kMissionStateTimeoutUs)) {
		VYR_ERR("Can't save mission state");
	}
}

bool Mission::do_need_move_to_takeoff()
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const float d_current = get_distance_to_next_waypoint(_mission_item.lat, _mission_item.lon, global.lat, global.lon);
	return d_current > _navigator->get_acceptance_radius();
}

void Mission::setActiveMissionItems()
{
	int32_t next_mission_items_index[2] {-1, -1};
	size_t num_found_items = 0;
	// Two items are enough: a gate uses the first as the current setpoint and the second as the
	// next one. Jumps are followed in this search without using up their repeats.
	getNextPositionItems(_mission.current_seq + 1, next_mission_items_index, num_found_items, 2);

	mission_item_s next_mission_items[2] {};
	size_t num_read = 0;

	for (size_t i = 0; i < num_found_items; i++) {
		if (!_dataman_cache.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id), next_mission_items_index[i],
					     reinterpret_cast<uint8_t *>(&next_mission_items[i]), sizeof(mission_item_s),
					     MAX_DATAMAN_LOAD_WAIT)) {
			// The items are used in order, so reading stops at the first failure: if the second of
			// two cannot be read, one usable item remains.
			break;
		}

		num_read++;
	}

	num_found_items = num_read;

	WorkItemType new_work_item_type = WORK_ITEM_TYPE_DEFAULT;
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	// The handlers below overwrite triplet.current; this copy shows at the end whether the target
	// really changed.
	const position_setpoint_s current_setpoint_copy = triplet.current;

	// Moving the index leaves the takeoff in _mission_item, so the new item has to be loaded
	// before going on.
	if (_navigator->is_fixed_wing() && !_navigator->get_land_detected()->landed
	    && (_mission_item.nav_cmd == NAV_CMD_TAKEOFF || _mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF)
	    && _work_item_type == WORK_ITEM_TYPE_DEFAULT) {
		// A fixed wing already in the air has no takeoff to fly.
		if (!setNextMissionItem() || !loadCurrentMissionItem()) {
			setEndOfMissionItems();
			return;
		}
	}

	if (item_contains_position(_mission_item)) {
		// Both handlers edit _mission_item in place and may put the original item into slot 0, so
		// they run before either is converted to a setpoint.
		handleTakeoff(new_work_item_type, next_mission_items, num_found_items);
		handleLanding(new_work_item_type, next_mission_items, num_found_items);

		if (new_work_item_type != WORK_ITEM_TYPE_PRECISION_LAND) {
			mission_item_to_position_setpoint(_mission_item, &triplet.current);
		}

		if ((_navigator->is_fixed_wing() && _mission_item.nav_cmd == NAV_CMD_WAYPOINT && isLanding())
		    || (_navigator->get_vstatus()->is_vtol && _navigator->is_rotary_wing()
			&& new_work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND)) {
			triplet.current.alt_acceptance_radius = FLT_MAX;
		}

		const bool brake_for_hold = _navigator->is_rotary_wing()
					    && (get_time_inside(_mission_item) > FLT_EPSILON || item_has_timeout(_mission_item));

		// A next setpoint is given only when the vehicle is to carry on past this item. A
		// multicopter that has to stay for a time, or until a timeout, gets none.
		if (_mission_item.autocontinue && !brake_for_hold && num_found_items > 0) {
			mission_item_to_position_setpoint(next_mission_items[0], &triplet.next);

		} else {
			triplet.next.valid = false;
		}

	} else if (item_contains_gate(_mission_item)) {
		if (num_found_items > 0) {
			mission_item_to_position_setpoint(next_mission_items[0], &triplet.current);
		}

		if (num_found_items > 1) {
			mission_item_to_position_setpoint(next_mission_items[1], &triplet.next);

		} else {
			triplet.next.valid = false;
		}

	} else {
		handleVtolTransition(new_work_item_type, next_mission_items, num_found_items);
	}

	// _work_item_type still names the stage just finished. Rebuilding an unchanged target keeps
	// the start of the leg in previous.
	if (_work_item_type != WORK_ITEM_TYPE_MOVE_TO_LAND && !position_setpoint_equal(&triplet.current,
			&current_setpoint_copy)) {
		triplet.previous = current_setpoint_copy;
	}

	issue_command(_mission_item);
	_work_item_type = new_work_item_type;
	reset_mission_item_reached();

	if (_mission_type == MissionType::MISSION_TYPE_MISSION) {
		set_mission_result();
	}

	publish_navigator_mission_item();
	_navigator->set_position_setpoint_triplet_updated();
}

// The command and the current stage pick the branch. A VTOL takeoff runs through CLIMB,
// ALIGN_HEADING and TRANSITION_AFTER_TAKEOFF, then flies to its point in the default stage. The
// item is reloaded between stages, so edits made here last for one stage.
void Mission::handleTakeoff(WorkItemType &new_work_item_type, mission_item_s next_mission_items[],
			    size_t &num_found_items)
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const bool landed = _navigator->get_land_detected()->landed;

	if (isfinite(_mission_init_climb_altitude_amsl) && _work_item_type == WORK_ITEM_TYPE_DEFAULT) {
		// Climb above the current position before flying to the first item.
		new_work_item_type = WORK_ITEM_TYPE_CLIMB;
		next_mission_items[0] = _mission_item;
		next_mission_items[0].nav_cmd = NAV_CMD_WAYPOINT;
		num_found_items = 1;

		// With home at 488 m and a climb to 520 m the operator reads 32.0 meters.
		const float height = _mission_init_climb_altitude_amsl - _navigator->get_home_position()->alt;
		char text[64];
		snprintf(text, sizeof(text), "Climb to %.1f meters above home\t", static_cast<double>(height));
		_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, text);
		/* EVENT
		 * @arg1 altitude
		 */
		events::send<float>(events::ID("mission_climb_before_start"), events::LogLevel::Info,
				    "Climb to {1:.1m_v} above home", height);

		_mission_item.nav_cmd = landed ? NAV_CMD_TAKEOFF : NAV_CMD_LOITER_TO_ALT;
		_mission_item.lat = global.lat;
		_mission_item.lon = global.lon;
		_mission_item.altitude = _mission_init_climb_altitude_amsl;
		_mission_item.altitude_is_relative = false;
		_mission_item.yaw = NAN;
		_mission_item.autocontinue = true;
		_mission_item.time_inside = 0.f;
		// Clearing the altitude makes this climb happen once; the next call goes on with the
		// reloaded item.
		_mission_init_climb_altitude_amsl = NAN;

	} else if (_mission_item.nav_cmd == NAV_CMD_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_DEFAULT
		   && _navigator->is_rotary_wing()) {
		_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
		_mission_item.yaw = NAN;

	} else if (_mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_DEFAULT) {
		new_work_item_type = WORK_ITEM_TYPE_CLIMB;
		_mission_item.yaw = NAN;

	} else if (_mission_item.nav_cmd == NAV_CMD_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_CLIMB) {
		_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
		_mission_item.yaw = NAN;

	} else if (_mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_CLIMB
		   && _navigator->is_rotary_wing() && !landed) {
		// The bearing is taken before the item's coordinates are replaced by the vehicle's own;
		// afterwards it would run from a point to itself.
		_mission_item.yaw = get_bearing_to_next_waypoint(global.lat, global.lon, _mission_item.lat, _mission_item.lon);
		_mission_item.force_heading = true;
		_mission_item.lat = global.lat;
		_mission_item.lon = global.lon;
		new_work_item_type = WORK_ITEM_TYPE_ALIGN_HEADING;

	} else if (_mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_ALIGN_HEADING
		   && _navigator->is_rotary_wing() && !landed) {
		// Within the acceptance radius the stage stays at the default, so the mission moves on
		// after the transition instead of flying to the takeoff point.
		if (do_need_move_to_takeoff()) {
			new_work_item_type = WORK_ITEM_TYPE_TRANSITION_AFTER_TAKEOFF;
		}

		set_vtol_transition_item(&_mission_item, 4);
		_mission_item.yaw = NAN;
		_navigator->get_position_setpoint_triplet()->current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;

	} else if (_mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_TRANSITION_AFTER_TAKEOFF) {
		new_work_item_type = WORK_ITEM_TYPE_DEFAULT;
		_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
		_mission_item.autocontinue = true;
		_mission_item.time_inside = 0.f;
	}
}

// Works in two passes over one item: the first turns the hovering vehicle towards the next
// position item, the second, with the item reloaded, lets its transition command be issued. With
// no position item ahead, or on the ground, the command goes out at once.
void Mission::handleVtolTransition(WorkItemType &new_work_item_type, mission_item_s next_mission_items[],
				   size_t &num_found_items)
{
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	if (_mission_item.nav_cmd == NAV_CMD_DO_VTOL_TRANSITION && _work_item_type == WORK_ITEM_TYPE_DEFAULT
	    && new_work_item_type == WORK_ITEM_TYPE_DEFAULT && _navigator->is_rotary_wing()
	    && !_navigator->get_land_detected()->landed && num_found_items > 0) {
		new_work_item_type = WORK_ITEM_TYPE_ALIGN_HEADING;
		set_align_mission_item(&_mission_item, &next_mission_items[0]);
		mission_item_to_position_setpoint(next_mission_items[0], &triplet.current);
	}

	if (_work_item_type == WORK_ITEM_TYPE_ALIGN_HEADING && new_work_item_type == WORK_ITEM_TYPE_DEFAULT) {
		triplet.previous = triplet.current;
		triplet.current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
	}
}
