/*
 * Safety: the safety button. While the safety is on the outputs stay off; a press of the button
 * (a triggered record on safety_button) disengages it for good, until a disarm re-engages it
 * (COM_FORCE_SAFETY). The circuit breaker CBRK_IO_SAFETY switches the safety off altogether: the
 * button then counts as available and the safety as off.
 *
 * Reads safety_button. Runs on the commander's thread only.
 */
#pragma once

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/button_event.h>

class Safety
{
public:
	Safety();

	/* Takes the queued button presses; whether the safety state changed since the last call. */
	bool safetyButtonHandler();

	/* Engages the safety again (unless the circuit breaker disabled it). */
	void activateSafety();

	bool isButtonAvailable() const { return _button_available; }
	bool isSafetyOff() const { return _safety_off; }
	bool isSafetyDisabled() const { return _safety_disabled; }

private:
	vEDO::Subscription _safety_button_sub{ORB_ID(safety_button)};
	bool _button_available{false};
	bool _safety_off{false};
	bool _previous_safety_off{false};
	bool _safety_disabled{false};
};
