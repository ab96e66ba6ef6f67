/*
 * RtlBase (see rtl_base.h).
 */
#include "rtl_base.h"

#include "navigator.h"

#include <float.h>

RtlBase::RtlBase(Navigator *navigator, int32_t dataman_cache_size_signed, const char *cache_miss_perf_name,
		 const mission_s &mission) :
	MissionBase(navigator, dataman_cache_size_signed, vehicle_status_s::NAVIGATION_STATE_AUTO_RTL,
		    cache_miss_perf_name)
{
	_mission = mission;
}

// An estimate marked invalid but freshly stamped, for a return that has no time to report.
rtl_time_estimate_s RtlBase::no_estimate() const
{
	rtl_time_estimate_s estimate{};
	estimate.timestamp = hrt_absolute_time();
	estimate.valid = false;
	return estimate;
}

// Gives the current item only while the mission mode is flying; -1 is what
// startAtIndexOrClosestItem takes as a request to search for the closest item.
int32_t RtlBase::missionIndexWhileInMission() const
{
	return _navigator->get_vstatus()->nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION ?
	       _mission.current_seq : -1;
}

// A negative index means joining the mission at the item closest to the vehicle, any other index
// is used as given.
void RtlBase::startAtIndexOrClosestItem(int32_t index)
{
	if (index < 0) {
		const vehicle_global_position_s &global = *_navigator->get_global_position();
		setMissionToClosestItem(global.lat, global.lon, global.alt, _navigator->get_home_position()->alt,
					*_navigator->get_vstatus());
		_is_current_planned_mission_item_valid = _mission.current_seq >= 0 && isMissionValid();

	} else {
		setMissionIndex(index);
		_is_current_planned_mission_item_valid = isMissionValid();
	}

	// Comes last because it overrides either result: on the ground there is no item to fly.
	if (_navigator->get_land_detected()->landed) {
		_is_current_planned_mission_item_valid = false;
	}
}

// Returns true if a transition item has been set up, and only then writes new_work_item_type. The
// check for the default work item keeps the transition from being issued again once
// finishActiveMissionItems has stored its type.
bool RtlBase::transitionToFixedWingFirst(WorkItemType &new_work_item_type)
{
	const vehicle_status_s &status = *_navigator->get_vstatus();

	if (!status.is_vtol || !_navigator->is_rotary_wing() || _navigator->get_land_detected()->landed
	    || _work_item_type != WORK_ITEM_TYPE_DEFAULT) {
		return false;
	}

	set_vtol_transition_item(&_mission_item, 4);
	_mission_item.yaw = _navigator->get_local_position()->heading;
	_navigator->get_position_setpoint_triplet()->current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
	new_work_item_type = WORK_ITEM_TYPE_TRANSITION_AFTER_TAKEOFF;
	return true;
}

// Strips the item of its action and waiting time so that it is simply passed. Loiter-to-altitude
// is kept for its height change. The current setpoint is saved as previous here, so this must run
// before the caller overwrites it.
void RtlBase::flyItemAsWaypoint()
{
	if (_mission_item.nav_cmd != NAV_CMD_LOITER_TO_ALT) {
		_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
	}

	_mission_item.autocontinue = true;
	_mission_item.time_inside = 0.f;

	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	triplet.previous = triplet.current;
}

void RtlBase::setForwardPositionItems(WorkItemType &new_work_item_type)
{
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	int32_t next_index = -1;
	size_t num_found_items = 0;
	getNextPositionItems(_mission.current_seq + 1, &next_index, num_found_items, 1);

	mission_item_s next_mission_items[1] {};

	// A next item that cannot be loaded is treated as absent, which later marks the next setpoint
	// invalid.
	if (num_found_items > 0
	    && !_dataman_cache.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id), next_index,
					reinterpret_cast<uint8_t *>(&next_mission_items[0]), sizeof(mission_item_s), MAX_DATAMAN_LOAD_WAIT)) {
		num_found_items = 0;
	}

	// handleLanding may change new_work_item_type, so the tests on it have to come after this.
	if (_mission_item.nav_cmd == NAV_CMD_LAND || _mission_item.nav_cmd == NAV_CMD_VTOL_LAND) {
		handleLanding(new_work_item_type, next_mission_items, num_found_items);

	} else {
		flyItemAsWaypoint();
	}

	if (num_found_items > 0) {
		mission_item_to_position_setpoint(next_mission_items[0], &triplet.next);

	} else {
		triplet.next.valid = false;
	}

	// Precision landing steers the current setpoint itself.
	if (new_work_item_type != WORK_ITEM_TYPE_PRECISION_LAND) {
		mission_item_to_position_setpoint(_mission_item, &triplet.current);
	}

	// An unlimited altitude acceptance means that only the horizontal position decides arrival. It
	// is set after the conversion above, which fills the current setpoint.
	if ((_navigator->is_fixed_wing() && _mission_item.nav_cmd == NAV_CMD_WAYPOINT && isLanding())
	    || (_navigator->get_vstatus()->is_vtol && _navigator->is_rotary_wing()
		&& new_work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND)) {
		triplet.current.alt_acceptance_radius = FLT_MAX;
	}
}

// Common last step once item and setpoints are complete. The triplet is flagged as updated at the
// very end, when nothing in it changes any more.
void RtlBase::finishActiveMissionItems(WorkItemType new_work_item_type)
{
	issue_command(_mission_item);
	_work_item_type = new_work_item_type;
	reset_mission_item_reached();

	if (_mission_type == MissionType::MISSION_TYPE_MISSION) {
		set_mission_result();
	}

	publish_navigator_mission_item();
	_navigator->set_position_setpoint_triplet_updated();
}
