/*
 * RTL (see rtl.h): strategy, destination and return altitude, the safe-point loader, the
 * published status and time estimate.
 */
#define MODULE_NAME "navigator"

#include "rtl.h"

#include "navigator.h"
#include "rtl_mission_strategies.h"

#include <lib/geo/geo.h>
#include <lib/mathlib/math/Functions.hpp>
#include <lib/matrix/matrix/math.hpp>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <float.h>
#include <math.h>
#include <new>

namespace
{

// Unused slots get NAN because zero latitude and longitude would be a real place on the map.
loiter_point_s invalid_loiter_point()
{
	return loiter_point_s{static_cast<double>(NAN), static_cast<double>(NAN), NAN, NAN};
}

} // namespace

RTL::RTL(Navigator *navigator) :
	NavigatorMode(navigator, vehicle_status_s::NAVIGATION_STATE_AUTO_RTL),
	ModuleParams(navigator),
	_rtl_direct(navigator)
{
	// Index 0 is a legal item, so a zeroed mission would look to hasMissionLandStart as if it had
	// a landing; -1 stands for none until a mission message arrives.
	_mission.land_start_index = -1;
	_mission.land_index = -1;
	_mission.mission_dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
	_rtl_direct.initialize();
	_rtl_status_pub.advertise();
}

RTL::~RTL()
{
	delete _rtl_mission_type_handle;
}

void RTL::update_subscriptions()
{
	_mission_sub.update(&_mission);
	_wind_sub.update();
}

// Moves the safe-point loader on by at most one state per call, so a reload is spread over several
// navigator passes instead of holding up one. The normal path is UpdateRequestWait, Read,
// ReadWait, Load and back. The landing item of the mission is kept up separately below, whatever
// state the loader is in.
void RTL::updateDatamanCache()
{
	switch (_dataman_state) {
	case DatamanState::UpdateRequestWait:
		// The request flag is taken only in this state. An updateSafePoints call that comes during
		// a running load stays set and starts another round once that load has ended.
		if (_initiate_safe_points_updated) {
			_initiate_safe_points_updated = false;
			_dataman_state = DatamanState::Read;
		}

		break;

	case DatamanState::Read:
		_dataman_state = DatamanState::ReadWait;

		// The read finishes in a later pass, so its target has to be a member that outlives this
		// call.
		if (!_dataman_client_safepoint.readAsync(DM_KEY_SAFE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&_stats),
				sizeof(mission_stats_entry_s))) {
			_error_state = DatamanState::Read;
			_dataman_state = DatamanState::Error;
		}

		break;

	case DatamanState::ReadWait: {
			_dataman_client_safepoint.update();
			bool success = false;

			if (_dataman_client_safepoint.lastOperationCompleted(success)) {
				if (!success) {
					_error_state = DatamanState::ReadWait;
					_dataman_state = DatamanState::Error;

				} else if (_opaque_id != _stats.opaque_id) {
					_opaque_id = _stats.opaque_id;
					// Must be cleared before the cache is emptied: findRtlDestination and
					// readVtolLandApproaches leave the records alone until Load sets it again.
					_safe_points_updated = false;
					_dataman_cache_safepoint.invalidate();

					if (_dataman_cache_safepoint.size() != _stats.num_items) {
						_dataman_cache_safepoint.resize(_stats.num_items);
					}

					for (uint32_t index = 0; index < _stats.num_items; index++) {
						_dataman_cache_safepoint.load(static_cast<dm_item_t>(_stats.dataman_id), index);
					}

					_dataman_state = DatamanState::Load;

				} else {
					_dataman_state = DatamanState::UpdateRequestWait;
				}
			}

			break;
		}

	case DatamanState::Load:
		_dataman_cache_safepoint.update();

		if (!_dataman_cache_safepoint.isLoading()) {
			_safe_points_updated = true;
			_dataman_state = DatamanState::UpdateRequestWait;
		}

		break;

	case DatamanState::Error:
		// The failed step is reported from _error_state, since _dataman_state already holds Error.
		// The request flag was consumed earlier, so the next attempt comes with the next
		// updateSafePoints call.
		VYR_ERR("Safe points update failed! state: %u", static_cast<unsigned>(_error_state));
		_dataman_state = DatamanState::UpdateRequestWait;
		break;
	}

	// The landing item is fetched once per mission id, ahead of need, so that findRtlDestination
	// normally finds it in the cache.
	if (_mission.mission_id != _mission_id) {
		_mission_id = _mission.mission_id;
		_dataman_cache_landItem.invalidate();

		if (_mission.land_index > 0) {
			_dataman_cache_landItem.load(static_cast<dm_item_t>(_mission.mission_dataman_id), _mission.land_index);
		}
	}

	_dataman_cache_landItem.update();
}

// Keeps a return ready while another mode flies. The subscriptions and caches are refreshed first,
// because the evaluation further down reads both.
void RTL::on_inactive()
{
	update_subscriptions();
	updateDatamanCache();

	if (_rtl_mission_type_handle != nullptr) {
		_rtl_mission_type_handle->run(false);
	}

	_rtl_direct.run(false);

	// The navigator's tree refreshes the values; a change re-evaluates the return at once.
	bool parameters_changed = false;

	if (_parameter_update_sub.updated()) {
		parameter_update_s update{};
		// The copy marks the update as seen; without it the next pass would find it again.
		_parameter_update_sub.copy(&update);
		parameters_changed = true;
	}

	const hrt_abstime now = hrt_absolute_time();

	// The test for zero makes the first pass evaluate at once, even when the clock has not yet
	// reached the 2 s interval.
	if (parameters_changed || now - _destination_check_time > kDestinationCheckIntervalUs
	    || _destination_check_time == 0) {
		_destination_check_time = now;
		setRtlTypeAndDestination();
		publishRemainingTimeEstimate();
	}
}

// Asks the sub-mode that would fly the return for its estimate. Without a valid home, or with a
// position older than 10 s, the zeroed message still goes out, so subscribers see a fresh
// timestamp but no estimate.
void RTL::publishRemainingTimeEstimate()
{
	rtl_time_estimate_s estimate{};
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const hrt_abstime now = hrt_absolute_time();

	if (_navigator->home_global_position_valid() && global.timestamp != 0 && now - global.timestamp < kPositionMaxAgeUs) {
		switch (_rtl_type) {
		case RtlType::RTL_DIRECT:
			estimate = _rtl_direct.calc_rtl_time_estimate();
			break;

		case RtlType::RTL_DIRECT_MISSION_LAND:
		case RtlType::RTL_MISSION_FAST:
		case RtlType::RTL_MISSION_FAST_REVERSE:
			if (_rtl_mission_type_handle != nullptr) {
				estimate = _rtl_mission_type_handle->calc_rtl_time_estimate();
			}

			break;

		case RtlType::NONE:
			break;
		}
	}

	estimate.timestamp = now;
	_rtl_time_estimate_pub.publish(estimate);
}

// Evaluates once more so that the return starts from the present position and not from a result up
// to 2 s old. The altitude flag is handed over afterwards, because the evaluation may have
// replaced the sub-mode or changed the type.
void RTL::on_activation()
{
	setRtlTypeAndDestination();

	switch (_rtl_type) {
	case RtlType::RTL_DIRECT_MISSION_LAND:
	case RtlType::RTL_MISSION_FAST:
	case RtlType::RTL_MISSION_FAST_REVERSE:
		if (_rtl_mission_type_handle != nullptr) {
			_rtl_mission_type_handle->setReturnAltMin(_enforce_rtl_alt);
		}

		break;

	case RtlType::RTL_DIRECT:
	case RtlType::NONE:
		_rtl_direct._enforce_rtl_alt = _enforce_rtl_alt;
		break;
	}

	_navigator->activate_set_gimbal_neutral_timer(hrt_absolute_time());
}

// Runs the chosen sub-mode and keeps the other one inactive. The destination is not evaluated
// here: it stays fixed during the return, and the mission sub-mode is not deleted while it flies.
void RTL::on_active()
{
	update_subscriptions();
	updateDatamanCache();

	switch (_rtl_type) {
	case RtlType::RTL_DIRECT:
		_rtl_direct.run(true);

		if (_rtl_mission_type_handle != nullptr) {
			_rtl_mission_type_handle->run(false);
		}

		break;

	case RtlType::RTL_DIRECT_MISSION_LAND:
	case RtlType::RTL_MISSION_FAST:
	case RtlType::RTL_MISSION_FAST_REVERSE:
		if (_rtl_mission_type_handle != nullptr) {
			_rtl_mission_type_handle->run(true);
		}

		_rtl_direct.run(false);
		break;

	case RtlType::NONE:
		break;
	}

	const hrt_abstime now = hrt_absolute_time();

	// Shares its timer with on_inactive, but only the estimate is renewed.
	if (now - _destination_check_time > kDestinationCheckIntervalUs) {
		_destination_check_time = now;
		publishRemainingTimeEstimate();
	}
}

bool RTL::isLanding()
{
	switch (_rtl_type) {
	case RtlType::RTL_DIRECT:
		return _rtl_direct.isLanding();

	case RtlType::RTL_DIRECT_MISSION_LAND:
	case RtlType::RTL_MISSION_FAST:
	case RtlType::RTL_MISSION_FAST_REVERSE:
		return _rtl_mission_type_handle != nullptr && _rtl_mission_type_handle->isLanding();

	case RtlType::NONE:
		break;
	}

	return false;
}

// Both indices must be set and the mission must be valid; callers rely on this before they use
// land_index to read the landing item.
bool RTL::hasMissionLandStart() const
{
	return _mission.land_start_index >= 0 && _mission.land_index >= 0
	       && _navigator->get_mission().isMissionValid();
}

bool RTL::isVtolInHover() const
{
	const vehicle_status_s &status = *_navigator->get_vstatus();
	return status.is_vtol && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
}

bool RTL::isVtolFlyingAsFixedWing() const
{
	const vehicle_status_s &status = *_navigator->get_vstatus();
	return status.is_vtol && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
}

// Maps RTL_TYPE to a mission sub-mode and creates it if it differs from the present one. Types
// other than 2 and 4 get the direct mission landing, which stands by in case findRtlDestination
// picks that destination. A pointer from getRtlMissionType must not be kept across this call.
void RTL::init_rtl_mission_type()
{
	RtlType new_type;
	const int32_t rtl_type = _param_rtl_type.get();

	if (rtl_type == 2) {
		new_type = hasMissionLandStart() ? RtlType::RTL_MISSION_FAST : RtlType::RTL_MISSION_FAST_REVERSE;

	} else if (rtl_type == 4) {
		// With the landing start at item 12 and the current item 8, 12 - 8 = 4 is less than 8 and
		// the return goes forward; at item 5, 7 is not less than 5 and it goes back.
		if (hasMissionLandStart()) {
			// Whichever way along the mission passes fewer items.
			new_type = _mission.land_start_index - _mission.current_seq < _mission.current_seq ?
				   RtlType::RTL_MISSION_FAST : RtlType::RTL_MISSION_FAST_REVERSE;

		} else {
			new_type = RtlType::RTL_MISSION_FAST_REVERSE;
		}

	} else {
		new_type = RtlType::RTL_DIRECT_MISSION_LAND;
	}

	if (new_type == _set_rtl_mission_type) {
		return;
	}

	// The old sub-mode goes first: never two at once, and never a released one running.
	delete _rtl_mission_type_handle;
	_rtl_mission_type_handle = nullptr;
	// If the allocation below fails, NONE remains here, differs from the wanted type and makes the
	// next evaluation try again.
	_set_rtl_mission_type = RtlType::NONE;

	switch (new_type) {
	case RtlType::RTL_MISSION_FAST:
		_rtl_mission_type_handle = new (std::nothrow) RtlMissionFast(_navigator, _mission);
		break;

	case RtlType::RTL_MISSION_FAST_REVERSE:
		_rtl_mission_type_handle = new (std::nothrow) RtlMissionFastReverse(_navigator, _mission);
		break;

	default:
		_rtl_mission_type_handle = new (std::nothrow) RtlDirectMissionLand(_navigator, _mission);
		break;
	}

	if (_rtl_mission_type_handle == nullptr) {
		VYR_ERR("alloc failed");
		return;
	}

	_set_rtl_mission_type = new_type;

	// These two types follow the mission and skip the destination search, so _rtl_type is settled
	// here. For the direct mission landing it depends on the destination found in
	// setRtlTypeAndDestination.
	if (new_type == RtlType::RTL_MISSION_FAST || new_type == RtlType::RTL_MISSION_FAST_REVERSE) {
		_rtl_type = new_type;
	}

	_rtl_mission_type_handle->initialize();
}

// The sub-mode has to exist before the destination is chosen, since a mission landing passes its
// return altitude straight to it. With RTL_TYPE 2 or 4 there is no search, and _rtl_alt and
// _safe_point_index keep their last values.
void RTL::setRtlTypeAndDestination()
{
	init_rtl_mission_type();

	const int32_t rtl_type = _param_rtl_type.get();

	if (rtl_type != 2 && rtl_type != 4) {
		DestinationType destination_type{DestinationType::DESTINATION_TYPE_HOME};
		PositionYawSetpoint rtl_position{};
		float rtl_alt = 0.f;
		uint8_t safe_point_index = 0;
		findRtlDestination(destination_type, rtl_position, rtl_alt, safe_point_index);
		_rtl_alt = rtl_alt;
		_safe_point_index = safe_point_index;

		if (destination_type == DestinationType::DESTINATION_TYPE_MISSION_LAND) {
			_rtl_type = RtlType::RTL_DIRECT_MISSION_LAND;

			if (_rtl_mission_type_handle != nullptr) {
				_rtl_mission_type_handle->setRtlAlt(rtl_alt);
			}

		} else {
			_rtl_type = RtlType::RTL_DIRECT;

			// Without an approach the loiter holds just the place, with height and radius left
			// NAN. Approaches matter only while a VTOL flies as a fixed wing.
			loiter_point_s landing_loiter{rtl_position.lat, rtl_position.lon, NAN, NAN};

			if (isVtolFlyingAsFixedWing()) {
				const land_approaches_s approaches = readVtolLandApproaches(rtl_position);

				if (approaches.isAnyApproachValid()) {
					landing_loiter = chooseBestLandingApproach(approaches);
				}
			}

			_rtl_direct._rtl_alt = rtl_alt;
			_rtl_direct.setRtlPosition(rtl_position, landing_loiter);
		}
	}

	publishRtlStatus();
}

void RTL::publishRtlStatus()
{
	rtl_status_s &status = _rtl_status_pub.get();
	status.timestamp = hrt_absolute_time();
	status.safe_points_id = _safe_points_id;
	// A reload that was asked for and has not started yet is pending too.
	status.is_evaluation_pending = _initiate_safe_points_updated || _dataman_state != DatamanState::UpdateRequestWait;
	status.has_vtol_approach = _home_has_land_approach || _one_rally_point_has_land_approach;
	status.rtl_type = static_cast<uint8_t>(_rtl_type);
	status.safe_point_index = _safe_point_index;
	_rtl_status_pub.update();
}

// Starts with home and lets the mission landing and then each rally point replace it if it is
// nearer by more than 2 m. With home 100 m away, a landing at 97 m wins (97 + 2 < 100) and one at
// 98.5 m does not; the margin keeps near-equal places from alternating. The return altitude is
// worked out last, for the final choice.
void RTL::findRtlDestination(DestinationType &destination_type, PositionYawSetpoint &rtl_position, float &rtl_alt,
			     uint8_t &safe_point_index)
{
	const home_position_s &home = *_navigator->get_home_position();
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const int32_t rtl_type = _param_rtl_type.get();
	const bool vtol_as_fixed_wing = isVtolFlyingAsFixedWing();
	const bool force_approach = _param_rtl_approach_force.get() == 1;

	rtl_position = PositionYawSetpoint{home.lat, home.lon, home.alt, home.yaw};
	destination_type = DestinationType::DESTINATION_TYPE_HOME;
	safe_point_index = 0;

	float min_dist = get_distance_to_next_waypoint(global.lat, global.lon, home.lat, home.lon);

	// Must run while rtl_position still holds home. Home's approaches belong to a rally point
	// stored within 10 m of it, which the loop below skips as a destination.
	_home_has_land_approach = readVtolLandApproaches(rtl_position).isAnyApproachValid();

	// Home only as the fallback for the landing-first type (a hovering VTOL may take it), and not
	// for a VTOL that must approach into the wind when home has no approach.
	const bool home_excluded = (rtl_type == 1 && !isVtolInHover())
				   || (vtol_as_fixed_wing && force_approach && !_home_has_land_approach);

	// FLT_MAX lets any usable candidate win, yet rtl_position still holds home, so home remains
	// the result if none is found.
	if (home_excluded) {
		min_dist = FLT_MAX;
	}

	if ((rtl_type == 1 || rtl_type == 3 || home_excluded) && hasMissionLandStart()) {
		mission_item_s land_item{};

		if (!_dataman_cache_landItem.loadWait(static_cast<dm_item_t>(_mission.mission_dataman_id), _mission.land_index,
						      reinterpret_cast<uint8_t *>(&land_item), sizeof(mission_item_s), kStoreWaitUs)) {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Mission land item could not be read.\t");
			/* EVENT
			 */
			events::send(events::ID("rtl_failed_to_read_land_item"), events::LogLevel::Error,
				     "Mission land item could not be read");

		} else {
			const float dist = get_distance_to_next_waypoint(global.lat, global.lon, land_item.lat, land_item.lon);

			if (dist + kDestinationHysteresis < min_dist) {
				rtl_position.lat = land_item.lat;
				rtl_position.lon = land_item.lon;
				// Destinations use absolute altitude: a landing 30 m above a home at 488 m becomes
				// 518 m.
				rtl_position.alt = land_item.altitude_is_relative ? land_item.altitude + home.alt : land_item.altitude;
				rtl_position.yaw = home.yaw;
				destination_type = DestinationType::DESTINATION_TYPE_MISSION_LAND;
				// Type 0 gets here only when home is excluded. The landing is then a stopgap, and
				// FLT_MAX lets any acceptable rally point replace it, however far away.
				min_dist = rtl_type == 0 ? FLT_MAX : dist;
			}
		}
	}

	// Until the loader has finished, rally points are left out and the choice is between home and
	// the mission landing.
	if (_safe_points_updated) {
		_one_rally_point_has_land_approach = false;

		for (uint32_t index = 0; index < _stats.num_items; index++) {
			mission_item_s point{};

			if (!_dataman_cache_safepoint.loadWait(static_cast<dm_item_t>(_stats.dataman_id), index,
							       reinterpret_cast<uint8_t *>(&point), sizeof(mission_item_s), kStoreWaitUs)) {
				VYR_ERR("dm_read failed");
				continue;
			}

			if (point.nav_cmd != NAV_CMD_RALLY_POINT
			    || get_distance_to_next_waypoint(home.lat, home.lon, point.lat, point.lon) <= kMinDistFromHomeForSafePoint) {
				// A rally point at home is no alternative to it.
				continue;
			}

			PositionYawSetpoint safe_point{point.lat, point.lon, point.altitude, home.yaw};

			switch (point.frame) {
			case NAV_FRAME_GLOBAL:
			case NAV_FRAME_GLOBAL_INT:
				break;

			case NAV_FRAME_GLOBAL_RELATIVE_ALT:
			case NAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
				safe_point.alt += home.alt;
				break;

			default:
				_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "RTL: unsupported MAV_FRAME\t");
				/* EVENT
				 * @arg1 frame of the rally point
				 */
				events::send<uint8_t>(events::ID("rtl_unsupported_mav_frame"), events::LogLevel::Error,
						      "RTL: unsupported MAV_FRAME ({1})", static_cast<uint8_t>(point.frame));
				continue;
			}

			const bool has_approach = readVtolLandApproaches(safe_point).isAnyApproachValid();

			if (has_approach) {
				_one_rally_point_has_land_approach = true;
			}

			const float dist = get_distance_to_next_waypoint(global.lat, global.lon, safe_point.lat, safe_point.lon);

			// When approaches are forced, a VTOL in fixed-wing flight passes over a rally point
			// without one, even if it is the nearest.
			if (dist + kDestinationHysteresis < min_dist && !(vtol_as_fixed_wing && force_approach && !has_approach)) {
				min_dist = dist;
				rtl_position = safe_point;
				destination_type = DestinationType::DESTINATION_TYPE_SAFE_POINT;
				// The index counts records, including the approach loiters stored between rally
				// points.
				safe_point_index = static_cast<uint8_t>(index);
			}
		}
	}

	if (_param_rtl_cone_half_angle_deg.get() > 0 && _navigator->is_rotary_wing()) {
		rtl_alt = calculate_return_alt_from_cone_half_angle(rtl_position,
				static_cast<float>(_param_rtl_cone_half_angle_deg.get()));

	} else {
		// With the destination at 488 m and RTL_RETURN_ALT 60, a vehicle at 500 m climbs to 548 m,
		// while one at 570 m stays at 570 m.
		rtl_alt = fmaxf(global.alt, rtl_position.alt + _param_rtl_return_alt.get());
	}
}

// Example: destination at 100 m, RTL_RETURN_ALT 60, acceptance radius 5 m, RTL_MIN_DIST 50 m, half
// angle 45 degrees. From 80 m away the result is the full 160 m; from 30 m it is 100 + 30 /
// tan(45) = 130 m; from 3 m it is 106 m. A vehicle already at 140 m stays there in the last two
// cases.
float RTL::calculate_return_alt_from_cone_half_angle(const PositionYawSetpoint &rtl_position,
		float cone_half_angle_deg)
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const float dist = get_distance_to_next_waypoint(global.lat, global.lon, rtl_position.lat, rtl_position.lon);
	const float top = rtl_position.alt + _param_rtl_return_alt.get();
	const float acceptance_radius = _param_nav_acc_rad.get();
	float return_alt;

	if (dist <= acceptance_radius) {
		// Over the destination already: just high enough to descend without a jump.
		return_alt = rtl_position.alt + 2.f * dist;

	} else {
		return_alt = top;

		if (dist <= _param_rtl_min_dist.get()) {
			// The limits keep the tangent away from zero, where the division would blow up, and
			// from 90 degrees, where it has no finite value.
			const float angle = math::radians(fminf(fmaxf(cone_half_angle_deg, 1.f), 89.f));
			return_alt = fminf(top, rtl_position.alt + dist / tanf(angle));
		}

		// A wide cone is almost flat near the destination, so two acceptance radii serve as a
		// floor. The branch above gives the same height at exactly one radius, so the altitude
		// does not jump at the border.
		return_alt = fmaxf(return_alt, rtl_position.alt + 2.f * acceptance_radius);
	}

	// The return does not begin with a descent: a vehicle above the computed altitude keeps its
	// own.
	if (return_alt < global.alt) {
		return global.alt;
	}

	return fminf(return_alt, top);
}

// Collects the approaches of the rally point within 10 m of the given position. They are the
// loiter-to-altitude records that follow it: in the sequence rally A, loiter, loiter, rally B,
// place A gets two approaches. If nothing matches or the records are not loaded, all entries stay
// NAN.
land_approaches_s RTL::readVtolLandApproaches(PositionYawSetpoint rtl_position) const
{
	land_approaches_s vtol_land_approaches{};

	for (loiter_point_s &approach : vtol_land_approaches.approaches) {
		approach = invalid_loiter_point();
	}

	vtol_land_approaches.land_location_lat_lon = matrix::Vector2<double>(static_cast<double>(NAN),
			static_cast<double>(NAN));

	if (!_safe_points_updated) {
		return vtol_land_approaches;
	}

	const float home_alt = _navigator->get_home_position()->alt;
	bool found_place = false;
	uint8_t num_approaches = 0;

	for (uint32_t index = 0; index < _stats.num_items; index++) {
		mission_item_s item{};

		// Zero wait: the records should be in the cache already. A miss ends the scan, and the
		// approaches found so far are returned.
		if (!_dataman_cache_safepoint.loadWait(static_cast<dm_item_t>(_stats.dataman_id), index,
						       reinterpret_cast<uint8_t *>(&item), sizeof(mission_item_s), 0)) {
			VYR_ERR("dm_read failed");
			break;
		}

		if (item.nav_cmd == NAV_CMD_RALLY_POINT) {
			if (found_place) {
				// The approaches of the place end at the next rally point.
				break;
			}

			if (get_distance_to_next_waypoint(item.lat, item.lon, rtl_position.lat,
							  rtl_position.lon) < kMinDistFromHomeForSafePoint) {
				found_place = true;
				vtol_land_approaches.land_location_lat_lon = matrix::Vector2<double>(item.lat, item.lon);
			}

		} else if (found_place && item.nav_cmd == NAV_CMD_LOITER_TO_ALT
			   && num_approaches < land_approaches_s::num_approaches_max) {
			loiter_point_s &approach = vtol_land_approaches.approaches[num_approaches++];
			approach.lat = item.lat;
			approach.lon = item.lon;
			approach.height_m = item.altitude_is_relative ? item.altitude + home_alt : item.altitude;
			approach.loiter_radius_m = item.loiter_radius;
		}
	}

	return vtol_land_approaches;
}

loiter_point_s RTL::chooseBestLandingApproach(const land_approaches_s &vtol_land_approaches)
{
	const wind_s &wind = _wind_sub.get();
	// East comes first so that the angle runs clockwise from north like a bearing. It is the
	// direction the wind blows towards; zero wind gives 0, which is north.
	const float wind_direction = atan2f(wind.windspeed_east, wind.windspeed_north);
	const double land_lat = vtol_land_approaches.land_location_lat_lon(0);
	const double land_lon = vtol_land_approaches.land_location_lat_lon(1);

	int best = -1;
	float min_difference = FLT_MAX;

	for (int i = 0; i < land_approaches_s::num_approaches_max; i++) {
		const loiter_point_s &approach = vtol_land_approaches.approaches[i];

		if (!approach.isValid()) {
			continue;
		}

		// The approach lying downwind of the landing place: the final leg points into the wind.
		const float bearing = get_bearing_to_next_waypoint(land_lat, land_lon, approach.lat, approach.lon);
		// Wrapping gives the short way round: a bearing of 350 degrees against a wind direction of
		// 10 differs by 20, not 340. On a tie the earlier approach stays.
		const float difference = fabsf(matrix::wrap_pi(bearing - wind_direction));

		if (difference < min_difference) {
			min_difference = difference;
			best = i;
		}
	}

	return best >= 0 ? vtol_land_approaches.approaches[best] : invalid_loiter_point();
}
