/*
 * Turns each RelPosHeading message into one sensor_gnss_relative record, with angles in radians,
 * and hands it to the base class, which publishes it on the sending node's channel.
 */
#include "gnss_relative.hpp"

#include <drivers/drv_hrt.h>

#include <math.h>
#include <matrix/constants.hpp>

UavcanGnssRelativeBridge::UavcanGnssRelativeBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_gnss_relative", ORB_ID(sensor_gnss_relative)),
	_sub_rel_pos_heading(node)
{
}

int UavcanGnssRelativeBridge::init()
{
	return start_sub(_sub_rel_pos_heading, this, &UavcanGnssRelativeBridge::rel_pos_heading_sub_cb);
}

void UavcanGnssRelativeBridge::rel_pos_heading_sub_cb(const uavcan::ReceivedDataStructure<RelPosHeading> &msg)
{
	const int node_id = uavcan_bridge::node_of(msg);
	constexpr float deg_to_rad = float(matrix::kPi) / 180.f;

	sensor_gnss_relative_s report{};
	report.timestamp_sample = msg.timestamp.usec;
	// The accuracy flag stands for the validity of the heading; the heading itself is copied
	// either way.
	report.heading_valid = msg.reported_heading_acc_available;
	report.heading = msg.reported_heading_deg * deg_to_rad;
	report.heading_accuracy = msg.reported_heading_acc_deg * deg_to_rad;
	report.position_length = msg.relative_distance_m;
	// The message supplies a distance and a down component; position[0] and position[1] stay 0.
	report.position[2] = msg.relative_down_pos_m;
	report.device_id = device_id_for_node(node_id);
	report.timestamp = hrt_absolute_time();
	publish(node_id, &report);
}
