/*
 * Keeps the safety flag and reports each change once, by comparing it with the value seen at the
 * previous safetyButtonHandler() call.
 */
#include "Safety.hpp"

#include <lib/circuit_breaker/circuit_breaker.h>
#include <vEDO/topics/button_event.h>

Safety::Safety()
{
	_safety_disabled = circuit_breaker_enabled("CBRK_IO_SAFETY", CBRK_IO_SAFETY_KEY);

	if (_safety_disabled) {
		_button_available = true;
		_safety_off = true;
	}

}

bool Safety::safetyButtonHandler()
{
	if (!_safety_disabled) {
		if (!_button_available && _safety_button_sub.advertised()) {
			_button_available = true;
		}

		button_event_s button_event;

		while (_safety_button_sub.update(&button_event)) {
			// A press only ever disengages: pressing again does not put the safety back on.
			if (button_event.triggered) {
				_safety_off = true;
			}
		}
	}

	// Compared outside the breaker test: with the breaker set, the constructor leaves _safety_off
	// true and _previous_safety_off false, so the first call still reports a change.
	const bool safety_changed = _previous_safety_off != _safety_off;
	_previous_safety_off = _safety_off;
	return safety_changed;
}

void Safety::activateSafety()
{
	if (!_safety_disabled) {
		_safety_off = false;
	}
}
