/*
 * The hygrometer bridge: dronecan.sensors.hygrometer.Hygrometer becomes sensor_hygrometer
 * (degrees Celsius, relative humidity), one instance per node.
 */
#pragma once

#include "sensor_bridge.hpp"

#include <dronecan/sensors/hygrometer/Hygrometer.hpp>
#include <vEDO/topics/sensor_hygrometer.h>

class UavcanHygrometerBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "hygrometer_sensor";

	explicit UavcanHygrometerBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	using Hygrometer = dronecan::sensors::hygrometer::Hygrometer;

	void hygro_sub_cb(const uavcan::ReceivedDataStructure<Hygrometer> &msg);

	uavcan::Subscriber<Hygrometer> _sub_hygro;
};
