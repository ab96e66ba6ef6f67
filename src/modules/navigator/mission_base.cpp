/*
 * MissionBase (see mission_base.h): item access with DO_JUMP resolution, mission intake and
 * validity, activation and resume, sequencing, replays of cached command items.
 */
#define MODULE_NAME "navigator"

#include "mission_base.h"

#include "mission_feasibility_checker.h"
#include "navigator.h"

#include <lib/geo/geo.h>
#include <lib/matrix/matrix/math.hpp>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

using matrix::wrap_pi;

namespace
{

// Runs a stored mission: takes in new missions, has them checked, resolves jumps between items and
// drives the setpoint triplet. An active cycle reads its inputs, sends commands waiting to be
// replayed, and moves on when the item is reached, with the derived class's setActiveMissionItems
// building the setpoints. _mission holds the index and the store area, _mission_item is an
// editable copy of the item being flown, and _work_item_type keeps the index still while one item
// takes several stages. update_mission has to run before set_mission_items, which needs the
// mission type it sets.
bool area_is_mission(uint8_t dataman_id)
{
	return dataman_id == DM_KEY_WAYPOINTS_OFFBOARD_0 || dataman_id == DM_KEY_WAYPOINTS_OFFBOARD_1;
}

// The lower bound is applied last, so an empty mission gives 0: with count 0, index 5 becomes -1
// and then 0. With count 4, index 7 becomes 3.
int32_t clamp_index(int32_t index, int32_t count)
{
	if (index > count - 1) { index = count - 1; }

	if (index < 0) { index = 0; }

	return index;
}

} // namespace

// The sign of the cache size gives the direction of the read-ahead and its magnitude the number of
// entries, hence the abs() here while the signed value is kept.
MissionBase::MissionBase(Navigator *navigator, int32_t dataman_cache_size_signed, uint8_t navigator_state_id,
			 const char *cache_miss_perf_name) :
	MissionBlock(navigator, navigator_state_id),
	ModuleParams(navigator),
	_dataman_cache(cache_miss_perf_name, static_cast<uint32_t>(abs(dataman_cache_size_signed))),
	_dataman_client(_dataman_cache.client()),
	_dataman_cache_size_signed(dataman_cache_size_signed)
{
	// Index 0 is a real item, so -1 stands for a mission without a landing sequence.
	_mission.land_start_index = -1;
	_mission.land_index = -1;
	_mission.mission_dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
	_mission.fence_dataman_id = DM_KEY_FENCE_POINTS_0;
	_mission_pub.advertise();
}

// An empty mission with index 0 passes the index test, so code that wants to fly has to check the
// count as well, as update_mission does. The last term is the verdict of the latest feasibility
// check.
bool MissionBase::isMissionValid() const
{
	return (_mission.current_seq < _mission.count || (_mission.count == 0 && _mission.current_seq == 0))
	       && area_is_mission(_mission.mission_dataman_id) && _mission.timestamp != 0
	       && _navigator->get_mission_result()->valid;
}

void MissionBase::updateMavlinkMission()
{
	if (!_mission_sub.updated()) {
		return;
	}

	mission_s new_mission{};
	_mission_sub.update(&new_mission);

	// Both comparisons use the record as sent, before it is adjusted and stored. With our index at
	// 5, a record carrying -1 counts as changed even if the clamp below then gives 5 again.
	const bool items_changed = new_mission.mission_dataman_id != _mission.mission_dataman_id
				   || new_mission.mission_id != _mission.mission_id;
	const bool mission_changed = items_changed || new_mission.current_seq != _mission.current_seq;

	// Being at item 6 when a mission of 4 items arrives with a negative index leads to index 3,
	// its last item.
	if (new_mission.current_seq < 0) {
		// Keep the index we had, within the new mission.
		new_mission.current_seq = clamp_index(_mission.current_seq, new_mission.count);
	}

	// The verdict was reached against another geofence. Clearing the flag makes a later cycle
	// check again once the new fence is reported ready.
	if (new_mission.geofence_id != _mission.geofence_id) {
		_mission_checked = false;
	}

	_mission = new_mission;

	if (mission_changed) {
		onMissionUpdate(items_changed);
	}

	_is_current_planned_mission_item_valid = isMissionValid();
}

void MissionBase::onMissionUpdate(bool has_mission_items_changed)
{
	if (has_mission_items_changed) {
		// The cached items may come from the old mission. An index of -1 differs from that of a
		// mission in progress, so the read-ahead starts again.
		_dataman_cache.invalidate();
		_load_mission_index = -1;

		// If home, position or fence are not ready yet, the check is left to on_inactive or
		// run_pending_feasibility_check.
		if (canRunMissionFeasibility()) {
			_mission_checked = true;
			check_mission_valid(true);

		} else {
			_mission_checked = false;
		}
	}

	if (_active) {
		_mission_has_been_activated = true;
		_navigator->reset_triplets();
		update_mission();
		set_mission_items();

	} else {
		// The new items have not been flown, so checkMissionRestart must not take them for a
		// mission that has ended.
		if (has_mission_items_changed) {
			_mission_has_been_activated = false;
		}

		// The result names the current item even while the mode is inactive: a ground station
		// that set it hears it back, and a result made before this update is followed by this one.
		set_mission_result();
	}

	// The place where the mode was left refers to the mission or index before this update and must
	// not steer the next activation.
	_inactivation_index = -1;
}

// Comparing the fence ids keeps the check from running on a status that still describes an earlier
// fence.
bool MissionBase::canRunMissionFeasibility()
{
	const home_position_s &home = *_navigator->get_home_position();
	return home.valid_alt && home.valid_hpos && _navigator->get_global_position()->timestamp != 0
	       && _geofence_status.timestamp != 0 && _geofence_status.geofence_id == _mission.geofence_id
	       && _geofence_status.status == geofence_status_s::GF_STATUS_READY;
}

void MissionBase::check_mission_valid(bool forced)
{
	mission_result_s &result = *_navigator->get_mission_result();
	const uint32_t home_count = _navigator->get_home_position()->update_count;

	// The verdict depends on the mission, the fence and the home position; if none of the three
	// has changed, an unforced call keeps the old one.
	if (!forced && result.mission_id == _mission.mission_id && result.geofence_id == _mission.geofence_id
	    && result.home_position_counter == home_count) {
		return;
	}

	result.mission_id = _mission.mission_id;
	result.geofence_id = _mission.geofence_id;
	result.home_position_counter = home_count;

	MissionFeasibilityChecker checker(_navigator, _dataman_client);
	result.valid = checker.checkMissionFeasible(_mission);
	result.seq_total = _mission.count;
	// 0 would name the first item, so -1 says that no item has been reached.
	result.seq_reached = -1;
	result.failure = false;
	set_mission_result();

	if (!result.valid && _mission.count > 0) {
		VYR_WARN("mission check failed");
	}
}

void MissionBase::update_inputs()
{
	geofence_status_s geofence_status{};

	// The fence status is taken in before the mission, because a new mission may start the
	// feasibility check at once, and that check compares the status with the mission's fence id.
	if (_geofence_status_sub.update(&geofence_status)) {
		_geofence_status = geofence_status;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update{};
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	updateMavlinkMission();
}

void MissionBase::run_pending_feasibility_check()
{
	if (!_mission_checked && canRunMissionFeasibility()) {
		// Setting the flag first makes this a single attempt, whatever the verdict. The verdict
		// can change whether the mission may be flown, so the items are set up again afterwards.
		_mission_checked = true;
		check_mission_valid(false);
		_is_current_planned_mission_item_valid = isMissionValid();
		update_mission();
		set_mission_items();
	}
}

void MissionBase::on_inactive()
{
	update_inputs();

	// The same check as in the active mode, but without building setpoints, since the triplet is
	// not this mode's to write while it is inactive.
	if (!_mission_checked && canRunMissionFeasibility()) {
		_mission_checked = true;
		check_mission_valid(false);
		_is_current_planned_mission_item_valid = isMissionValid();
	}

	// Remembered until the next activation, where it separates a new flight from a mode change in
	// the air.
	if (!_navigator->is_armed()) {
		_system_disarmed_while_inactive = true;
	}
}

void MissionBase::checkMissionRestart()
{
	// With 5 items and the index at 4, a disarm while inactive leads back to item 0 on the next
	// activation. Without the disarm the mission stays at its last item.
	if (_system_disarmed_while_inactive && _mission_has_been_activated && _mission.count > 0
	    && _mission.current_seq == _mission.count - 1) {
		// The mission had ended at its last item: fly it again from the start.
		setMissionIndex(0);
		_inactivation_index = -1;
		_is_current_planned_mission_item_valid = isMissionValid();
		// Repeats used up in the last run would otherwise make the new run pass straight over its
		// jumps.
		resetMissionJumpCounter();
		_navigator->reset_cruising_speed();
		_navigator->reset_vroi();
		set_mission_result();
	}
}

void MissionBase::on_activation()
{
	// This has to come first: it reads the two flags that are overwritten just below.
	checkMissionRestart();

	_mission_has_been_activated = true;
	_system_disarmed_while_inactive = false;

	update_mission();

	// The commands of the items already passed are collected; the current item is left out because
	// set_mission_items issues it anyway. At index 7, items 0 to 6 are read.
	if (_mission.current_seq > 0) {
		updateCachedItemsUpToIndex(_mission.current_seq - 1);
	}

	int32_t resume_index = _inactivation_index > 0 ? _inactivation_index : 0;

	// If the mode was left on the way to item 7 with the camera triggering, and the last position
	// item before it is 5, the mission goes back to 5. Speed and trigger are then held back until
	// the index has passed 5.
	if (_inactivation_index > 0 && cameraWasTriggering()) {
		size_t num_found_items = 0;
		getPreviousPositionItems(_inactivation_index, &resume_index, num_found_items, 1);

		if (num_found_items == 1) {
			// Fly the survey leg again from its start; the trigger follows once aligned.
			setMissionIndex(resume_index);
			_align_heading_necessary = true;
			_speed_replayed_on_activation = false;

		} else {
			// There is no earlier position to go back to, so the mission goes on from where it is
			// and the speed applies at once.
			replayCachedSpeedChangeItems();
			_speed_replayed_on_activation = true;
		}

	} else {
		replayCachedSpeedChangeItems();
		_speed_replayed_on_activation = true;
	}

	// Needs the final index, so it follows the step back above, and it sets the climb altitude
	// that the takeoff handling in set_mission_items uses.
	checkClimbRequired(_mission.current_seq);
	set_mission_items();

	// Taken after a possible step back: on_active holds commands until the index is greater than
	// this.
	_mission_activation_index = _mission.current_seq;
	_inactivation_index = -1;
	_navigator->reset_cruising_speed();
}

void MissionBase::on_active()
{
	// A new mission can replace the index and the items here, so the steps below work on the
	// result.
	update_inputs();
	updateDatamanCache();
	updateMissionAltAfterHomeChanged();

	run_pending_feasibility_check();

	// The start of the repeated leg has been reached. An item without a heading is turned towards
	// the next position item, and clearing the reached state makes the vehicle meet the item once
	// more, this time with the forced heading, before the mission goes on.
	if (_align_heading_necessary && is_mission_item_reached_or_completed()) {
		int32_t next_index = -1;
		size_t num_found_items = 0;
		getNextPositionItems(_mission.current_seq + 1, &next_index, num_found_items, 1);
		mission_item_s next_item{};

		if (num_found_items > 0 && !isfinite(_mission_item.yaw)
		    && _dataman_cache.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id), next_index,
					       reinterpret_cast<uint8_t *>(&next_item), sizeof(next_item), MAX_DATAMAN_LOAD_WAIT)) {
			_mission_item.yaw = get_bearing_to_next_waypoint(_mission_item.lat, _mission_item.lon, next_item.lat,
					    next_item.lon);
			_mission_item.force_heading = true;
		}

		mission_item_to_position_setpoint(_mission_item, &_navigator->get_position_setpoint_triplet()->current);
		reset_mission_item_reached();
		_navigator->set_position_setpoint_triplet_updated();
		_align_heading_necessary = false;
	}

	replayCachedCameraModeItems();

	// The gimbal commands wait until the initial climb is over.
	if (_work_item_type != WORK_ITEM_TYPE_CLIMB) {
		replayCachedGimbalItems();
	}

	// The index has to have moved past the activation item, so triggering begins on the leg itself
	// and not on the way back to it. The replay empties the slot, which makes this condition false
	// in later cycles.
	if (_mission_activation_index < _mission.current_seq && cameraWasTriggering()) {
		replayCachedTriggerItems();
	}

	if (!_speed_replayed_on_activation && _mission_activation_index < _mission.current_seq) {
		replayCachedSpeedChangeItems();
		_speed_replayed_on_activation = true;
	}

	if (_mission_type != MissionType::MISSION_TYPE_NONE && is_mission_item_reached_or_completed()) {
		// A climb is a stage put in before the item proper, so its end is not reported as the item
		// being reached.
		if (_work_item_type != WORK_ITEM_TYPE_CLIMB) {
			set_mission_item_reached();
		}

		// advance_mission leaves the index alone while a stage is pending; set_mission_items then
		// builds the next stage of the same item.
		if (_mission_item.autocontinue) {
			advance_mission();
			set_mission_items();
		}
	}

	const bool roi_steers_heading = _param_mis_mnt_yaw_ctl.get() == 0 && _navigator->is_rotary_wing()
					&& _navigator->get_vroi().mode != vehicle_roi_s::ROI_NONE;

	// heading_sp_update and the hold both write the setpoint's yaw, so only one of them runs in a
	// cycle.
	if (!roi_steers_heading) {
		keep_heading_on_hold_item();
	}

	if (roi_steers_heading) {
		if (_mission_item.nav_cmd == NAV_CMD_LAND) {
			if (_navigator->abort_landing()) {
				do_abort_landing();
			}

		} else if (_mission_item.nav_cmd == NAV_CMD_TAKEOFF || _mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF
			   || _mission_item.nav_cmd == NAV_CMD_DO_VTOL_TRANSITION || _mission_item.nav_cmd == NAV_CMD_VTOL_LAND
			   || _work_item_type == WORK_ITEM_TYPE_ALIGN_HEADING) {
			// The vehicle's heading is not the ROI's here.

		} else {
			heading_sp_update();
		}

	} else if (_mission_item.nav_cmd == NAV_CMD_LAND && _navigator->abort_landing()) {
		do_abort_landing();
	}

	// Precision landing is run by hand from here: it is called as long as its stage lasts and shut
	// down in the first cycle after the stage has changed.
	PrecLand &precland = _navigator->get_precland();

	if (_work_item_type == WORK_ITEM_TYPE_PRECISION_LAND) {
		precland.on_active();

	} else if (precland.is_activated()) {
		precland.on_inactivation();
	}

	// Comes last because the steps above may have replaced or edited _mission_item.
	updateAltToAvoidTerrainCollisionAndRepublishTriplet(_mission_item);
}

void MissionBase::on_inactivation()
{
	_navigator->disable_camera_trigger();
	_navigator->stop_capturing_images();

	if (!_navigator->get_land_detected()->landed) {
		_navigator->activate_set_gimbal_neutral_timer(hrt_absolute_time());
	}

	PrecLand &precland = _navigator->get_precland();

	if (precland.is_activated()) {
		precland.on_inactivation();
	}

	// Stages do not survive a mode change: the item starts again from its first stage when the
	// mode returns.
	_work_item_type = WORK_ITEM_TYPE_DEFAULT;
	_navigator->get_mission_result()->seq_reached = -1;
	_navigator->set_mission_result_updated();
	_mission_type = MissionType::MISSION_TYPE_NONE;
	// Marks where the mission was left; on_activation uses it to find the start of an interrupted
	// camera leg.
	_inactivation_index = _mission.current_seq;
}

// Decides whether there is a mission to fly and prepares a clean start at the current index. The
// caller has to refresh _is_current_planned_mission_item_valid beforehand and call
// set_mission_items afterwards for the setpoints.
void MissionBase::update_mission()
{
	if (_mission.count > 0 && _is_current_planned_mission_item_valid && isMissionValid()) {
		// The message goes out on the change from no mission to a running one, not on later calls
		// within the same run.
		if (_mission_type == MissionType::MISSION_TYPE_NONE) {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, "Executing Mission\t");
			/* EVENT
			 */
			events::send(events::ID("mission_execute"), events::LogLevel::Info, "Executing Mission");
		}

		_mission_type = MissionType::MISSION_TYPE_MISSION;

	} else {
		if (_navigator->get_land_detected()->landed) {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "No valid mission available, refusing takeoff\t");
			/* EVENT
			 */
			events::send(events::ID("mission_not_valid_refuse"), {events::LogLevel::Error, events::LogLevel::Disabled},
				     "No valid mission available, refusing takeoff");

		} else {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "No valid mission available, loitering\t");
			/* EVENT
			 */
			events::send(events::ID("mission_not_valid_loiter"), {events::LogLevel::Error, events::LogLevel::Disabled},
				     "No valid mission available, loitering");
		}

		_mission_type = MissionType::MISSION_TYPE_NONE;
	}

	_navigator->reset_vroi();

	mission_result_s &result = *_navigator->get_mission_result();

	if (result.valid) {
		// A stage left over from the item flown before would make the handlers start the new item
		// in the middle.
		_work_item_type = WORK_ITEM_TYPE_DEFAULT;
		result.failure = false;
		result.seq_reached = -1;
		result.seq_total = _mission.count;

		// Nothing comes before the first item, so there are no earlier commands to replay.
		if (_mission.current_seq == 0) {
			resetItemCache();
			_last_speed_change_item = {};
		}
	}

	set_mission_result();
}

void MissionBase::set_mission_items()
{
	// The load stands last, so the store is read, and a failure reported to the operator, only for
	// a mission that may be flown. If one of the conditions fails, the mission ends and the mode
	// is reported complete.
	if (_is_current_planned_mission_item_valid && _mission_type == MissionType::MISSION_TYPE_MISSION
	    && isMissionValid() && loadCurrentMissionItem()) {
		// Changes the working copy and not the stored item. It has to happen before the handlers
		// run, because they choose by command.
		if (_mission_item.nav_cmd == NAV_CMD_LAND && _navigator->force_vtol()) {
			_mission_item.nav_cmd = NAV_CMD_VTOL_LAND;
		}

		setActiveMissionItems();

	} else {
		setEndOfMissionItems();
		_navigator->mode_completed(getNavigatorStateId());
	}
}

// In the air, an existing position or loiter setpoint is kept as the place to hold; the vehicle's
// own position is used when there is no such setpoint. On the ground the vehicle idles.
void MissionBase::setEndOfMissionItems()
{
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	if (_navigator->get_land_detected()->landed) {
		set_idle_item(&_mission_item);

	} else if (triplet.current.valid && (triplet.current.type == position_setpoint_s::SETPOINT_TYPE_POSITION
					     || triplet.current.type == position_setpoint_s::SETPOINT_TYPE_LOITER)) {
		setLoiterItemFromCurrentPositionSetpoint(&_mission_item);

	} else {
		setLoiterItemFromCurrentPosition(&_mission_item);
	}

	triplet.previous.valid = false;
	mission_item_to_position_setpoint(_mission_item, &triplet.current);
	triplet.next.valid = false;

	_navigator->get_mission_result()->finished = true;
	_navigator->set_mission_result_updated();
	publish_navigator_mission_item();
	_navigator->set_position_setpoint_triplet_updated();
	// With no mission type, on_active stops advancing, so the hold stays until a mission is set up
	// again.
	_mission_type = MissionType::MISSION_TYPE_NONE;
}

void MissionBase::advance_mission()
{
	// An item with stages left is not finished, so the index waits until the default stage has
	// been flown.
	if (_work_item_type != WORK_ITEM_TYPE_DEFAULT || _mission_type == MissionType::MISSION_TYPE_NONE) {
		return;
	}

	_is_current_planned_mission_item_valid = setNextMissionItem();

	// No next item could be taken, and the index has not moved. The cleared flag makes the
	// set_mission_items call that follows end the mission.
	if (!_is_current_planned_mission_item_valid) {
		if (_navigator->get_land_detected()->landed) {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, "Mission finished, landed\t");
			/* EVENT
			 */
			events::send(events::ID("mission_finished"), events::LogLevel::Info, "Mission finished, landed");

		} else {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, "Mission finished, loitering\t");
			/* EVENT
			 */
			events::send(events::ID("mission_finished_loiter"), events::LogLevel::Info, "Mission finished, loitering");
		}

		// At the real end the jump repeats are restored for another run. If the advance failed
		// earlier, for instance on an unreadable item, they are kept.
		if (_mission.current_seq == _mission.count - 1) {
			resetMissionJumpCounter();
		}
	}
}

void MissionBase::set_mission_item_reached()
{
	_navigator->get_mission_result()->seq_reached = _mission.current_seq;
	_navigator->set_mission_result_updated();
	reset_mission_item_reached();
}

void MissionBase::set_mission_result()
{
	mission_result_s &result = *_navigator->get_mission_result();
	result.finished = false;
	// The field is unsigned, so a negative index is reported as 0 rather than wrapping to 65535.
	result.seq_current = _mission.current_seq > 0 ? static_cast<uint16_t>(_mission.current_seq) : 0;
	_navigator->set_mission_result_updated();
}

// Overwrites _mission_item and with it the edits made for an earlier stage; the stage handlers
// rely on getting the item as stored.
bool MissionBase::loadCurrentMissionItem()
{
	const bool success = _dataman_cache.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id),
			     _mission.current_seq, reinterpret_cast<uint8_t *>(&_mission_item), sizeof(mission_item_s),
			     MAX_DATAMAN_LOAD_WAIT);

	if (!success) {
		_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Mission item could not be set.\t");
		/* EVENT
		 */
		events::send(events::ID("mission_item_set_failed"), events::LogLevel::Error, "Mission item could not be set");
	}

	return success;
}

void MissionBase::updateDatamanCache()
{
	// Runs once per index. The end is exclusive: with a size of 10, 25 items and index 3, items 3
	// to 12 are requested. A negative size walks towards item 0 instead.
	if (_mission.count > 0 && _mission.current_seq != _load_mission_index) {
		const int32_t start_index = clamp_index(_mission.current_seq, _mission.count);
		const int32_t end_index = clamp_index(start_index + _dataman_cache_size_signed, _mission.count);
		const int32_t step = _dataman_cache_size_signed >= 0 ? 1 : -1;

		for (int32_t index = start_index; index != end_index; index += step) {
			_dataman_cache.load(static_cast<dm_item_t>(_mission.mission_dataman_id), index);
		}

		_load_mission_index = _mission.current_seq;
	}

	_dataman_cache.update();
}

// Follows jumps from mission_index until it finds an ordinary item, and writes both outputs only
// on success. With execute_jump false, jumps are stepped over; with write_jumps false, a search
// ahead can follow a jump without using up a repeat. Returns -1 for an index or jump target
// outside the mission and for a failed read.
int MissionBase::getNonJumpItem(int32_t &mission_index, mission_item_s &mission, bool execute_jump, bool write_jumps,
				bool mission_direction_backward)
{
	if (mission_index >= _mission.count || mission_index < 0) {
		return -1;
	}

	int32_t new_mission_index = mission_index;
	mission_item_s new_mission{};

	// Without a limit, two jumps that point at each other would keep a search that does not count
	// repeats here forever.
	for (int i = 0; i < MAX_JUMP_ITERATION; i++) {
		if (!_dataman_cache.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id), new_mission_index,
					     reinterpret_cast<uint8_t *>(&new_mission), sizeof(mission_item_s), MAX_DATAMAN_LOAD_WAIT)) {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Waypoint could not be read.\t");
			/* EVENT
			 * @arg1 index
			 */
			events::send<uint16_t>(events::ID("mission_failed_to_read_wp"), events::LogLevel::Error,
					       "Waypoint {1} could not be read", static_cast<uint16_t>(new_mission_index));
			return -1;
		}

		if (new_mission.nav_cmd != NAV_CMD_DO_JUMP) {
			break;
		}

		if (new_mission.do_jump_mission_index >= _mission.count || new_mission.do_jump_mission_index < 0) {
			VYR_ERR("Do Jump mission index is out of bounds.");
			return -1;
		}

		// A jump at item 5 to item 2 with 3 repeats, one of them used, is counted up to 2, reports
		// 1 remaining and leads to item 2. Once all 3 are used, item 6 follows.
		if (new_mission.do_jump_current_count < new_mission.do_jump_repeat_count && execute_jump) {
			if (write_jumps) {
				new_mission.do_jump_current_count++;

				if (!_dataman_cache.writeWait(static_cast<dm_item_t>(_mission.mission_dataman_id), new_mission_index,
							      reinterpret_cast<uint8_t *>(&new_mission), sizeof(mission_item_s), kDatamanWriteWaitUs)) {
					_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "DO JUMP waypoint could not be written.\t");
					/* EVENT
					 */
					events::send(events::ID("mission_failed_to_write_do_jump"), events::LogLevel::Error,
						     "DO JUMP waypoint could not be written");
				}

				mission_result_s &result = *_navigator->get_mission_result();
				result.item_do_jump_changed = true;
				result.item_changed_index = static_cast<uint16_t>(new_mission_index);
				result.item_do_jump_remaining = new_mission.do_jump_repeat_count - new_mission.do_jump_current_count;
				_navigator->set_mission_result_updated();
			}

			new_mission_index = new_mission.do_jump_mission_index;

		} else if (mission_direction_backward) {
			new_mission_index--;

		} else {
			new_mission_index++;
		}

		// Stepping over a used-up jump at the very end leaves the mission, which callers see as
		// having no further item.
		if (new_mission_index < 0 || new_mission_index >= _mission.count) {
			return -1;
		}
	}

	mission_index = new_mission_index;
	mission = new_mission;
	return 0;
}

int MissionBase::goToItem(int32_t index, bool execute_jump, bool mission_direction_backward)
{
	mission_item_s item{};

	// index is a local copy that comes back as the resolved item, so the mission lands on the
	// target of a jump and not on the jump itself. After a failure the old index stands.
	if (getNonJumpItem(index, item, execute_jump, true, mission_direction_backward) != 0) {
		return -1;
	}

	setMissionIndex(index);
	return 0;
}

int MissionBase::goToNextItem(bool execute_jump)
{
	if (_mission.current_seq + 1 >= _mission.count) {
		return -1;
	}

	return goToItem(_mission.current_seq + 1, execute_jump);
}

int MissionBase::goToPreviousItem(bool execute_jump)
{
	if (_mission.current_seq <= 0) {
		return -1;
	}

	// The backward flag makes a jump that is not taken lead to the item before it: from 5, with
	// such a jump at 4, the mission goes to 3.
	return goToItem(_mission.current_seq - 1, execute_jump, true);
}

int MissionBase::goToNextPositionItem(bool execute_jump)
{
	int32_t index = -1;
	size_t num_found_items = 0;
	getNextPositionItems(_mission.current_seq + 1, &index, num_found_items, 1);

	if (num_found_items == 0) {
		return -1;
	}

	setMissionIndex(index);
	(void)execute_jump;
	return 0;
}

int MissionBase::goToPreviousPositionItem(bool execute_jump)
{
	int32_t index = -1;
	size_t num_found_items = 0;
	getPreviousPositionItems(_mission.current_seq, &index, num_found_items, 1);

	if (num_found_items == 0) {
		return -1;
	}

	setMissionIndex(index);
	(void)execute_jump;
	return 0;
}

// Searches from start_index inclusive. items_index needs room for max_num_items entries; those
// beyond num_found_items are left untouched, so callers must check the number first.
void MissionBase::getNextPositionItems(int32_t start_index, int32_t items_index[], size_t &num_found_items,
				       uint8_t max_num_items)
{
	num_found_items = 0;
	int32_t next_mission_index = start_index;

	while (num_found_items < max_num_items && next_mission_index < _mission.count) {
		mission_item_s next_mission_item{};

		// The index itself is moved to the resolved item. If item 4 jumps to waypoint 1, then 1 is
		// stored and the search goes on at 2, in the order of flight.
		if (getNonJumpItem(next_mission_index, next_mission_item, true, false, false) != 0) {
			break;
		}

		if (item_contains_position(next_mission_item)) {
			items_index[num_found_items++] = next_mission_index;
		}

		next_mission_index++;
	}
}

// Unlike the forward search, this one leaves out start_index: given 7, it begins at 6 and walks
// towards item 0.
void MissionBase::getPreviousPositionItems(int32_t start_index, int32_t items_index[], size_t &num_found_items,
		uint8_t max_num_items)
{
	num_found_items = 0;
	int32_t next_mission_index = start_index - 1;

	while (num_found_items < max_num_items && next_mission_index >= 0) {
		mission_item_s next_mission_item{};

		if (getNonJumpItem(next_mission_index, next_mission_item, true, false, true) != 0) {
			break;
		}

		if (item_contains_position(next_mission_item)) {
			items_index[num_found_items++] = next_mission_index;
		}

		next_mission_index--;
	}
}

// Moves and publishes the index and nothing more; loading the item and rebuilding the triplet are
// up to the caller.
void MissionBase::setMissionIndex(int32_t index)
{
	if (index != _mission.current_seq) {
		_mission.current_seq = index;
		_mission.timestamp = hrt_absolute_time();
		_mission_pub.publish(_mission);
		// Our own record must not look like a new mission from outside.
		mission_s own{};
		_mission_sub.update(&own);
	}
}

// Compares the distance in space, height included, to the items that have a position. The strict
// comparison keeps the earlier of two equally near items.
void MissionBase::setMissionToClosestItem(double lat, double lon, float alt, float home_alt,
		const vehicle_status_s &vehicle_status)
{
	int32_t min_dist_index = -1;
	float min_dist = FLT_MAX;

	for (int32_t index = 0; index < _mission.count; index++) {
		mission_item_s item{};

		if (!_dataman_cache.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id), index,
					     reinterpret_cast<uint8_t *>(&item), sizeof(mission_item_s), MAX_DATAMAN_LOAD_WAIT)) {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Could not set mission closest to position.\t");
			/* EVENT
			 */
			events::send(events::ID("mission_failed_set_closest"), events::LogLevel::Error,
				     "Could not set mission closest to position");
			setMissionIndex(-1);
			return;
		}

		if (!item_contains_position(item)) {
			continue;
		}

		// A plain fixed wing does not join the mission at its touchdown point; a VTOL may.
		if (item.nav_cmd == NAV_CMD_LAND && vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING
		    && !vehicle_status.is_vtol) {
			continue;
		}

		float dist_xy = 0.f;
		float dist_z = 0.f;
		const float dist = get_distance_to_point_global_wgs84(item.lat, item.lon,
				   get_absolute_altitude_for_item(item, home_alt), lat, lon, alt, &dist_xy, &dist_z);

		if (dist < min_dist) {
			min_dist = dist;
			min_dist_index = index;
		}
	}

	setMissionIndex(min_dist_index);
}

// The used repeats are kept inside the stored jump items, so the whole mission is walked and its
// jumps rewritten. The walk stops at the first failed read or write and leaves the later items as
// they are.
void MissionBase::resetMissionJumpCounter()
{
	for (int32_t index = 0; index < _mission.count; index++) {
		mission_item_s item{};

		if (!_dataman_client.readSync(static_cast<dm_item_t>(_mission.mission_dataman_id), index,
					      reinterpret_cast<uint8_t *>(&item), sizeof(mission_item_s), MAX_DATAMAN_LOAD_WAIT)) {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Mission could not reset jump count.\t");
			/* EVENT
			 */
			events::send(events::ID("mission_failed_set_jump_count"), events::LogLevel::Error,
				     "Mission could not reset jump count");
			return;
		}

		if (item.nav_cmd == NAV_CMD_DO_JUMP) {
			item.do_jump_current_count = 0;

			if (!_dataman_cache.writeWait(static_cast<dm_item_t>(_mission.mission_dataman_id), index,
						      reinterpret_cast<uint8_t *>(&item), sizeof(mission_item_s), kDatamanWriteWaitUs)) {
				VYR_ERR("Could not write mission item for jump count reset.");
				return;
			}
		}
	}
}

// Chooses the landing stage from the vehicle type and _work_item_type. A VTOL in forward flight
// first flies to the landing point, then transitions back, and is handled as a multicopter by the
// lower part from then on.
void MissionBase::handleLanding(WorkItemType &new_work_item_type, mission_item_s next_mission_items[],
				size_t &num_found_items)
{
	const vehicle_status_s &status = *_navigator->get_vstatus();
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const bool landed = _navigator->get_land_detected()->landed;
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	const bool on_landing_item = _mission_item.nav_cmd == NAV_CMD_LAND || _mission_item.nav_cmd == NAV_CMD_VTOL_LAND;

	if (!on_landing_item) {
		return;
	}

	if (status.is_vtol && _navigator->is_fixed_wing() && _mission_item.nav_cmd == NAV_CMD_VTOL_LAND) {
		_mission_item.yaw = NAN;

		if (!landed) {
			if (_work_item_type == WORK_ITEM_TYPE_DEFAULT) {
				new_work_item_type = WORK_ITEM_TYPE_MOVE_TO_LAND;
				// Saved before the edits below, so the next setpoint is the landing itself while
				// the current one is a waypoint over it.
				next_mission_items[0] = _mission_item;
				num_found_items = 1;

				const bool position_sp = triplet.current.valid
							 && triplet.current.type == position_setpoint_s::SETPOINT_TYPE_POSITION;
				// The commanded altitude is preferred to the measured one: with a setpoint at 60 m
				// and the vehicle at 58 m, it flies on at 60 m.
				_mission_item.altitude = position_sp ? triplet.current.alt : global.alt;
				_mission_item.altitude_is_relative = false;
				_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
				_mission_item.autocontinue = true;
				_mission_item.time_inside = 0.f;
				_mission_item.vtol_back_transition = true;
				_navigator->reset_position_setpoint(triplet.previous);

			} else if (_work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND) {
				set_vtol_transition_item(&_mission_item, 3);
				new_work_item_type = WORK_ITEM_TYPE_MOVE_TO_LAND_AFTER_TRANSITION;
			}
		}

		return;
	}

	_mission_item.yaw = NAN;

	if (landed) {
		return;
	}

	// With an acceptance radius of 10 m, a vehicle 25 m away flies over first. Once that stage is
	// done the condition no longer holds, even if the vehicle has drifted off again, so the
	// descent follows and the move is not repeated.
	if (_navigator->is_rotary_wing() && do_need_move_to_item()
	    && (_work_item_type == WORK_ITEM_TYPE_DEFAULT || _work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND_AFTER_TRANSITION)) {
		// Fly to the landing point at the current altitude first, then descend.
		new_work_item_type = WORK_ITEM_TYPE_MOVE_TO_LAND;
		next_mission_items[0] = _mission_item;
		num_found_items = 1;

		const bool position_sp = triplet.current.valid
					 && triplet.current.type == position_setpoint_s::SETPOINT_TYPE_POSITION;
		_mission_item.altitude = position_sp ? triplet.current.alt : global.alt;
		_mission_item.altitude_is_relative = false;
		_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
		_mission_item.autocontinue = true;
		_mission_item.time_inside = 0.f;
		_mission_item.acceptance_radius = _navigator->get_acceptance_radius();
		_navigator->reset_position_setpoint(triplet.previous);
		_navigator->activate_set_gimbal_neutral_timer(hrt_absolute_time());

	} else if (_mission_item.land_precision == 1 || _mission_item.land_precision == 2) {
		new_work_item_type = WORK_ITEM_TYPE_PRECISION_LAND;
		startPrecLand();
	}
}

bool MissionBase::do_need_move_to_item()
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const float d_current = get_distance_to_next_waypoint(_mission_item.lat, _mission_item.lon, global.lat, global.lon);
	return d_current > _navigator->get_acceptance_radius();
}

// A comparison with NAN is false, so two free headings would look different without the extra test
// that both are not finite; the throttle is treated in the same way.
bool MissionBase::position_setpoint_equal(const position_setpoint_s *p1, const position_setpoint_s *p2) const
{
	return p1->valid == p2->valid && p1->type == p2->type && fabsf(p1->vx - p2->vx) < FLT_EPSILON
	       && fabsf(p1->vy - p2->vy) < FLT_EPSILON && fabsf(p1->vz - p2->vz) < FLT_EPSILON
	       && fabs(p1->lat - p2->lat) < DBL_EPSILON && fabs(p1->lon - p2->lon) < DBL_EPSILON
	       && fabsf(p1->alt - p2->alt) < FLT_EPSILON
	       && ((fabsf(p1->yaw - p2->yaw) < FLT_EPSILON) || (!isfinite(p1->yaw) && !isfinite(p2->yaw)))
	       && fabsf(p1->loiter_radius - p2->loiter_radius) < FLT_EPSILON
	       && p1->loiter_direction_counter_clockwise == p2->loiter_direction_counter_clockwise
	       && fabsf(p1->acceptance_radius - p2->acceptance_radius) < FLT_EPSILON
	       && fabsf(p1->cruising_speed - p2->cruising_speed) < FLT_EPSILON
	       && ((fabsf(p1->cruising_throttle - p2->cruising_throttle) < FLT_EPSILON)
		   || (!isfinite(p1->cruising_throttle) && !isfinite(p2->cruising_throttle)));
}

void MissionBase::checkClimbRequired(int32_t mission_index)
{
	int32_t next_mission_item_index = -1;
	size_t num_found_items = 0;
	getNextPositionItems(mission_index, &next_mission_item_index, num_found_items, 1);

	// Cleared first, so each way out without a climb leaves none pending.
	_mission_init_climb_altitude_amsl = NAN;

	if (num_found_items == 0) {
		return;
	}

	mission_item_s mission{};

	if (_dataman_cache.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id), next_mission_item_index,
				    reinterpret_cast<uint8_t *>(&mission), sizeof(mission_item_s), MAX_DATAMAN_LOAD_WAIT)) {
		const float altitude_amsl_next_position_item = get_absolute_altitude_for_item(mission);
		const float error_below_setpoint = altitude_amsl_next_position_item - _navigator->get_global_position()->alt;

		// A next item at 150 m with the vehicle at 120 m and a tolerance of 3 m gives a climb to
		// 150 m; at 148 m there is none. A fixed wing's takeoff item is left out because it brings
		// its own climb.
		if (error_below_setpoint > _navigator->get_altitude_acceptance_radius()
		    && !(mission.nav_cmd == NAV_CMD_TAKEOFF && _navigator->is_fixed_wing())) {
			_mission_init_climb_altitude_amsl = altitude_amsl_next_position_item;
		}
	}
}

// True once the landing sequence is really being flown, not merely entered. With its start marker
// at 8, its first position at 9 and the landing at 12, index 10 is landing; index 9 counts only
// for a loiter-to-altitude whose circle has been reached.
bool MissionBase::isLanding()
{
	if (!hasMissionLandStart() || _mission.land_index < 0 || !isMissionValid()) {
		return false;
	}

	if (!(_mission.land_start_index < _mission.current_seq && _mission.current_seq <= _mission.land_index)) {
		return false;
	}

	int32_t first_landing_position_index = -1;
	size_t num_found_items = 0;
	getNextPositionItems(_mission.land_start_index + 1, &first_landing_position_index, num_found_items, 1);

	if (num_found_items == 0 || !_navigator->get_mission_result()->valid) {
		return false;
	}

	if (first_landing_position_index < _mission.current_seq) {
		return true;
	}

	if (first_landing_position_index == _mission.current_seq && _mission_item.nav_cmd == NAV_CMD_LOITER_TO_ALT) {
		const vehicle_global_position_s &global = *_navigator->get_global_position();
		// The sign of a loiter radius does not matter for a distance, so the magnitude is used;
		// zero or a value that is not finite falls back to the navigator's radius.
		const float radius = (isfinite(_mission_item.loiter_radius) && fabsf(_mission_item.loiter_radius) > FLT_EPSILON) ?
				     fabsf(_mission_item.loiter_radius) : _navigator->get_loiter_radius();
		return get_distance_to_next_waypoint(_mission_item.lat, _mission_item.lon, global.lat, global.lon)
		       <= _navigator->get_acceptance_radius() + radius;
	}

	return false;
}

void MissionBase::updateMissionAltAfterHomeChanged()
{
	const home_position_s &home = *_navigator->get_home_position();

	if (home.update_count <= _home_update_counter) {
		return;
	}

	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	// The shift comes from the current item. With a relative altitude of 50 m and home moving from
	// 100 m to 103 m, the item is now at 153 m against a setpoint of 150 m, so the valid setpoints
	// move up by 3 m.
	const float diff = get_absolute_altitude_for_item(_mission_item) - triplet.current.alt;

	if (triplet.previous.valid && isfinite(triplet.previous.alt)) {
		triplet.previous.alt += diff;
	}

	triplet.current.alt += diff;

	if (triplet.next.valid && isfinite(triplet.next.alt)) {
		triplet.next.alt += diff;
	}

	_navigator->set_position_setpoint_triplet_updated();
	_home_update_counter = home.update_count;
}

void MissionBase::heading_sp_update()
{
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	if (!triplet.current.valid) {
		return;
	}

	const vehicle_roi_s &roi = _navigator->get_vroi();
	double target_lat = 0.0;
	double target_lon = 0.0;
	float yaw_offset = 0.f;

	if (roi.mode == vehicle_roi_s::ROI_WPNEXT) {
		target_lat = triplet.current.lat;
		target_lon = triplet.current.lon;
		yaw_offset = roi.yaw_offset;

	} else if (roi.mode == vehicle_roi_s::ROI_LOCATION) {
		target_lat = roi.lat;
		target_lon = roi.lon;

	} else {
		return;
	}

	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const float d_current = get_distance_to_next_waypoint(global.lat, global.lon, target_lat, target_lon);

	// Close to the target the bearing swings with small movements, so inside the acceptance radius
	// a finite heading is left as it is.
	if (d_current > _navigator->get_acceptance_radius()) {
		// A bearing of 3.0 plus an offset of 0.5 gives 3.5, which wraps to about -2.78 rad.
		const float yaw = wrap_pi(get_bearing_to_next_waypoint(global.lat, global.lon, target_lat, target_lon)
					  + yaw_offset);
		_mission_item.yaw = yaw;
		triplet.current.yaw = yaw;

	} else if (!isfinite(triplet.current.yaw)) {
		_mission_item.yaw = NAN;
		triplet.current.yaw = NAN;
	}

	publish_navigator_mission_item();
	_navigator->set_position_setpoint_triplet_updated();
}

void MissionBase::keep_heading_on_hold_item()
{
	// A hold item without a heading of its own is flown to with the heading mode's heading;
	// once there, the vehicle keeps the heading it arrived with. Left free, the heading mode
	// would point the nose at the hold point whenever a gust has blown the vehicle off it.
	const bool hold_item = _mission_item.nav_cmd == NAV_CMD_LOITER_UNLIMITED
			       || _mission_item.nav_cmd == NAV_CMD_LOITER_TIME_LIMIT;
	position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;

	// A finite yaw ends the work here, so the heading is captured once on arrival and does not
	// follow the vehicle as it turns later.
	if (!hold_item || !_navigator->is_rotary_wing() || isfinite(_mission_item.yaw) || !current.valid
	    || current.type != position_setpoint_s::SETPOINT_TYPE_LOITER || isfinite(current.yaw)) {
		return;
	}

	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const float radius = (isfinite(current.acceptance_radius) && current.acceptance_radius > FLT_EPSILON) ?
			     current.acceptance_radius : _navigator->get_acceptance_radius();

	if (get_distance_to_next_waypoint(global.lat, global.lon, current.lat, current.lon) > radius) {
		return;
	}

	const float heading = heldHeading();

	// With no usable heading yet nothing is written, and the next cycle tries again.
	if (isfinite(heading)) {
		_mission_item.yaw = heading;
		current.yaw = heading;
		publish_navigator_mission_item();
		_navigator->set_position_setpoint_triplet_updated();
	}
}

void MissionBase::do_abort_landing()
{
	if (_mission_item.nav_cmd != NAV_CMD_LAND || _mission_type == MissionType::MISSION_TYPE_NONE) {
		return;
	}

	const float alt_landing = get_absolute_altitude_for_item(_mission_item);
	// The hold is never below the vehicle: with the landing at 100 m and a minimum of 30 m it is
	// at 130 m, but a vehicle already at 140 m stays at 140 m.
	const float alt_sp = fmaxf(alt_landing + static_cast<float>(_navigator->get_landing_abort_min_alt()),
				   _navigator->get_global_position()->alt);

	// Replacing the land command also keeps an abort that is still signalled from running this
	// method again in the next cycle.
	_mission_item.nav_cmd = NAV_CMD_LOITER_UNLIMITED;
	_mission_item.altitude_is_relative = false;
	_mission_item.altitude = alt_sp;
	_mission_item.yaw = heldHeading();
	_mission_item.loiter_radius = _navigator->get_loiter_radius();
	_mission_item.acceptance_radius = _navigator->get_acceptance_radius();
	// The hold must not be taken as reached and passed on from.
	_mission_item.autocontinue = false;
	_mission_item.origin = ORIGIN_ONBOARD;

	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	mission_item_to_position_setpoint(_mission_item, &triplet.current);
	triplet.next.lat = static_cast<double>(NAN);
	triplet.next.lon = static_cast<double>(NAN);
	triplet.next.alt = NAN;

	publish_navigator_mission_item();
	_navigator->set_position_setpoint_triplet_updated();

	const int height = static_cast<int>(alt_sp - alt_landing);
	char text[64];
	snprintf(text, sizeof(text), "Holding at %d m above landing waypoint.\t", height);
	_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, text);
	/* EVENT
	 * @arg1 altitude
	 */
	events::send<float>(events::ID("mission_holding_above_landing"), events::LogLevel::Info,
			    "Holding at {1:.0m_v} above landing waypoint", alt_sp - alt_landing);

	// The index goes back to the start of the landing sequence, or else to the item before, so
	// that resuming the mission flies the approach again. Jumps are stepped over, which leaves
	// their repeats untouched.
	if (hasMissionLandStart()) {
		_is_current_planned_mission_item_valid = goToItem(_mission.land_start_index, false) == 0;

	} else {
		_is_current_planned_mission_item_valid = goToPreviousItem(false) == 0;
	}

	// Changing the index has not reloaded _mission_item, so its coordinates are still those of the
	// landing point.
	request_hold_at(_mission_item.lat, _mission_item.lon, alt_sp);
}

void MissionBase::publish_navigator_mission_item()
{
	navigator_mission_item_s item;
	fill_navigator_mission_item(item, static_cast<uint16_t>(_mission.current_seq));
	_navigator_mission_item_pub.publish(item);
}

// Keeps the latest command of each kind. The camera commands share one slot, so a later stop
// replaces an earlier start and nothing is restarted on resume.
void MissionBase::cacheItem(const mission_item_s &mission_item)
{
	switch (mission_item.nav_cmd) {
	case NAV_CMD_DO_GIMBAL_MANAGER_CONFIGURE:
		_last_gimbal_configure_item = mission_item;
		break;

	case NAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW:
		_last_gimbal_control_item = mission_item;
		break;

	case NAV_CMD_SET_CAMERA_MODE:
		_last_camera_mode_item = mission_item;
		break;

	case NAV_CMD_DO_SET_CAM_TRIGG_DIST:
	case NAV_CMD_DO_TRIGGER_CONTROL:
	case NAV_CMD_IMAGE_START_CAPTURE:
	case NAV_CMD_IMAGE_STOP_CAPTURE:
		_last_camera_trigger_item = mission_item;
		break;

	case NAV_CMD_DO_CHANGE_SPEED:
		_last_speed_change_item = mission_item;
		break;

	case NAV_CMD_DO_VTOL_TRANSITION:
		// A transition changes the speed regime: a cached speed no longer applies.
		_last_speed_change_item = {};
		break;

	default:
		break;
	}
}

// The cached speed is left alone here; callers that want it gone clear it themselves.
void MissionBase::resetItemCache()
{
	_last_gimbal_configure_item = {};
	_last_gimbal_control_item = {};
	_last_camera_mode_item = {};
	_last_camera_trigger_item = {};
}

// An empty slot has no matching command and gives false. The parameter is a float, so it is
// rounded before the comparison: 0.9 becomes 1.4 and then 1, while 0.4 becomes 0.
bool MissionBase::cameraWasTriggering() const
{
	const mission_item_s &item = _last_camera_trigger_item;
	return (item.nav_cmd == NAV_CMD_DO_SET_CAM_TRIGG_DIST && item.params[0] > FLT_EPSILON)
	       || item.nav_cmd == NAV_CMD_IMAGE_START_CAPTURE
	       || (item.nav_cmd == NAV_CMD_DO_TRIGGER_CONTROL && static_cast<int>(item.params[0] + 0.5f) == 1);
}

// Rebuilds the slots by reading from item 0 in stored order, without following jumps, so a later
// command overrides an earlier one. An item that cannot be read is left out. end_index is
// included.
void MissionBase::updateCachedItemsUpToIndex(int32_t end_index)
{
	resetItemCache();
	_last_speed_change_item = {};

	for (int32_t index = 0; index <= end_index && index < _mission.count; index++) {
		mission_item_s item{};

		if (_dataman_client.readSync(static_cast<dm_item_t>(_mission.mission_dataman_id), index,
					     reinterpret_cast<uint8_t *>(&item), sizeof(mission_item_s), MAX_DATAMAN_LOAD_WAIT)) {
			cacheItem(item);
		}
	}
}

void MissionBase::replayCachedGimbalItems()
{
	// A command number of 0 marks an empty slot. Configuration goes out before the pitch and yaw
	// command, which depends on who controls the gimbal.
	if (_last_gimbal_configure_item.nav_cmd > 0) {
		issue_command(_last_gimbal_configure_item);
		_last_gimbal_configure_item = {};
	}

	if (_last_gimbal_control_item.nav_cmd > 0) {
		issue_command(_last_gimbal_control_item);
		_last_gimbal_control_item = {};
	}
}

void MissionBase::replayCachedCameraModeItems()
{
	if (_last_camera_mode_item.nav_cmd > 0) {
		issue_command(_last_camera_mode_item);
		_last_camera_mode_item = {};
	}
}

void MissionBase::replayCachedTriggerItems()
{
	if (_last_camera_trigger_item.nav_cmd > 0) {
		issue_command(_last_camera_trigger_item);
		// Emptying the slot also makes cameraWasTriggering false, so on_active does not send the
		// trigger again.
		_last_camera_trigger_item = {};
	}
}

void MissionBase::replayCachedSpeedChangeItems()
{
	if (_last_speed_change_item.nav_cmd == NAV_CMD_DO_CHANGE_SPEED) {
		issue_command(_last_speed_change_item);
		_last_speed_change_item = {};
	}
}
