/*
 * Converts each hygrometer message into a sensor_hygrometer record and publishes it on the sending
 * node's channel.
 */
#include "hygrometer.hpp"

#include <drivers/drv_hrt.h>

UavcanHygrometerBridge::UavcanHygrometerBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_hygrometer_sensor", ORB_ID(sensor_hygrometer)),
	_sub_hygro(node)
{
}

int UavcanHygrometerBridge::init()
{
	return start_sub(_sub_hygro, this, &UavcanHygrometerBridge::hygro_sub_cb);
}

void UavcanHygrometerBridge::hygro_sub_cb(const uavcan::ReceivedDataStructure<Hygrometer> &msg)
{
	// One reading of the clock serves both time stamps, so they are equal.
	const hrt_abstime now = hrt_absolute_time();
	sensor_hygrometer_s report{};
	report.timestamp_sample = now;
	// Kelvin to degrees Celsius: 293.15 gives 20.
	report.temperature = msg.temperature - 273.15f;
	report.humidity = msg.humidity;
	report.device_id = 0;
	report.timestamp = now;
	publish(uavcan_bridge::node_of(msg), &report);
}
