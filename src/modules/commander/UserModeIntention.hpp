/*
 * UserModeIntention: the navigation state the user (pilot, ground station, companion, or the
 * commander acting for them) wants, as opposed to the one the vehicle flies, which the failsafe
 * may override. Every mode request of the commander goes through change(); it also remembers the
 * state to return to after a disarm (never a take-off, and never one that forbids arming).
 *
 * Reads the commander's vehicle_status (arming and nav state) and the health checks' canRun()
 * and mode_req_prevent_arming; tells the mode management (the handler) about each change.
 * Runs on the commander's thread only.
 */
#pragma once

#include "HealthAndArmingChecks/HealthAndArmingChecks.hpp"
#include "ModeChangeHandler.hpp"

#include <vEDO/topics/vehicle_status.h>

#include <stdint.h>

class UserModeIntention
{
public:
	UserModeIntention(const vehicle_status_s &vehicle_status, const HealthAndArmingChecks &health_and_arming_checks,
			  ModeChangeHandler *handler);

	/*
	 * Asks for a new intended nav state. Accepted when forced, while disarmed, when the checks can
	 * run it, or (allow_fallback) for Position when Altitude could run; never while the vehicle is
	 * in Termination. Whether the intention changed.
	 */
	bool change(uint8_t user_intended_nav_state, ModeChangeSource source = ModeChangeSource::User,
		    bool allow_fallback = false, bool force = false);

	/* The disarm restores the intention kept for that moment. */
	void onDisarm();

	uint8_t get() const { return _user_intented_nav_state; }

	/* Whether a change was accepted since the last call; clears the flag. */
	bool getHadModeChangeAndClear()
	{
		const bool ret = _had_mode_change;
		_had_mode_change = false;
		return ret;
	}

	/* Any change was asked for since boot, accepted or not. */
	bool everHadModeChange() const { return _ever_had_mode_change; }

private:
	bool isTakeOffIntended(uint8_t nav_state) const;

	const vehicle_status_s &_vehicle_status;
	const HealthAndArmingChecks &_health_and_arming_checks;
	ModeChangeHandler *const _handler;

	uint8_t _user_intented_nav_state{vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER};
	uint8_t _nav_state_after_disarming{vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER};
	bool _ever_had_mode_change{false};
	bool _had_mode_change{false};
};
