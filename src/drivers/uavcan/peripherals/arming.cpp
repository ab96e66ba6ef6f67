#include "arming.hpp"

namespace uavcan_peripherals
{

uint8_t arming_status_of(const actuator_armed_s &armed)
{
	using uavcan::equipment::safety::ArmingStatus;
	// Locked down or killed, the ESCs must not spin: they are told disarmed.
	return armed.armed && !armed.lockdown && !armed.kill ? ArmingStatus::STATUS_FULLY_ARMED : ArmingStatus::STATUS_DISARMED;
}

uint8_t safety_state_of(const actuator_armed_s &armed)
{
	using ardupilot::indication::SafetyState;
	return armed.armed || armed.prearmed ? SafetyState::STATUS_SAFETY_OFF : SafetyState::STATUS_SAFETY_ON;
}

} // namespace uavcan_peripherals
