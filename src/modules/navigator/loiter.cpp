/*
 * Loiter (see loiter.h).
 */
#include "loiter.h"

#include "navigator.h"

#include <lib/geo/geo.h>

// Holds the vehicle where it is, or sends it to a requested position, by writing the navigator's
// shared setpoint triplet. Activation applies a fresh reposition request if there is one and
// otherwise builds a hold. While active, a cycle first looks for a newly arrived request and then
// tries to fill in a heading the hold was made without. _heading_pending links the two steps:
// building a hold sets it, and a later cycle, or a reposition, clears it.
Loiter::Loiter(Navigator *navigator) :
	MissionBlock(navigator, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER),
	ModuleParams(navigator)
{
}

bool Loiter::reposition_is_fresh() const
{
	const position_setpoint_s &current = _navigator->get_reposition_triplet()->current;
	// hrt_abstime is unsigned, so a stamp later than now would wrap to a huge age; the comparison
	// with now has to stand before the subtraction. A request 499999 us old passes, one of exactly
	// 500000 us does not.
	const hrt_abstime now = hrt_absolute_time();
	// A stamp in the future counts as fresh.
	return current.valid && (current.timestamp > now || now - current.timestamp < kRepositionMaxAgeUs);
}

void Loiter::on_activation()
{
	_heading_pending = false;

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

	keep_heading_once_known();
}

void Loiter::keep_heading_once_known()
{
	if (!_heading_pending) {
		return;
	}

	// Left free, the heading would follow the automatic task's heading mode, which turns the
	// nose to the hold point whenever a wind has blown the vehicle off it.
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	// The hold has been replaced, or it already has a heading, so there is nothing left to wait
	// for.
	if (!triplet.current.valid || triplet.current.type != position_setpoint_s::SETPOINT_TYPE_LOITER
	    || isfinite(triplet.current.yaw)) {
		_heading_pending = false;
		return;
	}

	const float heading = heldHeading();

	// While the heading is not finite the flag stays set and the next cycle tries again.
	if (isfinite(heading)) {
		_mission_item.yaw = heading;
		triplet.current.yaw = heading;
		_navigator->set_position_setpoint_triplet_updated();
		_heading_pending = false;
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
		// With a loiter radius of 50 m and an acceptance radius of 10 m, a vehicle up to 60 m from
		// the centre keeps its circle.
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
	_heading_pending = _navigator->is_rotary_wing() && !isfinite(triplet.current.yaw);
}

void Loiter::reposition()
{
	position_setpoint_triplet_s &reposition_triplet = *_navigator->get_reposition_triplet();

	// While disarmed, the request is left in place and not cleared.
	if (!_navigator->is_armed() || !reposition_triplet.current.valid) {
		return;
	}

	// A reposition's own heading (or none: the heading mode's) wins.
	_heading_pending = false;

	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	const vehicle_global_position_s &global = *_navigator->get_global_position();

	triplet.previous.yaw = _navigator->get_local_position()->heading;
	triplet.previous.lat = global.lat;
	triplet.previous.lon = global.lon;
	triplet.previous.alt = global.alt;
	triplet.current = reposition_triplet.current;
	triplet.next.valid = false;
	_navigator->set_position_setpoint_triplet_updated();

	// An applied request would otherwise stay fresh for up to 500 ms and be applied again in the
	// following cycles.
	reposition_triplet = {};
}
