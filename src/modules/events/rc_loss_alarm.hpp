/*
 * events::rc_loss::RC_Loss_Alarm: the RC-loss alarm task of send_event. Once the vehicle has been
 * armed and has had manual control, a loss of manual control while disarmed sounds the error tune
 * at full volume (tune_control, on every vehicle_status record while it lasts), which helps to
 * find a vehicle that came down; one stop record ends it when the condition ends.
 */
#pragma once

#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_status.h>

namespace events
{
namespace rc_loss
{

class RC_Loss_Alarm
{
public:
	/* Acts only on a new vehicle_status record. */
	void process();

	bool alarm_playing() const { return _alarm_playing; }

private:
	void play_tune();
	void stop_tune();

	vEDO::Publication<tune_control_s> _tune_control_pub{ORB_ID(tune_control)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _failsafe_flags_sub{ORB_ID(failsafe_flags)};

	bool _was_armed{false};
	bool _had_manual_control{false};
	bool _alarm_playing{false};
};

} // namespace rc_loss
} // namespace events
