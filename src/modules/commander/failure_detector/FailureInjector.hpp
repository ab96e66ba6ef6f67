/*
 * FailureInjector: motor and ESC-telemetry failures commanded in flight for testing the
 * reactions, enabled by SYS_FAILURE_EN (read once at construction).
 *
 * update() takes every queued vehicle_command; INJECT_FAILURE (420) for the motors stops a motor
 * (the stop mask, which the commander publishes for the outputs), blocks its ESC telemetry or
 * makes it wrong, or restores it, and is acknowledged on vehicle_command_ack. Other commands are
 * left to their owners. manipulateEscStatus() applies the telemetry failures to an esc_status
 * record before the failure detector reads it.
 *
 * Runs on the commander's thread; no locks, no allocation.
 */
#pragma once

#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>

#include <stdint.h>

class FailureInjector
{
public:
	FailureInjector();

	void update();

	/* Zeroes the reports of blocked motors and scales those of "wrong" ones. */
	void manipulateEscStatus(esc_status_s &status) const;

	/* Bit i: motor i + 1 is stopped. */
	uint32_t getMotorStopMask() const { return _motor_stop_mask; }

private:
	void handleCommand(const vehicle_command_s &command);

	vEDO::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	vEDO::Publication<vehicle_command_ack_s> _command_ack_pub{ORB_ID(vehicle_command_ack)};

	bool _failure_injection_enabled{false};
	uint32_t _motor_stop_mask{0};
	uint32_t _esc_telemetry_blocked_mask{0};
	uint32_t _esc_telemetry_wrong_mask{0};
};
