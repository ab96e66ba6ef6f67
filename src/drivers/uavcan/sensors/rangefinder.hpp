/*
 * The range-finder bridge: range_sensor.Measurement becomes distance_sensor (device type 0x89,
 * facing down), one instance per node. The first measurement the bridge receives configures that
 * node's range finder (type, field of view, the limits UAVCAN_RNG_MIN/MAX read at init); later
 * nodes keep the publishing object's initial values.
 */
#pragma once

#include "sensor_bridge.hpp"

#include <lib/drivers/rangefinder/VyrRangefinder.hpp>
#include <uavcan/equipment/range_sensor/Measurement.hpp>

class UavcanRangefinderBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "rangefinder";

	explicit UavcanRangefinderBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	using Measurement = uavcan::equipment::range_sensor::Measurement;

	void range_sub_cb(const uavcan::ReceivedDataStructure<Measurement> &msg);
	int init_driver(uavcan_bridge::Channel *channel) override;

	uavcan::Subscriber<Measurement> _sub_range_data;
	uavcan_bridge::ChannelObjects<VyrRangefinder> _rangefinders;
	float _range_min_m{0.f};
	float _range_max_m{0.f};
	bool _inited{false};
};
