/*
 * The GNSS relative-position bridge: RelPosHeading (a moving-baseline receiver's heading)
 * becomes sensor_gnss_relative, one instance per node.
 */
#pragma once

#include "sensor_bridge.hpp"

#include <ardupilot/gnss/RelPosHeading.hpp>
#include <vEDO/topics/sensor_gnss_relative.h>

class UavcanGnssRelativeBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "gnss_relative";

	explicit UavcanGnssRelativeBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	using RelPosHeading = ardupilot::gnss::RelPosHeading;

	void rel_pos_heading_sub_cb(const uavcan::ReceivedDataStructure<RelPosHeading> &msg);

	uavcan::Subscriber<RelPosHeading> _sub_rel_pos_heading;
};
