/*
 * The RC-loss alarm task (rc_loss_alarm.hpp).
 */
#include "rc_loss_alarm.hpp"

#include <drivers/drv_hrt.h>

namespace events
{
namespace rc_loss
{

void RC_Loss_Alarm::process()
{
	vehicle_status_s status;

	// Without a new record the method ends here, so status is never read unfilled and a sounding
	// alarm is neither repeated nor stopped.
	if (!_vehicle_status_sub.update(&status)) {
		return;
	}

	// Without a failsafe_flags record nothing is known about manual control (not: present).
	failsafe_flags_s failsafe_flags{};
	// copy() rather than update(): the latest flags count even when they have not changed since
	// the last cycle.
	const bool have_flags = _failsafe_flags_sub.copy(&failsafe_flags);

	const bool armed = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;

	// Remembered until the module stops.
	_was_armed = _was_armed || armed;
	// The zeroed record reads as "not lost", so have_flags must be tested too.
	_had_manual_control = _had_manual_control || (have_flags && !failsafe_flags.manual_control_signal_lost);

	// While this holds, each new status record publishes the tune again; arming or regained
	// control leads to the single stop below.
	if (_was_armed && _had_manual_control && failsafe_flags.manual_control_signal_lost && !armed) {
		play_tune();
		_alarm_playing = true;

	} else if (_alarm_playing) {
		stop_tune();
		_alarm_playing = false;
	}
}

void RC_Loss_Alarm::play_tune()
{
	tune_control_s tune{};
	tune.tune_id = tune_control_s::TUNE_ID_ERROR;
	tune.tune_override = true;
	tune.volume = tune_control_s::VOLUME_LEVEL_MAX;
	tune.timestamp = hrt_absolute_time();
	_tune_control_pub.publish(tune);
}

void RC_Loss_Alarm::stop_tune()
{
	tune_control_s tune{};
	tune.tune_id = tune_control_s::TUNE_ID_STOP;
	tune.tune_override = true;
	tune.volume = tune_control_s::VOLUME_LEVEL_MIN;
	tune.timestamp = hrt_absolute_time();
	_tune_control_pub.publish(tune);
}

} // namespace rc_loss
} // namespace events
