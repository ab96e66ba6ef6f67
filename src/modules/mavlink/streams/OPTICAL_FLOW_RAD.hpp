/*
 * OPTICAL_FLOW_RAD on a new vehicle_optical_flow: integrated flow and gyro angles, distance
 * (-1 when unknown) and quality.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/vehicle_optical_flow.h>

#include <math.h>

// Copies each new flow record straight into one message without scaling. The size is 0 until the
// topic is advertised, and send() reports false when no new record has arrived.
class MavlinkStreamOpticalFlowRad : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamOpticalFlowRad, "OPTICAL_FLOW_RAD", MAVLINK_MSG_ID_OPTICAL_FLOW_RAD)

	unsigned get_size() override
	{
		return _flow_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_OPTICAL_FLOW_RAD_LEN) : 0;
	}

private:
	explicit MavlinkStreamOpticalFlowRad(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _flow_sub{ORB_ID(vehicle_optical_flow)};

	bool send() override
	{
		vehicle_optical_flow_s flow;

		if (!_flow_sub.update(&flow)) {
			return false;
		}

		// The braces zero the fields not assigned below, such as temperature and
		// time_delta_distance_us, so these go out as 0.
		mavlink_optical_flow_rad_t msg{};
		msg.time_usec = flow.timestamp_sample;
		msg.sensor_id = _flow_sub.get_instance();
		msg.integration_time_us = flow.integration_timespan_us;
		msg.integrated_x = flow.pixel_flow[0];
		msg.integrated_y = flow.pixel_flow[1];
		msg.integrated_xgyro = flow.delta_angle[0];
		msg.integrated_ygyro = flow.delta_angle[1];
		msg.integrated_zgyro = flow.delta_angle[2];
		// Infinity becomes -1 just like NaN, while a measured 0 stays 0: MAVLink reads only a
		// negative distance as unknown.
		msg.distance = isfinite(flow.distance_m) ? flow.distance_m : -1.0f;
		msg.quality = flow.quality;
		mavlink_msg_optical_flow_rad_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
