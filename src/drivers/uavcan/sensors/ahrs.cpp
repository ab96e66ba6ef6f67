/*
 * Feeds magnetic field readings from two CAN message types into one VyrMagnetometer per sending
 * node. init() subscribes to both types, and each callback passes its node id and field to
 * publish_field(). There the node's channel is looked up and its index selects the object that
 * init_driver() set up. A node that sends both types therefore updates a single magnetometer.
 */
#include "ahrs.hpp"

#include <drivers/drv_hrt.h>
#include <vyr_common/log.h>

UavcanMagnetometerBridge::UavcanMagnetometerBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_mag", ORB_ID(sensor_mag), 0x88),
	_sub_mag(node),
	_sub_mag2(node)
{
}

int UavcanMagnetometerBridge::init()
{
	int res = _sub_mag.start(uavcan::bindMethod(this, &UavcanMagnetometerBridge::mag_sub_cb));

	if (res < 0) {
		VYR_ERR("failed to start uavcan sub: %d", res);
		return res;
	}

	res = _sub_mag2.start(uavcan::bindMethod(this, &UavcanMagnetometerBridge::mag2_sub_cb));

	if (res < 0) {
		VYR_ERR("failed to start uavcan sub: %d", res);
		return res;
	}

	return 0;
}

int UavcanMagnetometerBridge::init_driver(uavcan_bridge::Channel *channel)
{
	return make_channel_object(_mags, channel, "UavcanMag: Unable to get an instance", ROTATION_NONE);
}

void UavcanMagnetometerBridge::publish_field(int node_id, const std::array<float, 3> &field_ga)
{
	uavcan_bridge::Channel *channel = get_channel_for_node(node_id);
	// Without a channel, or without an object behind it, the sample is dropped.
	VyrMagnetometer *mag = channel != nullptr ? _mags.get(channel_index(channel)) : nullptr;

	if (mag != nullptr) {
		// The sample time is the moment of handling here, not a time taken from the message.
		mag->update(hrt_absolute_time(), field_ga[0], field_ga[1], field_ga[2]);
	}
}

void UavcanMagnetometerBridge::mag_sub_cb(const uavcan::ReceivedDataStructure<Field1> &msg)
{
	publish_field(uavcan_bridge::node_of(msg), msg.magnetic_field_ga);
}

void UavcanMagnetometerBridge::mag2_sub_cb(const uavcan::ReceivedDataStructure<Field2> &msg)
{
	// The message's sensor id is not used: one magnetometer per node.
	publish_field(uavcan_bridge::node_of(msg), msg.magnetic_field_ga);
}
