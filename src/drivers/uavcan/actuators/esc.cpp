// Sends motor outputs as one raw ESC command on the CAN bus and turns the ESCs' status messages
// into esc_status records. init() must run before update_outputs(): it looks up the function
// parameters that set the command's length, and until then every handle is invalid and commands
// are empty. Status messages arrive through a callback, which updates one report in a shared
// record and publishes the whole record.
#define MODULE_NAME "uavcan"

#include "esc.hpp"

#include <vyr_common/log.h>

#include <stdio.h>

UavcanEscController::UavcanEscController(uavcan::NodeCore &node) :
	_node(node),
	_uavcan_pub_raw_cmd(node),
	_uavcan_sub_status(node)
{
	_uavcan_pub_raw_cmd.setPriority(uavcan::TransferPriority::Highest);
	_uavcan_pub_raw_cmd.setTxTimeout(uavcan::MonotonicDuration::fromMSec(100));

	for (param_t &handle : _param_handles) {
		handle = PARAM_INVALID;
	}
}

int UavcanEscController::init()
{
	const int res = _uavcan_sub_status.start(uavcan::bindMethod(this, &UavcanEscController::esc_status_sub_cb));

	if (res < 0) {
		VYR_ERR("ESC status sub failed %i", res);
		return res;
	}

	_esc_status_pub.advertise();

	int32_t iface_mask = 0xFF;
	const param_t iface_handle = param_find("UAVCAN_ESC_IFACE");

	if (iface_handle != PARAM_INVALID) {
		(void)param_get(iface_handle, &iface_mask);
	}

	_uavcan_pub_raw_cmd.setIfaceMask(uint8_t(iface_mask));

	for (int i = 0; i < MAX_ACTUATORS; i++) {
		char name[17];
		snprintf(name, sizeof(name), "UAVCAN_EC_FUNC%d", i + 1);
		_param_handles[i] = param_find(name);
	}

	_initialized = true;
	return 0;
}

// Scans down from the highest channel, so the first assigned one sets the length. With only
// channel 3 assigned the result is 3, and channels 1 and 2 are sent too.
unsigned UavcanEscController::command_length() const
{
	// Read at every command, so that a function assigned in flight widens the command at once.
	for (int i = MAX_ACTUATORS - 1; i >= 0; i--) {
		int32_t function = 0;

		if (_param_handles[i] != PARAM_INVALID && param_get(_param_handles[i], &function) == 0 && function >= 1) {
			return unsigned(i + 1);
		}
	}

	return 0;
}

void UavcanEscController::update_outputs(const int32_t outputs[], unsigned num_outputs)
{
	const hrt_abstime now = _node.getMonotonicTime().usec;

	// The flag lets the first command out whatever the clock reads. Early calls leave the stored
	// time alone, so the interval runs from the last command, not the last call.
	if (_command_sent && now - _prev_cmd_pub < MIN_COMMAND_INTERVAL_US) {
		return;
	}

	_prev_cmd_pub = now;
	_command_sent = true;

	const unsigned length = command_length();
	_command.cmd.resize(length);

	for (unsigned i = 0; i < length; i++) {
		// Channels beyond the given outputs send 0; 9000 is limited to 8191, which fits the
		// message's 14-bit field.
		int32_t value = i < num_outputs ? outputs[i] : 0;
		value = value < COMMAND_MIN ? COMMAND_MIN : (value > COMMAND_MAX ? COMMAND_MAX : value);
		_command.cmd[i] = int16_t(value);
	}

	// A command the bus cannot take now is stale by the next one: dropped.
	(void)_uavcan_pub_raw_cmd.broadcast(_command);
}

void UavcanEscController::esc_status_sub_cb(const uavcan::ReceivedDataStructure<Status> &msg)
{
	// The index comes from the bus and selects an array element below.
	if (msg.esc_index >= MAX_ACTUATORS) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	esc_report_s &report = _esc_status.esc[msg.esc_index];
	report.timestamp = now;
	report.esc_address = msg.getSrcNodeID().get();
	report.esc_voltage = msg.voltage;
	report.esc_current = msg.current;
	report.esc_temperature = msg.temperature - 273.15f;
	report.esc_rpm = msg.rpm;
	report.esc_errorcount = msg.error_count;

	_esc_status.esc_count = _rotor_count;
	_esc_status.counter++;
	_esc_status.esc_connectiontype = esc_status_s::ESC_CONNECTION_TYPE_CAN;

	uint8_t online = 0;

	for (int i = 0; i < MAX_ACTUATORS; i++) {
		const hrt_abstime stamp = _esc_status.esc[i].timestamp;

		// A zero stamp means no report yet; without this test, such an ESC would count as online
		// shortly after boot.
		if (stamp != 0 && now - stamp <= ESC_STATUS_TIMEOUT_US) {
			online |= uint8_t(1U << i);
		}
	}

	_esc_status.esc_online_flags = online;
	// One bit per rotor: 4 rotors give 0x0F.
	_esc_status.esc_armed_flags = uint8_t((1U << _rotor_count) - 1U);
	_esc_status.timestamp = now;
	_esc_status_pub.publish(_esc_status);
}
