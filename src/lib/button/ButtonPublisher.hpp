/*
 * ButtonPublisher: turns presses of a hardware button into system messages.
 *
 * A press of the safety button becomes a safety_button record. A pairing gesture (the caller
 * counts the presses; PAIRING_BUTTON_EVENT_COUNT is the usual count) starts receiver pairing and
 * asks for light and sound feedback: a vehicle_command, then an led_control request, then a
 * tune_control request. Owned by the button's driver; not locked.
 */
#pragma once

#include <vEDO/Publication.hpp>
#include <vEDO/topics/button_event.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_command.h>

#include <stdint.h>

class ButtonPublisher
{
public:
	/* Advertises safety_button. */
	ButtonPublisher();

	void safetyButtonTriggerEvent();
	void pairingButtonTriggerEvent();

	static constexpr uint8_t PAIRING_BUTTON_EVENT_COUNT = 3;

private:
	vEDO::Publication<button_event_s> _safety_button_pub{ORB_ID(safety_button)};
	vEDO::Publication<vehicle_command_s> _vehicle_command_pub{ORB_ID(vehicle_command)};
	vEDO::Publication<led_control_s> _led_control_pub{ORB_ID(led_control)};
	vEDO::Publication<tune_control_s> _tune_control_pub{ORB_ID(tune_control)};
};
