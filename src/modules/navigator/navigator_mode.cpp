/*
 * NavigatorMode (see navigator_mode.h).
 */
#include "navigator_mode.h"

#include "navigator.h"

// Compares the argument of run() with the stored _active flag to pick the event hook, and stores
// the new flag last, so hooks still read the previous cycle's state.
NavigatorMode::NavigatorMode(Navigator *navigator, uint8_t navigator_state_id) :
	_navigator(navigator),
	_navigator_state_id(navigator_state_id)
{
}

void NavigatorMode::run(bool active)
{
	if (active) {
		if (!_active) {
			on_activation();

		} else {
			on_active();
			updateFailsafeChecks();
		}

	} else if (_active) {
		on_inactivation();

	} else {
		on_inactive();
	}

	_active = active;
}

void NavigatorMode::on_activation()
{
	_navigator->get_position_setpoint_triplet()->current.valid = false;
}
