/*
 * Turns servo channel values into one array broadcast per call, reusing the same message object
 * each time.
 */
#include "servo.hpp"

UavcanServoController::UavcanServoController(uavcan::NodeCore &node) :
	_uavcan_pub_array_cmd(node)
{
	_uavcan_pub_array_cmd.setPriority(uavcan::TransferPriority(UAVCAN_COMMAND_TRANSFER_PRIORITY));
	_uavcan_pub_array_cmd.setTxTimeout(uavcan::MonotonicDuration::fromMSec(100));
}

void UavcanServoController::update_outputs(const uint16_t outputs[], unsigned num_outputs)
{
	using uavcan::equipment::actuator::Command;

	const unsigned count = num_outputs < _command.commands.capacity() ? num_outputs : unsigned(_command.commands.capacity());
	_command.commands.resize(count);

	// The actuator id is the channel index, so entries stay in channel order; a channel value of
	// 750 is sent as 750 x 0.002 - 1 = 0.5.
	for (unsigned i = 0; i < count; i++) {
		Command &entry = _command.commands[i];
		entry.actuator_id = uint8_t(i);
		entry.command_type = Command::COMMAND_TYPE_UNITLESS;
		// The wire's 16-bit float saturates at +-65504.
		entry.command_value = command_value(outputs[i]);
	}

	(void)_uavcan_pub_array_cmd.broadcast(_command);
}
