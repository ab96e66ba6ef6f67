/*
 * What the user's mode intention tells the owner of the external modes: a change of the intended
 * navigation state (and who asked for it), which internal state a selected external one stands
 * for, and which state to restore when the vehicle is disarmed.
 */
#pragma once

#include <stdint.h>

enum class ModeChangeSource : uint8_t {
	User = 0, // the pilot, a ground station, the commander itself
	ModeExecutor = 1, // an external mode executor in charge
};

class ModeChangeHandler
{
public:
	virtual ~ModeChangeHandler() = default;

	virtual void onUserIntendedNavStateChange(ModeChangeSource source, uint8_t user_intended_nav_state) = 0;

	/* The internal nav state an external one replaces; nav_state itself otherwise. */
	virtual uint8_t getReplacedModeIfAny(uint8_t nav_state) = 0;

	/* The intention to restore after disarming, given the one stored before arming. */
	virtual uint8_t onDisarm(uint8_t stored_nav_state) = 0;
};
