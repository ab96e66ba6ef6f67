/*
 * DroneCAN servos: the servo output's channel values go out as
 * uavcan.equipment.actuator.ArrayCommand broadcasts, one unitless command per channel (actuator id
 * = channel index from 0), the channel range 0..1000 mapped to -1..+1 (the disarmed 500 to 0).
 * The output library limits them to 50 per second. Runs on the servo mixing interface's work
 * item under the node lock; nothing is allocated.
 */
#pragma once

#include <lib/uavcan/publisher.hpp>
#include <uavcan/equipment/actuator/ArrayCommand.hpp>

#include <stdint.h>

class UavcanServoController
{
public:
	static constexpr int MAX_ACTUATORS = 8;
	static constexpr unsigned MAX_RATE_HZ = 50;
	static constexpr uint8_t UAVCAN_COMMAND_TRANSFER_PRIORITY = 6;

	explicit UavcanServoController(uavcan::NodeCore &node);

	/* One ArrayCommand with the first num_outputs channel values (at most 15 entries); a
	 * message that cannot be sent is dropped. */
	void update_outputs(const uint16_t outputs[], unsigned num_outputs);

	/* The command value of a channel value: v x 0.002 - 1. */
	static float command_value(uint16_t channel_value) { return float(channel_value) * 0.002f - 1.f; }

private:
	using ArrayCommand = uavcan::equipment::actuator::ArrayCommand;

	uavcan::Publisher<ArrayCommand> _uavcan_pub_array_cmd;
	ArrayCommand _command{};
};
