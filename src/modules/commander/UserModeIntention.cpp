/*
 * Filters mode requests and keeps two results: the present intention and the one a disarm brings
 * back. change() first lets the handler replace the requested state, so the checks, both stored
 * values and the notification use the same state. A refused request leaves both values as they
 * were and does not notify the handler.
 */
#include "UserModeIntention.hpp"

UserModeIntention::UserModeIntention(const vehicle_status_s &vehicle_status,
				     const HealthAndArmingChecks &health_and_arming_checks, ModeChangeHandler *handler) :
	_vehicle_status(vehicle_status), _health_and_arming_checks(health_and_arming_checks), _handler(handler)
{
}

bool UserModeIntention::isTakeOffIntended(uint8_t nav_state) const
{
	return nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF
	       || nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF;
}

bool UserModeIntention::change(uint8_t user_intended_nav_state, ModeChangeSource source, bool allow_fallback,
			       bool force)
{
	_ever_had_mode_change = true;

	if (_handler) {
		// An external mode that replaces an internal one is stored as the internal state.
		user_intended_nav_state = _handler->getReplacedModeIfAny(user_intended_nav_state);
	}

	bool allow_change = force || _vehicle_status.arming_state != vehicle_status_s::ARMING_STATE_ARMED
			    || _health_and_arming_checks.canRun(user_intended_nav_state);

	// Position is stored even when only Altitude can run: the failsafe then flies Altitude.
	if (!allow_change && allow_fallback && user_intended_nav_state == vehicle_status_s::NAVIGATION_STATE_POSCTL) {
		allow_change = _health_and_arming_checks.canRun(vehicle_status_s::NAVIGATION_STATE_ALTCTL);
	}

	// Termination is final until a reboot.
	if (_vehicle_status.nav_state == vehicle_status_s::NAVIGATION_STATE_TERMINATION) {
		// Comes after the other tests so that it overrides force as well.
		allow_change = false;
	}

	if (!allow_change) {
		return false;
	}

	_user_intented_nav_state = user_intended_nav_state;
	_had_mode_change = true;

	const uint32_t prevent_arming = _health_and_arming_checks.failsafeFlags().mode_req_prevent_arming;
	// States from 32 up have no bit in the mask, and shifting by that much would be undefined;
	// they count as not armable.
	const bool can_arm_in = user_intended_nav_state < 32 && (prevent_arming & (1u << user_intended_nav_state)) == 0;

	// A take-off leaves the earlier value in place: after loiter, then take-off, a disarm returns
	// to loiter.
	if (user_intended_nav_state == vehicle_status_s::NAVIGATION_STATE_TERMINATION
	    || (can_arm_in && !isTakeOffIntended(user_intended_nav_state))) {
		_nav_state_after_disarming = user_intended_nav_state;
	}

	if (_handler) {
		_handler->onUserIntendedNavStateChange(source, user_intended_nav_state);
	}

	return true;
}

void UserModeIntention::onDisarm()
{
	// Leaves _had_mode_change alone, so getHadModeChangeAndClear() does not report this restore.
	_user_intented_nav_state = _handler ? _handler->onDisarm(_nav_state_after_disarming) : _nav_state_after_disarming;
}
