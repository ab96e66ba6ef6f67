/*
 * Turns optical-flow measurements from the CAN bus into topic records. init() subscribes the
 * callback, which builds a whole record from one message and publishes it under the sender's node
 * id, keeping nothing between messages.
 */
#include "flow.hpp"

#include <drivers/drv_hrt.h>

#include <float.h>
#include <math.h>

UavcanFlowBridge::UavcanFlowBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_flow", ORB_ID(sensor_optical_flow), 0x84),
	_sub_flow(node)
{
}

int UavcanFlowBridge::init()
{
	return start_sub(_sub_flow, this, &UavcanFlowBridge::flow_sub_cb);
}

void UavcanFlowBridge::flow_sub_cb(const uavcan::ReceivedDataStructure<Measurement> &msg)
{
	const int node_id = uavcan_bridge::node_of(msg);
	const hrt_abstime now = hrt_absolute_time();

	sensor_optical_flow_s flow{};
	// The sample time is the time of handling here, not a time taken from the message.
	flow.timestamp_sample = now;
	flow.device_id = device_id_for_node(node_id);
	// Seconds to microseconds, fraction cut off: 0.25 becomes 250000.
	flow.integration_timespan_us = uint32_t(msg.integration_interval * 1e6f);
	flow.pixel_flow[0] = msg.flow_integral[0];
	flow.pixel_flow[1] = msg.flow_integral[1];
	flow.quality = msg.quality;

	// A comparison with NaN is false, so this one test rejects both NaN and infinities.
	const bool gyro_valid = fabsf(msg.rate_gyro_integral[0]) <= FLT_MAX && fabsf(msg.rate_gyro_integral[1]) <= FLT_MAX;

	if (gyro_valid) {
		flow.delta_angle[0] = msg.rate_gyro_integral[0];
		flow.delta_angle[1] = msg.rate_gyro_integral[1];
		flow.delta_angle[2] = NAN;
		flow.delta_angle_available = true;

	} else {
		flow.delta_angle[0] = NAN;
		flow.delta_angle[1] = NAN;
		flow.delta_angle[2] = NAN;
		flow.delta_angle_available = false;
	}

	// The 0 is no measurement; readers must go by distance_available.
	flow.distance_m = 0.f;
	flow.distance_available = false;
	flow.max_flow_rate = NAN;
	flow.min_ground_distance = NAN;
	flow.max_ground_distance = NAN;
	flow.timestamp = hrt_absolute_time();
	publish(node_id, &flow);
}
