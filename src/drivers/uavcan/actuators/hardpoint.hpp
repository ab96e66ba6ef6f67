/*
 * The hardpoint (cargo release) sender: once its timer runs, it broadcasts
 * uavcan.equipment.hardpoint.Command with the stored command at most once per second. Nothing in
 * the system starts the timer or changes the command, so no hardpoint command goes out; the
 * sender is there for a payload function to use. Its timer would run in the node's cycle.
 */
#pragma once

#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/scheduler.hpp>
#include <uavcan/equipment/hardpoint/Command.hpp>

#include <stdint.h>

class UavcanHardpointController
{
public:
	static constexpr unsigned MAX_RATE_HZ = 1;

	explicit UavcanHardpointController(uavcan::NodeCore &node);

	/* Binds the timer's callback; 0. */
	int init();

	/* Whether the broadcast timer runs (it never does unless started by a user). */
	bool running() const { return _timer.isRunning(); }

private:
	using Command = uavcan::equipment::hardpoint::Command;

	void periodic_update(const uavcan::TimerEvent &event);

	Command _cmd{};
	uavcan::Publisher<Command> _uavcan_pub_raw_cmd;
	uavcan::Timer _timer;
};
