/*
 * The DroneCAN node's two output modules: the ESC output (parameters UAVCAN_EC_*, 8 channels, at
 * most one update per 2.5 ms) and the servo output (UAVCAN_SV_*, 8 channels, one per 20 ms), each
 * an output mixing library instance on a work item of its own on wq:uavcan. They read what every
 * output module reads (actuator_armed, actuator_motors, actuator_servos, ...) and publish
 * actuator_outputs, one instance each.
 *
 * Each run holds the node lock around the library's update and its function reconfiguration, so
 * a command never interleaves with the node's cycle; the items never move to the rate
 * controller's queue (the node lock and the library node live on wq:uavcan).
 */
#pragma once

#include "esc.hpp"
#include "servo.hpp"

#include <lib/mixer_module/mixer_module.hpp>
#include <vyr/sem.h>

class UavcanMixingInterface : public OutputModuleInterface
{
public:
	/* Starts the output cycle (the library schedules the following ones). */
	void start() { ScheduleNow(); }

	/* Removes the topic callback and the schedule, then waits for a run in progress: afterwards
	 * nothing runs, and the object may be destroyed. */
	void stop();

	MixingOutput &mixing_output() { return _mixing_output; }

protected:
	UavcanMixingInterface(const char *name, vyr_mutex_t &node_mutex, const char *param_prefix,
			      unsigned min_update_interval_us);

	vyr_mutex_t &_node_mutex;
	MixingOutput _mixing_output;

private:
	void Run() override;
};

class UavcanMixingInterfaceESC : public UavcanMixingInterface
{
public:
	UavcanMixingInterfaceESC(vyr_mutex_t &node_mutex, UavcanEscController &esc_controller);

	bool updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
			   unsigned num_control_groups_updated) override;

	/* Hands the motor count and the channels' functions to the ESC controller. */
	void mixerChanged() override;

private:
	UavcanEscController &_esc_controller;
};

class UavcanMixingInterfaceServo : public UavcanMixingInterface
{
public:
	UavcanMixingInterfaceServo(vyr_mutex_t &node_mutex, UavcanServoController &servo_controller);

	bool updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
			   unsigned num_control_groups_updated) override;

private:
	UavcanServoController &_servo_controller;
};
