/*
 * Passes each range measurement to the VyrRangefinder object of the sending node.
 * get_channel_for_node() makes that object through init_driver() when a node is first heard. The
 * limits are read in init() before the subscription starts, so the first callback finds them set.
 */
#include "rangefinder.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>

UavcanRangefinderBridge::UavcanRangefinderBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_rangefinder", ORB_ID(distance_sensor), 0x89),
	_sub_range_data(node)
{
}

int UavcanRangefinderBridge::init()
{
	_range_min_m = param_value_or("UAVCAN_RNG_MIN", 0.f);
	_range_max_m = param_value_or("UAVCAN_RNG_MAX", 999.f);
	return start_sub(_sub_range_data, this, &UavcanRangefinderBridge::range_sub_cb);
}

int UavcanRangefinderBridge::init_driver(uavcan_bridge::Channel *channel)
{
	return make_channel_object(_rangefinders, channel, "UavcanRangefinder: Unable to get an instance",
				   distance_sensor_s::ROTATION_DOWNWARD_FACING);
}

void UavcanRangefinderBridge::range_sub_cb(const uavcan::ReceivedDataStructure<Measurement> &msg)
{
	uavcan_bridge::Channel *channel = get_channel_for_node(uavcan_bridge::node_of(msg));
	VyrRangefinder *rangefinder = channel != nullptr ? _rangefinders.get(channel_index(channel)) : nullptr;

	// There is no channel or no object for this node, so the measurement is dropped.
	if (rangefinder == nullptr) {
		return;
	}

	if (!_inited) {
		// Laser is the default for sensor types other than sonar and radar.
		uint8_t type = distance_sensor_s::MAV_DISTANCE_SENSOR_LASER;

		if (msg.sensor_type == Measurement::SENSOR_TYPE_SONAR) {
			type = distance_sensor_s::MAV_DISTANCE_SENSOR_ULTRASOUND;

		} else if (msg.sensor_type == Measurement::SENSOR_TYPE_RADAR) {
			type = distance_sensor_s::MAV_DISTANCE_SENSOR_RADAR;
		}

		rangefinder->set_rangefinder_type(type);
		// The message has a single field of view, used for both axes.
		rangefinder->set_hfov(msg.field_of_view);
		rangefinder->set_vfov(msg.field_of_view);
		rangefinder->set_min_distance(_range_min_m);
		rangefinder->set_max_distance(_range_max_m);
		_inited = true;
	}

	// Readings not marked as a valid range get quality -1, but their range is still passed on.
	const int8_t quality = msg.reading_type == Measurement::READING_TYPE_VALID_RANGE ? 100 : -1;
	rangefinder->update(hrt_absolute_time(), msg.range, quality);
}
