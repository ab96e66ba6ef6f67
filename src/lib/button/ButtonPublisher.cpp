/*
 * Each trigger call fills zero-initialised records, stamps them with the current time and
 * publishes them at once. No press state is kept between calls, so the caller decides when a press
 * or gesture is complete.
 */
#include "ButtonPublisher.hpp"

#include <drivers/drv_hrt.h>

ButtonPublisher::ButtonPublisher()
{
	// Makes the topic visible to subscribers before the first press.
	_safety_button_pub.advertise();
}

void ButtonPublisher::safetyButtonTriggerEvent()
{
	button_event_s safety_button{};
	safety_button.triggered = true;
	safety_button.timestamp = hrt_absolute_time();
	_safety_button_pub.publish(safety_button);
}

void ButtonPublisher::pairingButtonTriggerEvent()
{
	// Read once, so the command, light and tune records of one gesture carry the same timestamp.
	const hrt_abstime now = hrt_absolute_time();

	vehicle_command_s command{};
	command.command = vehicle_command_s::VEHICLE_CMD_START_RX_PAIR;
	command.param1 = 10.f; // the receiver type to pair
	command.timestamp = now;
	_vehicle_command_pub.publish(command);

	led_control_s led_control{};
	led_control.led_mask = 0xFF;
	led_control.color = led_control_s::COLOR_WHITE;
	led_control.mode = led_control_s::MODE_BLINK_FAST;
	led_control.num_blinks = 20;
	led_control.priority = 2;
	led_control.timestamp = now;
	_led_control_pub.publish(led_control);

	tune_control_s tune_control{};
	tune_control.tune_id = tune_control_s::TUNE_ID_NOTIFY_POSITIVE;
	tune_control.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
	tune_control.timestamp = now;
	_tune_control_pub.publish(tune_control);
}
