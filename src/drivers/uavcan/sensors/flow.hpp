/*
 * The optical-flow bridge: com.hex flow Measurement becomes sensor_optical_flow (device type
 * 0x84), one instance per node. The gyro integrals count only when both are finite.
 */
#pragma once

#include "sensor_bridge.hpp"

#include <com/hex/equipment/flow/Measurement.hpp>
#include <vEDO/topics/sensor_optical_flow.h>

class UavcanFlowBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "flow";

	explicit UavcanFlowBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	using Measurement = com::hex::equipment::flow::Measurement;

	void flow_sub_cb(const uavcan::ReceivedDataStructure<Measurement> &msg);

	uavcan::Subscriber<Measurement> _sub_flow;
};
