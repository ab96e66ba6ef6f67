#include "hardpoint.hpp"

UavcanHardpointController::UavcanHardpointController(uavcan::NodeCore &node) :
	_uavcan_pub_raw_cmd(node),
	_timer(node)
{
	_uavcan_pub_raw_cmd.setPriority(uavcan::TransferPriority::MiddleLower);
	_uavcan_pub_raw_cmd.setTxTimeout(uavcan::MonotonicDuration::fromMSec(100));
}

int UavcanHardpointController::init()
{
	_timer.setCallback(uavcan::bindMethod(this, &UavcanHardpointController::periodic_update));
	return 0;
}

void UavcanHardpointController::periodic_update(const uavcan::TimerEvent &event)
{
	(void)event;
	// The timer runs in the node's cycle, which holds the node lock.
	(void)_uavcan_pub_raw_cmd.broadcast(_cmd);
}
