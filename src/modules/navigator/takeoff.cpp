/*
 * Takeoff (see takeoff.h).
 */
#define MODULE_NAME "navigator"

#include "takeoff.h"

#include "navigator.h"

#include <lib/geo/geo.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <stdio.h>

// Flies the automatic takeoff by turning the navigator's takeoff triplet into a mission item and a
// position setpoint. set_takeoff_position() does this on activation and consumes the triplet;
// on_active() then waits for the item to be reached, reports completion once and changes to loiter
// or idle. A fixed wing goes through its own two states instead, climbing out first and then
// flying to a loiter point. _loiter_altitude_msl links the steps: it ends the climb-out, sets the
// loiter height and, once set back to NaN, keeps the completion from repeating.
Takeoff::Takeoff(Navigator *navigator) :
	MissionBlock(navigator, vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF),
	ModuleParams(navigator)
{
}

// The state goes back to CLIMBOUT for every vehicle type; only the fixed-wing path reads it.
void Takeoff::on_activation()
{
	set_takeoff_position();
	_navigator->reset_cruising_speed();
	_fw_takeoff_state = fw_takeoff_state::CLIMBOUT;
}

void Takeoff::on_active()
{
	if (_navigator->is_fixed_wing()) {
		fixed_wing_on_active();
		return;
	}

	position_setpoint_triplet_s &takeoff_triplet = *_navigator->get_takeoff_triplet();

	if (takeoff_triplet.current.valid) {
		// A new takeoff command while taking off.
		set_takeoff_position();
		// Leaves the completion check to the next cycle, after the new item has replaced the old
		// one and cleared the finished flag.
		return;
	}

	mission_result_s &result = *_navigator->get_mission_result();

	// The item stays reached in later cycles, so the finished flag is what limits the report to
	// one per takeoff.
	if (is_mission_item_reached_or_completed() && !result.finished) {
		result.finished = true;
		_navigator->set_mission_result_updated();
		_navigator->mode_completed(getNavigatorStateId());

		position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

		if (_navigator->get_land_detected()->landed) {
			// On the ground there is nothing to hold, so the setpoint becomes idle. In the air a
			// rotary wing holds the setpoint it was climbing to, not the place it happens to be
			// at.
			set_idle_item(&_mission_item);

		} else if (triplet.current.valid && _navigator->is_rotary_wing()) {
			setLoiterItemFromCurrentPositionSetpoint(&_mission_item);
		}

		mission_item_to_position_setpoint(_mission_item, &triplet.current);
		_navigator->set_position_setpoint_triplet_updated();
	}
}

// Advances at most one state per call. It does not look at the takeoff triplet, so a command that
// arrives during a fixed-wing takeoff is not taken up here.
void Takeoff::fixed_wing_on_active()
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	switch (_fw_takeoff_state) {
	case fw_takeoff_state::CLIMBOUT:
		if (global.alt >= _loiter_altitude_msl) {
			setLoiterItemCommonFields(&_mission_item);
			_mission_item.nav_cmd = NAV_CMD_LOITER_TIME_LIMIT;
			_mission_item.time_inside = 1.f;
			_mission_item.loiter_radius = _navigator->get_loiter_radius();
			_mission_item.acceptance_radius = _navigator->get_acceptance_radius();
			_mission_item.altitude = _loiter_altitude_msl;
			// Must come before the lines below, which replace the position, type and cruise values
			// it fills in from the item.
			mission_item_to_position_setpoint(_mission_item, &triplet.current);

			// Any finite coordinate counts, southern and western ones included.
			triplet.current.lat = isfinite(_loiter_position_lat_lon[0]) ? _loiter_position_lat_lon[0] : global.lat;
			triplet.current.lon = isfinite(_loiter_position_lat_lon[1]) ? _loiter_position_lat_lon[1] : global.lon;
			triplet.current.type = position_setpoint_s::SETPOINT_TYPE_LOITER;
			triplet.current.cruising_speed = -1.f;
			triplet.current.cruising_throttle = -1.f;
			// The chosen point goes back into the item because GO_TO_LOITER measures its distance
			// to the item, not to the triplet.
			_mission_item.lat = triplet.current.lat;
			_mission_item.lon = triplet.current.lon;
			_navigator->set_position_setpoint_triplet_updated();
			reset_mission_item_reached();
			_fw_takeoff_state = fw_takeoff_state::GO_TO_LOITER;
		}

		break;

	case fw_takeoff_state::GO_TO_LOITER: {
			// The sign of the radius does not matter for a distance, and a missing or zero radius
			// falls back to the navigator's.
			const float item_radius = (isfinite(_mission_item.loiter_radius) && fabsf(_mission_item.loiter_radius) > FLT_EPSILON)
						  ? fabsf(_mission_item.loiter_radius) : _navigator->get_loiter_radius();
			// Being on the circle is enough: with a radius of 80 m and an acceptance radius of 10
			// m, anything closer than 90 m to the centre counts. Without a valid local position
			// the altitude alone decides.
			const bool lateral_ok = !_navigator->get_local_position()->xy_valid
						|| get_distance_to_next_waypoint(global.lat, global.lon, _mission_item.lat, _mission_item.lon)
						< _navigator->get_acceptance_radius() + item_radius;

			if (lateral_ok && global.alt >= _loiter_altitude_msl - _navigator->get_altitude_acceptance_radius()) {
				position_setpoint_triplet_s &reposition = *_navigator->get_reposition_triplet();
				// Clears what is left in the reposition triplet, so an earlier target does not
				// outlive the takeoff.
				_navigator->reset_position_setpoint(reposition.previous);
				_navigator->reset_position_setpoint(reposition.current);
				_navigator->reset_position_setpoint(reposition.next);

				_navigator->get_mission_result()->finished = true;
				_navigator->set_mission_result_updated();
				_navigator->mode_completed(getNavigatorStateId());
				// Comparisons with NaN are false, so the altitude test above fails from now on and
				// completion is reported once. It also lets the next takeoff work out its own
				// loiter altitude.
				_loiter_altitude_msl = NAN;
			}

			break;
		}
	}
}

// Starts or restarts the climb. The altitude is the commanded one or, without a finite one, the
// current altitude plus the default: 488 m and 2.5 m give 490.5 m.
void Takeoff::set_takeoff_position()
{
	position_setpoint_triplet_s &takeoff_triplet = *_navigator->get_takeoff_triplet();
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	float takeoff_altitude_amsl = 0.f;

	if (takeoff_triplet.current.valid && isfinite(takeoff_triplet.current.alt)) {
		takeoff_altitude_amsl = takeoff_triplet.current.alt;

	} else {
		const float default_alt = _navigator->get_takeoff_min_alt();
		takeoff_altitude_amsl = global.alt + default_alt;
		char text[64];
		snprintf(text, sizeof(text), "Using default takeoff altitude: %.1f m\t", static_cast<double>(default_alt));
		_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, text);
		/* EVENT
		 * @arg1 altitude
		 * The takeoff command gave no altitude: the default above the current altitude is used.
		 */
		events::send<float>(events::ID("navigator_takeoff_default_alt"), events::LogLevel::Info,
				    "Using default takeoff altitude: {1:.2m}", default_alt);
	}

	if (takeoff_altitude_amsl < global.alt) {
		// Never descend to reach a takeoff altitude.
		takeoff_altitude_amsl = global.alt;
		_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Already higher than takeoff altitude\t");
		/* EVENT
		 * The vehicle is above the takeoff altitude: it stays at its altitude.
		 */
		events::send(events::ID("navigator_takeoff_already_higher"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Already higher than takeoff altitude (not descending)");
	}

	// An altitude already set by the takeoff command is kept. Otherwise the loiter lies the whole
	// metres of the minimum loiter altitude above the takeoff altitude: 500 m and 30.7 m give 530
	// m, while 0.9 m is cut to 0 and adds nothing.
	if (!isfinite(_loiter_altitude_msl)) {
		_loiter_altitude_msl = takeoff_altitude_amsl;
		const float min_loiter_alt = truncf(_navigator->get_param_min_ltr_alt());

		if (min_loiter_alt > FLT_EPSILON) {
			_loiter_altitude_msl += min_loiter_alt;
		}
	}

	set_takeoff_item(&_mission_item, takeoff_altitude_amsl);
	// Makes on_active() ready to report completion again, also when a new command restarts a
	// finished takeoff.
	_navigator->get_mission_result()->finished = false;
	_navigator->set_mission_result_updated();
	reset_mission_item_reached();

	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	// Fills the setpoint from the item first; the commanded yaw and position then overwrite it
	// below.
	mission_item_to_position_setpoint(_mission_item, &triplet.current);
	triplet.previous.valid = false;
	triplet.next.valid = false;

	if (takeoff_triplet.current.valid) {
		if (isfinite(takeoff_triplet.current.yaw)) {
			triplet.current.yaw = takeoff_triplet.current.yaw;
		}

		triplet.current.lat = takeoff_triplet.current.lat;
		triplet.current.lon = takeoff_triplet.current.lon;
		// Emptying the triplet marks the command as used. Left valid, it would make on_active()
		// restart the takeoff in each cycle.
		takeoff_triplet = {};
	}

	_navigator->set_position_setpoint_triplet_updated();
}
