/*
 * The safety-button bridge: ardupilot.indication.Button presses of the safety button (id 1)
 * become safety_button events (a press of one second or more) and, after three short presses
 * within 2 s, each apart by more than its own press time, a receiver-pairing request
 * (vehicle_command, led_control, tune_control). Publishes through ButtonPublisher, not through
 * channels.
 */
#pragma once

#include "sensor_bridge.hpp"

#include <ardupilot/indication/Button.hpp>
#include <drivers/drv_hrt.h>
#include <lib/button/ButtonPublisher.hpp>

class UavcanSafetyButtonBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "safety_button";

	explicit UavcanSafetyButtonBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	using Button = ardupilot::indication::Button;

	void button_sub_cb(const uavcan::ReceivedDataStructure<Button> &msg);

	uavcan::Subscriber<Button> _sub_button;
	ButtonPublisher _button_publisher;
	hrt_abstime _start_timestamp{0};
	hrt_abstime _new_press_timestamp{0};
	uint8_t _pairing_button_counter{0};
};
