/*
 * The mission-based returns (see rtl_mission_strategies.h).
 */
#define MODULE_NAME "navigator"

#include "rtl_mission_strategies.h"

#include "navigator.h"

#include <lib/geo/geo.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

namespace
{

// The sign passed to RtlBase gives the direction of reading: the forward return passes 5, the
// reverse one -5.
constexpr int32_t kFollowReadAhead = 5;

} // namespace

// ---- RtlDirectMissionLand ---------------------------------------------------------------------

RtlDirectMissionLand::RtlDirectMissionLand(Navigator *navigator, const mission_s &mission) :
	RtlBase(navigator, kReadAhead, "rtl_direct_mission_land_dm_cache_miss", mission),
	_rtl_time_estimator(this)
{
}

// Both the activation and the time estimate depend on this. A negative index stands for a landing
// the mission does not have.
bool RtlDirectMissionLand::hasLanding() const
{
	return _mission.land_start_index >= 0 && _mission.land_index >= 0 && isMissionValid();
}

bool RtlDirectMissionLand::checkNeedsToClimb() const
{
	// The same test as in RtlDirect::getActivationState(), so both returns decide alike whether to
	// climb.
	return _navigator->get_global_position()->alt < _rtl_alt || _enforce_rtl_alt;
}

void RtlDirectMissionLand::on_activation()
{
	// Cleared first, so that a climb left over from an earlier activation is not flown when there
	// is no landing now.
	_needs_climbing = false;

	if (hasLanding()) {
		// goToItem() returning 0 means the mission now stands at the start of the landing. Any
		// other result leaves the item marked as not valid.
		_is_current_planned_mission_item_valid = goToItem(_mission.land_start_index, false) == 0;
		_needs_climbing = checkNeedsToClimb();

	} else {
		_is_current_planned_mission_item_valid = false;
	}

	// Overrides the result above: on the ground there is no landing to fly. The flag has to be
	// final before MissionBase::on_activation() runs.
	if (_navigator->get_land_detected()->landed) {
		_is_current_planned_mission_item_valid = false;
	}

	MissionBase::on_activation();
}

void RtlDirectMissionLand::on_inactive()
{
	MissionBase::on_inactive();
	// Done while inactive, so that the landing items are at hand before the return is needed.
	updateDatamanCache();
}

void RtlDirectMissionLand::updateDatamanCache()
{
	if (_mission.count > 0 && _mission.land_start_index >= 0) {
		// A start index beyond the end is cut to the mission count, which gives a length of 0 and
		// loads nothing.
		const int32_t land_start = _mission.land_start_index < _mission.count ? _mission.land_start_index : _mission.count;

		// Loading is requested again only when the start has moved. With a start at 8 and 12
		// items, the length is 4 and items 8 to 11 are loaded.
		if (land_start != _read_ahead_start) {
			// The whole landing sequence stays loaded: the return may need it at once.
			const int32_t length = _mission.count - land_start;

			// The cache grows when the sequence does not fit and is not shrunk for a shorter one.
			// Its content is dropped before the resize.
			if (length > static_cast<int32_t>(_dataman_cache.size())) {
				_dataman_cache.invalidate();
				_dataman_cache.resize(static_cast<uint32_t>(length));
			}

			for (int32_t index = land_start; index < _mission.count; index++) {
				_dataman_cache.load(static_cast<dm_item_t>(_mission.mission_dataman_id), index);
			}

			_read_ahead_start = land_start;
		}
	}

	// Called even when the start has not changed, so that loads requested in earlier cycles can go
	// on.
	_dataman_cache.update();
}

void RtlDirectMissionLand::setActiveMissionItems()
{
	WorkItemType new_work_item_type = WORK_ITEM_TYPE_DEFAULT;
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	// The climb replaces the mission item before anything else, and just from the default work
	// item, so it cannot break into a landing step that is under way.
	if (_needs_climbing && _work_item_type == WORK_ITEM_TYPE_DEFAULT) {
		const vehicle_global_position_s &global = *_navigator->get_global_position();
		// A rotary wing climbs on the spot towards a waypoint, anything else circles up around its
		// present position.
		_mission_item.nav_cmd = _navigator->is_rotary_wing() ? NAV_CMD_WAYPOINT : NAV_CMD_LOITER_TO_ALT;
		_mission_item.lat = global.lat;
		_mission_item.lon = global.lon;
		_mission_item.altitude = _rtl_alt;
		_mission_item.altitude_is_relative = false;
		_mission_item.acceptance_radius = _navigator->get_acceptance_radius();
		_mission_item.time_inside = 0.f;
		_mission_item.origin = ORIGIN_ONBOARD;
		_mission_item.autocontinue = true;
		_mission_item.loiter_radius = _navigator->get_loiter_radius();

		const int climb_alt = static_cast<int>(ceilf(_rtl_alt));
		char text[64];
		snprintf(text, sizeof(text), "RTL Mission land: climb to %d m\t", climb_alt);
		_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, text);
		/* EVENT
		 * @arg1 altitude above mean sea level
		 */
		events::send<int32_t>(events::ID("rtl_mission_land_climb"), events::LogLevel::Info,
				      "RTL Mission land: climb to {1} m", climb_alt);

		// The climb is issued once. The work item type CLIMB tells the time estimate that it is
		// still being flown.
		_needs_climbing = false;
		mission_item_to_position_setpoint(_mission_item, &triplet.current);
		new_work_item_type = WORK_ITEM_TYPE_CLIMB;

	} else if (!transitionToFixedWingFirst(new_work_item_type) && item_contains_position(_mission_item)) {
		setForwardPositionItems(new_work_item_type);
	}

	finishActiveMissionItems(new_work_item_type);
}

rtl_time_estimate_s RtlDirectMissionLand::calc_rtl_time_estimate()
{
	const vehicle_status_s &status = *_navigator->get_vstatus();
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	_rtl_time_estimator.update();
	_rtl_time_estimator.reset(status.vehicle_type);

	// Without a landing the estimate is returned as the reset left it, with no leg added.
	if (_mission.count == 0 || !hasLanding()) {
		return _rtl_time_estimator.getEstimate();
	}

	int32_t start_index = _mission.land_start_index;
	bool climb = checkNeedsToClimb();

	// In flight the count starts at the later of the landing start and the current item: a start
	// at 8 with item 10 current gives 10. The climb counts just while its work item is being
	// flown.
	if (_active) {
		start_index = start_index > _mission.current_seq ? start_index : _mission.current_seq;
		climb = _work_item_type == WORK_ITEM_TYPE_CLIMB;
	}

	if (start_index < 0 || start_index >= _mission.count) {
		return _rtl_time_estimator.getEstimate();
	}

	// These three hold the end of the last leg, from which the next one is measured.
	double lat = global.lat;
	double lon = global.lon;
	float alt = global.alt;

	if (climb) {
		if (_enforce_rtl_alt || alt < _rtl_alt) {
			_rtl_time_estimator.addVertDistance(_rtl_alt - alt);
		}

		// Later legs start from the top of the climb: from 480 m with a return altitude of 520 m,
		// 40 m are added and the next leg starts at 520 m.
		alt = fmaxf(alt, _rtl_alt);
	}

	const bool fixed_wing = status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	int32_t index = start_index;

	while (index < _mission.count) {
		int32_t found = -1;
		size_t num_found = 0;
		getNextPositionItems(index, &found, num_found, 1);

		if (num_found == 0) {
			break;
		}

		mission_item_s item{};

		if (!_dataman_cache.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id), found,
					     reinterpret_cast<uint8_t *>(&item), sizeof(item), MAX_DATAMAN_LOAD_WAIT)) {
			// A sum that lacks one item would be too short, so the legs added so far are thrown
			// away.
			_rtl_time_estimator.reset(status.vehicle_type);
			break;
		}

		matrix::Vector2f direction{};
		get_vector_to_next_waypoint(lat, lon, item.lat, item.lon, &direction(0), &direction(1));
		const float hor_dist = direction.norm();
		const float item_alt = get_absolute_altitude_for_item(item);
		// A fixed wing meets a loiter at the edge of its circle, so the radius is taken off the
		// leg. A negative radius counts by its size.
		const float loiter_radius = fixed_wing ? fabsf(item.loiter_radius) : 0.f;

		switch (item.nav_cmd) {
		case NAV_CMD_LOITER_UNLIMITED:
			// The vehicle stays there: no time can be given for what comes before.
			_rtl_time_estimator.reset(status.vehicle_type);
			break;

		case NAV_CMD_LOITER_TIME_LIMIT:
			_rtl_time_estimator.addDistance(fmaxf(hor_dist - loiter_radius, 0.f), direction, 0.f);
			_rtl_time_estimator.addWait(item.time_inside);
			break;

		case NAV_CMD_LAND:
		case NAV_CMD_VTOL_LAND:
			// Fixed wings and VTOLs fly level to the landing point and then descend, which makes
			// two separate parts; a multicopter covers both in one sloping leg.
			if (fixed_wing || status.is_vtol) {
				_rtl_time_estimator.addDistance(hor_dist, direction, 0.f);

				// Switched between the two parts, so the descent is timed in hover while the leg
				// before it keeps the earlier vehicle type.
				if (status.is_vtol) {
					_rtl_time_estimator.setVehicleType(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
				}

				_rtl_time_estimator.addVertDistance(item_alt - alt);

			} else {
				_rtl_time_estimator.addDistance(hor_dist, direction, item_alt - alt);
			}

			break;

		case NAV_CMD_LOITER_TO_ALT:
			_rtl_time_estimator.addDistance(fmaxf(hor_dist - loiter_radius, 0.f), direction, 0.f);
			_rtl_time_estimator.addVertDistance(item_alt - alt);
			break;

		default:
			_rtl_time_estimator.addDistance(hor_dist, direction, item_alt - alt);
			break;
		}

		// Reached for each kind of item, the endless loiter included, since the breaks above leave
		// the switch and not the loop.
		lat = item.lat;
		lon = item.lon;
		alt = item_alt;
		// Going on behind the item just found keeps the loop moving forwards, so it ends at the
		// mission count at the latest.
		index = found + 1;
	}

	return _rtl_time_estimator.getEstimate();
}

// ---- RtlMissionFast ---------------------------------------------------------------------------

RtlMissionFast::RtlMissionFast(Navigator *navigator, const mission_s &mission) :
	RtlBase(navigator, kFollowReadAhead, "rtl_fast_mission_dm_cache_miss", mission)
{
}

void RtlMissionFast::on_inactive()
{
	MissionBase::on_inactive();
	// Has to be noted while the return is inactive: once it flies, the vehicle is no longer in
	// mission mode and the index would read -1.
	_mission_index_prior_rtl = missionIndexWhileInMission();
}

void RtlMissionFast::on_activation()
{
	// With -1 the return joins the mission at the position item closest to the vehicle.
	startAtIndexOrClosestItem(_mission_index_prior_rtl);
	MissionBase::on_activation();
}

void RtlMissionFast::setActiveMissionItems()
{
	WorkItemType new_work_item_type = WORK_ITEM_TYPE_DEFAULT;

	if (_navigator->is_fixed_wing() && !_navigator->get_land_detected()->landed
	    && (_mission_item.nav_cmd == NAV_CMD_TAKEOFF || _mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF)
	    && _work_item_type == WORK_ITEM_TYPE_DEFAULT) {
		// A fixed wing in the air has no takeoff to fly.
		if (!setNextMissionItem() || !loadCurrentMissionItem()) {
			// With no item after the takeoff, or one that cannot be loaded, the mission items end
			// here and nothing is issued below.
			setEndOfMissionItems();
			return;
		}
	}

	if (!transitionToFixedWingFirst(new_work_item_type) && item_contains_position(_mission_item)) {
		setForwardPositionItems(new_work_item_type);
	}

	finishActiveMissionItems(new_work_item_type);
}

// ---- RtlMissionFastReverse --------------------------------------------------------------------

RtlMissionFastReverse::RtlMissionFastReverse(Navigator *navigator, const mission_s &mission) :
	RtlBase(navigator, -kFollowReadAhead, "rtl_fast_rev_mission_dm_cache_miss", mission)
{
}

void RtlMissionFastReverse::on_inactive()
{
	MissionBase::on_inactive();
	_mission_index_prior_rtl = missionIndexWhileInMission();
}

// An index of 7 becomes 6, 0 stays 0, and -1 is passed on so that the closest position item is
// chosen.
void RtlMissionFastReverse::on_activation()
{
	// The item it was flying to is not reached: go back from the one before.
	startAtIndexOrClosestItem(_mission_index_prior_rtl < 0 ? -1 :
				  (_mission_index_prior_rtl > 0 ? _mission_index_prior_rtl - 1 : 0));
	MissionBase::on_activation();
}

void RtlMissionFastReverse::on_active()
{
	MissionBase::on_active();
}

void RtlMissionFastReverse::on_inactivation()
{
	MissionBase::on_inactivation();
	_in_landing_phase = false;
}

void RtlMissionFastReverse::setActiveMissionItems()
{
	WorkItemType new_work_item_type = WORK_ITEM_TYPE_DEFAULT;
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	if (_navigator->get_land_detected()->landed && _work_item_type == WORK_ITEM_TYPE_PRECISION_LAND) {
		// Landed at home: the first item of the mission (a takeoff, perhaps) is not flown again.
		setEndOfMissionItems();
		// Reported here because this path returns before finishActiveMissionItems().
		_navigator->mode_completed(getNavigatorStateId());
		return;
	}

	if (!transitionToFixedWingFirst(new_work_item_type) && item_contains_position(_mission_item)) {
		int32_t previous_index = -1;
		size_t num_found_items = 0;
		// Looks for the position item before the current one; finding none means that the current
		// one is the first of the mission.
		getPreviousPositionItems(_mission.current_seq, &previous_index, num_found_items, 1);

		// A takeoff item or the first position item begins the landing, any other is flown
		// through. With position items 1, 3 and 4 and no takeoff behind item 1, items 4 and 3 are
		// waypoints and item 1 starts the landing.
		if (_mission_item.nav_cmd != NAV_CMD_TAKEOFF && _mission_item.nav_cmd != NAV_CMD_VTOL_TAKEOFF
		    && num_found_items > 0) {
			flyItemAsWaypoint();
			_in_landing_phase = false;

		} else {
			handleLanding(new_work_item_type);
			_in_landing_phase = true;
		}

		mission_item_s previous_item{};

		// Flying backwards, the earlier item is the one that comes next. If there is none or it
		// does not load, triplet.next stays as it is.
		if (num_found_items > 0
		    && _dataman_cache.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id), previous_index,
					       reinterpret_cast<uint8_t *>(&previous_item), sizeof(previous_item), MAX_DATAMAN_LOAD_WAIT)) {
			mission_item_to_position_setpoint(previous_item, &triplet.next);
		}

		// Precision landing steers the current setpoint itself, so it must not be overwritten
		// here.
		if (new_work_item_type != WORK_ITEM_TYPE_PRECISION_LAND) {
			mission_item_to_position_setpoint(_mission_item, &triplet.current);
		}

		if (_navigator->get_vstatus()->is_vtol && _navigator->is_rotary_wing()
		    && new_work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND) {
			// A VTOL in hover on its way to home is not held up by an altitude error.
			triplet.current.alt_acceptance_radius = FLT_MAX;
		}
	}

	finishActiveMissionItems(new_work_item_type);
}

// Sets one landing step per call, chosen by the work item just finished: first CLIMB, then
// MOVE_TO_LAND. A VTOL flying as a fixed wing then transitions under
// MOVE_TO_LAND_AFTER_TRANSITION. In hover, the vehicle moves over home if it is too far off and
// then lands.
void RtlMissionFastReverse::handleLanding(WorkItemType &new_work_item_type)
{
	if (_navigator->get_land_detected()->landed) {
		return;
	}

	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const home_position_s &home = *_navigator->get_home_position();

	if (_work_item_type == WORK_ITEM_TYPE_DEFAULT) {
		// First over the first position item of the mission, at its altitude.
		new_work_item_type = WORK_ITEM_TYPE_CLIMB;
		const float item_alt = get_absolute_altitude_for_item(_mission_item);
		_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
		// An item without a usable altitude is flown at the present one.
		_mission_item.altitude = isfinite(item_alt) ? item_alt : global.alt;
		_mission_item.altitude_is_relative = false;
		// The hold time the item had in the mission is not waited for on the way back.
		_mission_item.time_inside = 0.f;
		_mission_item.autocontinue = true;
		_mission_item.vtol_back_transition = true;
		// Copied now, because the caller replaces triplet.current with the new item after this
		// returns.
		triplet.previous = triplet.current;
		return;
	}

	if (_navigator->get_vstatus()->is_vtol && _navigator->is_fixed_wing()) {
		if (_work_item_type == WORK_ITEM_TYPE_CLIMB) {
			new_work_item_type = WORK_ITEM_TYPE_MOVE_TO_LAND;
			const bool position_sp = triplet.current.valid
						 && triplet.current.type == position_setpoint_s::SETPOINT_TYPE_POSITION;
			_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
			_mission_item.lat = home.lat;
			_mission_item.lon = home.lon;
			// Keeps the altitude that was being flown to, so the leg to home stays level; without
			// a valid position setpoint it is the present altitude.
			_mission_item.altitude = position_sp ? triplet.current.alt : global.alt;
			_mission_item.altitude_is_relative = false;
			_mission_item.autocontinue = true;
			_mission_item.vtol_back_transition = true;
			triplet.previous = triplet.current;

		} else if (_work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND) {
			set_vtol_transition_item(&_mission_item, 3);
			_mission_item.altitude = global.alt;
			_mission_item.altitude_is_relative = false;
			_mission_item.yaw = NAN;
			new_work_item_type = WORK_ITEM_TYPE_MOVE_TO_LAND_AFTER_TRANSITION;
			// The line flown towards home is dropped, as the vehicle hovers after the transition.
			_navigator->reset_position_setpoint(triplet.previous);
		}

		// Leaves in either case, so the land item below is not set while a VTOL still flies as a
		// fixed wing.
		return;
	}

	if (_work_item_type == WORK_ITEM_TYPE_CLIMB || _work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND
	    || _work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND_AFTER_TRANSITION) {
		// Prepared as a landing at home; the distance check below may turn it into a waypoint.
		_mission_item.nav_cmd = NAV_CMD_LAND;
		_mission_item.lat = home.lat;
		_mission_item.lon = home.lon;
		_mission_item.yaw = NAN;
		_navigator->reset_position_setpoint(triplet.previous);
		_navigator->reset_position_setpoint(triplet.next);

		const float dist_to_home = get_distance_to_next_waypoint(global.lat, global.lon, home.lat, home.lon);

		// With an acceptance radius of 10 m, a vehicle 40 m from home gets the waypoint first.
		// When that is done, this step runs again with MOVE_TO_LAND, finds itself close enough and
		// lands.
		if (_navigator->is_rotary_wing() && dist_to_home > _navigator->get_acceptance_radius()) {
			// Over home at the current altitude first, then straight down.
			new_work_item_type = WORK_ITEM_TYPE_MOVE_TO_LAND;
			_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
			_mission_item.altitude = global.alt;
			_mission_item.altitude_is_relative = false;
			_mission_item.autocontinue = true;
			_mission_item.time_inside = 0.f;

		} else {
			_mission_item.altitude = home.alt;
			_mission_item.altitude_is_relative = false;
			_mission_item.land_precision = static_cast<uint16_t>(_param_rtl_pld_md.get());

			// The PRECISION_LAND type keeps the caller from writing the current setpoint and lets
			// it recognise the finished landing. With a precision of 0 the type stays as passed in
			// and the land item is flown as a normal setpoint.
			if (_mission_item.land_precision != 0) {
				startPrecLand();
				new_work_item_type = WORK_ITEM_TYPE_PRECISION_LAND;
			}
		}
	}
}
