/*
 * Delays changes of a boolean: set_state_and_update records a request with its start time, and
 * update adopts it once the dwell time has passed.
 */
#include "hysteresis.h"

namespace systemlib
{

void Hysteresis::set_hysteresis_time_from(bool from_state, uint64_t new_hysteresis_time_us)
{
	if (from_state) {
		_time_from_true_us = new_hysteresis_time_us;

	} else {
		_time_from_false_us = new_hysteresis_time_us;
	}
}

void Hysteresis::set_state_and_update(bool new_state, uint64_t now_us)
{
	if (new_state != _state) {
		// A repeated request keeps its first start time; restarting it here would keep postponing
		// the change.
		if (new_state != _requested_state) {
			_requested_state = new_state;
			_last_time_to_change_state = now_us;
		}

	} else {
		_requested_state = _state;
	}

	update(now_us);
}

void Hysteresis::update(uint64_t now_us)
{
	if (_requested_state == _state) {
		return;
	}

	const uint64_t dwell_us = _state ? _time_from_true_us : _time_from_false_us;

	if (now_us >= _last_time_to_change_state + dwell_us) {
		_state = _requested_state;
	}
}

} // namespace systemlib
