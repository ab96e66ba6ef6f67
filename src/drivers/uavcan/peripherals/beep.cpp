/*
 * Plays requested tunes as beep messages from a 10 ms timer, one note at a time. Each tick first
 * takes a new tune request, then either keeps waiting, begins a note's silence, or asks for the
 * next note and broadcasts it.
 */
#include "beep.hpp"

#include <lib/circuit_breaker/circuit_breaker.h>

UavcanBeepController::UavcanBeepController(uavcan::NodeCore &node) :
	_beep_pub(node),
	_timer(node)
{
	_beep_pub.setPriority(uavcan::TransferPriority::MiddleLower);
	_beep_pub.setTxTimeout(uavcan::MonotonicDuration::fromMSec(100));
}

int UavcanBeepController::init()
{
	if (circuit_breaker_enabled("CBRK_BUZZER", CBRK_BUZZER_KEY)) {
		return 0;
	}

	_timer.setCallback(uavcan::bindMethod(this, &UavcanBeepController::periodic_update));
	_timer.startPeriodic(uavcan::MonotonicDuration::fromMSec(1000 / MAX_RATE_HZ));
	return 0;
}

void UavcanBeepController::periodic_update(const uavcan::TimerEvent &event)
{
	(void)event;

	if (_tune_control_sub.update(&_tune) && _tune.timestamp > 0) {
		(void)_tunes.set_control(_tune);
	}

	const hrt_abstime now = hrt_absolute_time();

	// The wait ends on the first tick strictly past the duration: with ticks exactly 10 ms apart,
	// a 100 ms note ends at 110 ms.
	if (now - _interval_timestamp <= _duration) {
		return;
	}

	_interval_timestamp = now;

	if (_silence_length > 0) {
		// The note's silence passes before the next note is asked for.
		_duration = _silence_length;
		_silence_length = 0;
		return;
	}

	if (_tunes.get_next_note(_frequency, _duration, _silence_length) == Tunes::Status::Continue) {
		uavcan::equipment::indication::BeepCommand cmd;
		cmd.frequency = float(_frequency);
		cmd.duration = float(_duration) * 0.000001f;
		(void)_beep_pub.broadcast(cmd);
	}
}
