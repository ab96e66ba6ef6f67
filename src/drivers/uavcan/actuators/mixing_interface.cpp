/*
 * Runs the mixing library for the ESC and servo outputs on the UAVCAN work queue and hands the
 * resulting channel values to the matching bus controller. Both outputs share Run(), which holds
 * the node mutex across the library's update and the subscription handling after it. The library
 * reaches the subclasses through updateOutputs() with new values, and the ESC one also through
 * mixerChanged() when channel functions change.
 */
#include "mixing_interface.hpp"

namespace
{
constexpr uint8_t kChannels = 8;
constexpr unsigned kEscUpdateIntervalUs = 1000000 / UavcanEscController::MAX_RATE_HZ;
constexpr unsigned kServoUpdateIntervalUs = 1000000 / UavcanServoController::MAX_RATE_HZ;
} // namespace

UavcanMixingInterface::UavcanMixingInterface(const char *name, vyr_mutex_t &node_mutex, const char *param_prefix,
		unsigned min_update_interval_us) :
	OutputModuleInterface(name, vyr::wq_configurations::uavcan),
	_node_mutex(node_mutex),
	_mixing_output(param_prefix, kChannels, *this, MixingOutput::SchedulingPolicy::Auto, false, false, 1)
{
	_mixing_output.setMaxTopicUpdateRate(min_update_interval_us);
}

void UavcanMixingInterface::stop()
{
	// The topic callback goes first, since one arriving after ScheduleClear() could schedule the
	// item again while it is being shut down.
	_mixing_output.unregister();
	ScheduleClear();
	Deinit();
}

void UavcanMixingInterface::Run()
{
	vyr_mutex_lock(&_node_mutex);
	_mixing_output.update();
	// Never to wq:rate_ctrl: the library node is only used from wq:uavcan.
	_mixing_output.updateSubscriptions(false);
	vyr_mutex_unlock(&_node_mutex);
}

UavcanMixingInterfaceESC::UavcanMixingInterfaceESC(vyr_mutex_t &node_mutex, UavcanEscController &esc_controller) :
	UavcanMixingInterface("uavcan-actuators-esc", node_mutex, "UAVCAN_EC", kEscUpdateIntervalUs),
	_esc_controller(esc_controller)
{
}

bool UavcanMixingInterfaceESC::updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
		unsigned num_control_groups_updated)
{
	(void)num_control_groups_updated;

	// Without the ESC controller (UAVCAN_ENABLE below 3) the values are computed, not sent.
	if (_esc_controller.initialized()) {
		// The controller takes signed 32-bit values, so the 16-bit outputs are widened into a
		// local array, with count capped at its 8 entries.
		int32_t values[UavcanEscController::MAX_ACTUATORS];
		const unsigned count = num_outputs < UavcanEscController::MAX_ACTUATORS ? num_outputs :
				       unsigned(UavcanEscController::MAX_ACTUATORS);

		for (unsigned i = 0; i < count; i++) {
			values[i] = outputs[i];
		}

		_esc_controller.update_outputs(values, count);
	}

	return true;
}

// Counts the assigned channels rather than taking the highest one: functions on channels 0 and 3
// alone give a rotor count of 2. The reports' functions are stored by channel index, so gaps keep
// their places.
void UavcanMixingInterfaceESC::mixerChanged()
{
	uint8_t rotor_count = 0;

	for (int i = 0; i < MAX_ACTUATORS; i++) {
		if (_mixing_output.isFunctionSet(i)) {
			rotor_count++;
		}
	}

	_esc_controller.set_rotor_count(rotor_count);

	esc_status_s &status = _esc_controller.esc_status();

	for (int i = 0; i < UavcanEscController::MAX_ACTUATORS; i++) {
		status.esc[i].actuator_function = uint8_t(_mixing_output.outputFunction(i));
	}
}

UavcanMixingInterfaceServo::UavcanMixingInterfaceServo(vyr_mutex_t &node_mutex,
		UavcanServoController &servo_controller) :
	UavcanMixingInterface("uavcan-actuators-servo", node_mutex, "UAVCAN_SV", kServoUpdateIntervalUs),
	_servo_controller(servo_controller)
{
}

bool UavcanMixingInterfaceServo::updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
		unsigned num_control_groups_updated)
{
	(void)num_control_groups_updated;
	_servo_controller.update_outputs(outputs, num_outputs);
	return true;
}
