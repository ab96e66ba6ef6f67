/*
 * Land (see land.h).
 */
#include "land.h"

#include "navigator.h"

Land::Land(Navigator *navigator) :
	MissionBlock(navigator, vehicle_status_s::NAVIGATION_STATE_AUTO_LAND),
	ModuleParams(navigator)
{
}

// The order matters: set_land_item() fills the item, the stop point may then replace its latitude
// and longitude, and only after that is it converted into the current setpoint. Previous and next
// are invalidated so that no earlier route remains in the triplet.
void Land::on_activation()
{
	set_land_item(&_mission_item);
	_navigator->get_mission_result()->finished = false;
	_navigator->set_mission_result_updated();
	reset_mission_item_reached();

	if (_navigator->is_rotary_wing() && _navigator->get_local_position()->xy_global) {
		// Land where the vehicle comes to rest, not where the command found it.
		_navigator->preproject_stop_point(_mission_item.lat, _mission_item.lon);
	}

	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	mission_item_to_position_setpoint(_mission_item, &triplet.current);
	triplet.previous.valid = false;
	triplet.next.valid = false;
	_navigator->set_position_setpoint_triplet_updated();
	_navigator->reset_cruising_speed();
	_navigator->activate_set_gimbal_neutral_timer(hrt_absolute_time());
}

void Land::on_active()
{
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	if (_navigator->get_vstatus()->in_transition_mode && _navigator->get_local_position()->xy_global) {
		// The landing point follows the deceleration of the back transition.
		_navigator->preproject_stop_point(triplet.current.lat, triplet.current.lon);
		// The stop point was written straight into the current setpoint, not into _mission_item,
		// so the triplet has to be marked as updated here.
		_navigator->set_position_setpoint_triplet_updated();
	}

	if (_navigator->get_land_detected()->landed) {
		_navigator->get_mission_result()->finished = true;
		_navigator->set_mission_result_updated();
		_navigator->mode_completed(getNavigatorStateId());
		set_idle_item(&_mission_item);
		_navigator->set_position_setpoint_triplet_updated();
	}

	// An aborted landing holds above the present position: at an altitude of 500 with an abort
	// value of 30, the hold is requested at 530.
	if (_navigator->abort_landing()) {
		const vehicle_global_position_s &global = *_navigator->get_global_position();
		request_hold_at(global.lat, global.lon, global.alt + static_cast<float>(_navigator->get_landing_abort_min_alt()));
	}
}
