/*
 * Loiter (see loiter.h).
 */
#include "loiter.h"

#include "navigator.h"

#include <lib/geo/geo.h>

Loiter::Loiter(Navigator *navigator) :
	MissionBlock(navigator, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER),
	ModuleParams(navigator)
{
}

bool Loiter::reposition_is_fresh() const
{
	const position_setpoint_s &current = _navigator->get_reposition_triplet()->current;
	const hrt_abstime now = hrt_absolute_time();
	// A stamp in the future counts as fresh.
	return current.valid && (current.timestamp > now || now - current.timestamp < kRepositionMaxAgeUs);
}

void Loiter::on_activation()
{
	if (reposition_is_fresh()) {
		reposition();

	} else {
		set_loiter_position();
	}

	_navigator->reset_cruising_speed();
}

void Loiter::on_active()
{
	if (reposition_is_fresh()) {
		reposition();
	}
}

void Loiter::set_loiter_position()
{
	const vehicle_land_detected_s &land = *_navigator->get_land_detected();
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	if (_navigator->is_armed() && land.landed) {
		// Idle on the ground; the setpoint stays as it is.
		set_idle_item(&_mission_item);
		return;
	}

	if (land.landed && !_navigator->is_armed()) {
		triplet.current.type = position_setpoint_s::SETPOINT_TYPE_IDLE;
		_navigator->set_position_setpoint_triplet_updated();
		return;
	}

	const position_setpoint_s &current = triplet.current;
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	bool inside_loiter = false;

	if (current.valid && current.type == position_setpoint_s::SETPOINT_TYPE_LOITER
	    && current.loiter_pattern == position_setpoint_s::LOITER_TYPE_ORBIT) {
		const float distance = get_distance_to_next_waypoint(global.lat, global.lon, current.lat, current.lon);
		inside_loiter = distance <= _navigator->get_acceptance_radius() + current.loiter_radius;
	}

	if (inside_loiter) {
		setLoiterItemFromCurrentPositionSetpoint(&_mission_item);

	} else if (_navigator->is_rotary_wing()) {
		setLoiterItemFromCurrentPositionWithBraking(&_mission_item);

	} else {
		setLoiterItemFromCurrentPosition(&_mission_item);
	}

	triplet.previous.valid = false;
	mission_item_to_position_setpoint(_mission_item, &triplet.current);
	triplet.next.valid = false;
	_navigator->set_position_setpoint_triplet_updated();
}

void Loiter::reposition()
{
	position_setpoint_triplet_s &reposition_triplet = *_navigator->get_reposition_triplet();

	if (!_navigator->is_armed() || !reposition_triplet.current.valid) {
		return;
	}

	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	const vehicle_global_position_s &global = *_navigator->get_global_position();

	triplet.previous.yaw = _navigator->get_local_position()->heading;
	triplet.previous.lat = global.lat;
	triplet.previous.lon = global.lon;
	triplet.previous.alt = global.alt;
	triplet.current = reposition_triplet.current;
	triplet.next.valid = false;
	_navigator->set_position_setpoint_triplet_updated();

	reposition_triplet = {};
}
