/*
 * What the bus peripherals learn of the vehicle's arming: uavcan.equipment.safety.ArmingStatus
 * (255 fully armed: armed and neither locked down nor killed; else 0) for ESCs, and
 * ardupilot.indication.SafetyState (255 safety off: armed or prearmed; else 0) for safety
 * switches. Each checks actuator_armed every 100 ms on a library timer (in the node's cycle,
 * under the node lock) and broadcasts only when a new record came.
 */
#pragma once

#include <ardupilot/indication/SafetyState.hpp>
#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/scheduler.hpp>
#include <uavcan/equipment/safety/ArmingStatus.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>

/* A sender of one message type driven by actuator_armed: Status maps a record to the status byte. */
template<typename Message, uint8_t (*Status)(const actuator_armed_s &)>
class UavcanArmedStateSender
{
public:
	static constexpr unsigned PERIOD_MS = 100;

	explicit UavcanArmedStateSender(uavcan::NodeCore &node) : _pub(node), _timer(node)
	{
		_pub.setTxTimeout(uavcan::MonotonicDuration::fromMSec(100));
	}

	/* Starts the timer; 0. */
	int init()
	{
		_timer.setCallback(uavcan::bindMethod(this, &UavcanArmedStateSender::periodic_update));
		_timer.startPeriodic(uavcan::MonotonicDuration::fromMSec(PERIOD_MS));
		return 0;
	}

private:
	void periodic_update(const uavcan::TimerEvent &event)
	{
		(void)event;
		actuator_armed_s armed;

		if (_armed_sub.update(&armed)) {
			Message msg;
			msg.status = Status(armed);
			(void)_pub.broadcast(msg);
		}
	}

	uavcan::Publisher<Message> _pub;
	uavcan::Timer _timer;
	vEDO::Subscription _armed_sub{ORB_ID(actuator_armed)};
};

namespace uavcan_peripherals
{
uint8_t arming_status_of(const actuator_armed_s &armed);
uint8_t safety_state_of(const actuator_armed_s &armed);
} // namespace uavcan_peripherals

using UavcanArmingStatus = UavcanArmedStateSender<uavcan::equipment::safety::ArmingStatus,
      uavcan_peripherals::arming_status_of>;
using UavcanSafetyState = UavcanArmedStateSender<ardupilot::indication::SafetyState, uavcan_peripherals::safety_state_of>;
