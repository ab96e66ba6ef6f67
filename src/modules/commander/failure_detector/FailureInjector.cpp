// Turns failure-injection commands into three per-motor bit masks and applies two of them to ESC
// status records. update() drains the command queue and hands each matching command to
// handleCommand(), which converts the float parameters, edits the masks and answers the sender.
// The masks are the only link to manipulateEscStatus(), so a failure lasts from one command until
// a later "ok" clears it. With injection disabled, commands are neither read nor answered and
// records pass through unchanged.
#define MODULE_NAME "failure_detector"

#include "FailureInjector.hpp"

#include <drivers/drv_hrt.h>
#include <lib/mixer_module/output_functions.hpp>
#include <lib/parameters/param.h>
#include <vyr_common/log.h>

#include <math.h>

namespace
{

constexpr int kMaxMotors = 8;

/*
 * A command parameter rounded to the nearest integer (+0.5 and truncation, as the ground station
 * expects of a float carrying an integer); false when it is not a number that fits an int.
 */
bool toInt(float value, int &out)
{
	const float rounded = value + 0.5f;

	// The upper bound is 2^31 because a float cannot hold the largest int exactly, and casting a
	// value outside the int range is undefined. Refusing -2^31 as well keeps the later "instance -
	// 1" from overflowing. For example, 2.6 becomes 3.1 and is stored as 3.
	if (!isfinite(rounded) || rounded >= 2147483648.f || rounded <= -2147483648.f) {
		return false;
	}

	out = static_cast<int>(rounded);
	return true;
}

} // namespace

FailureInjector::FailureInjector()
{
	int32_t enabled = 0;
	const param_t handle = param_find("SYS_FAILURE_EN");

	// An unknown or unreadable parameter leaves injection disabled.
	if (handle != PARAM_INVALID && param_get(handle, &enabled) == 0) {
		_failure_injection_enabled = enabled != 0;
	}
}

void FailureInjector::update()
{
	if (!_failure_injection_enabled) {
		return;
	}

	vehicle_command_s command;

	while (_vehicle_command_sub.update(&command)) {
		if (command.command == vehicle_command_s::VEHICLE_CMD_INJECT_FAILURE) {
			handleCommand(command);
		}
	}
}

void FailureInjector::handleCommand(const vehicle_command_s &command)
{
	int unit = 0;
	int type = 0;
	int instance = 0;
	const bool numbers = toInt(command.param1, unit) && toInt(command.param2, type) && toInt(command.param3, instance);
	bool handled = false;

	// A parameter that is not a number names no motor: the command is answered as unsupported.
	if (numbers && unit == vehicle_command_s::FAILURE_UNIT_SYSTEM_MOTOR) {
		for (int i = 0; i < kMaxMotors; i++) {
			// Instance 0 selects all eight motors, otherwise instances count from 1: instance 3
			// matches i = 2 and gives bit 4. Instance 9 matches nothing, so handled stays false
			// and the answer is "unsupported".
			if (instance != 0 && instance - 1 != i) {
				continue;
			}

			const uint32_t bit = 1u << i;
			// A failure type this injector does not model leaves the motor as it is and is not
			// acknowledged as done.
			handled |= type == vehicle_command_s::FAILURE_TYPE_OK || type == vehicle_command_s::FAILURE_TYPE_OFF
				   || type == vehicle_command_s::FAILURE_TYPE_STUCK || type == vehicle_command_s::FAILURE_TYPE_WRONG;

			switch (type) {
			case vehicle_command_s::FAILURE_TYPE_OK:
				VYR_INFO("CMD_INJECT_FAILURE, motor %d ok", i + 1);
				_motor_stop_mask &= ~bit;
				_esc_telemetry_blocked_mask &= ~bit;
				_esc_telemetry_wrong_mask &= ~bit;
				break;

			// Failures add up: stopping a motor leaves its telemetry bits as they were, and only
			// the "ok" case removes bits.
			case vehicle_command_s::FAILURE_TYPE_OFF:
				VYR_INFO("CMD_INJECT_FAILURE, motor %d off", i + 1);
				_motor_stop_mask |= bit;
				break;

			case vehicle_command_s::FAILURE_TYPE_STUCK:
				VYR_INFO("CMD_INJECT_FAILURE, motor %d no esc telemetry", i + 1);
				_esc_telemetry_blocked_mask |= bit;
				break;

			case vehicle_command_s::FAILURE_TYPE_WRONG:
				VYR_INFO("CMD_INJECT_FAILURE, motor %d esc telemetry wrong", i + 1);
				_esc_telemetry_wrong_mask |= bit;
				break;

			default:
				break;
			}
		}
	}

	vehicle_command_ack_s ack{};
	ack.command = command.command;
	ack.result = handled ? vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED
		     : vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED;
	// The answer goes back to the system and component that sent the command, whether it was
	// accepted or not.
	ack.target_system = command.source_system;
	ack.target_component = command.source_component;
	ack.timestamp = hrt_absolute_time();
	_command_ack_pub.publish(ack);
}

void FailureInjector::manipulateEscStatus(esc_status_s &status) const
{
	if (!_failure_injection_enabled || (_esc_telemetry_blocked_mask == 0 && _esc_telemetry_wrong_mask == 0)) {
		return;
	}

	constexpr int kReports = sizeof(status.esc) / sizeof(status.esc[0]);
	// The reported count is clamped to the array so that a larger value cannot index past its end.
	const int count = status.esc_count < kReports ? status.esc_count : kReports;

	for (int i = 0; i < count; i++) {
		esc_report_s &report = status.esc[i];
		// The motor comes from the output function, not from the position in the array, since ESC
		// slots need not follow motor order. A function outside the motor range gives bit 0, which
		// matches neither mask; the range test also keeps the shift defined.
		const int motor = static_cast<int>(report.actuator_function) - static_cast<int>(OutputFunction::Motor1);
		const uint32_t bit = (motor >= 0 && motor < 32) ? 1u << motor : 0u;

		// Blocked is tested first, so a motor with both failures gets an empty report. The
		// function number is put back to keep the report attributable to its motor, while the
		// online flag is cleared by slot i, not by motor number.
		if (_esc_telemetry_blocked_mask & bit) {
			const uint8_t function = report.actuator_function;
			report = esc_report_s{};
			report.actuator_function = function;
			status.esc_online_flags &= ~(1u << i);

		} else if (_esc_telemetry_wrong_mask & bit) {
			// Plausible values are pushed off by a factor of ten: 16 V reads 1.6 V, and 5000 rpm
			// reads 50000.
			report.esc_voltage *= 0.1f;
			report.esc_current *= 0.1f;
			report.esc_rpm *= 10;
		}
	}
}
