/*
 * OBSTACLE_DISTANCE on a new obstacle_distance_fused: the 72 sector distances and their geometry.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/obstacle_distance.h>

#include <string.h>

// Relays each new fused obstacle map without rescaling it. The distances are copied as a block,
// and the geometry fields tell the receiver which direction each element covers.
class MavlinkStreamObstacleDistance : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamObstacleDistance, "OBSTACLE_DISTANCE", MAVLINK_MSG_ID_OBSTACLE_DISTANCE)

	unsigned get_size() override
	{
		return _obstacle_distance_fused_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_OBSTACLE_DISTANCE_LEN) : 0;
	}

private:
	explicit MavlinkStreamObstacleDistance(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _obstacle_distance_fused_sub{ORB_ID(obstacle_distance_fused)};

	bool send() override
	{
		obstacle_distance_s obstacle;

		if (!_obstacle_distance_fused_sub.update(&obstacle)) {
			return false;
		}

		mavlink_obstacle_distance_t msg{};
		msg.time_usec = obstacle.timestamp;
		// The copy below relies on equal array sizes. A change of sector count or element size on
		// one side alone then stops the build instead of reading past the source or leaving
		// sectors unfilled.
		static_assert(sizeof(msg.distances) == sizeof(obstacle.distances), "72 sectors on both sides");
		memcpy(msg.distances, obstacle.distances, sizeof(msg.distances));
		msg.min_distance = obstacle.min_distance;
		msg.max_distance = obstacle.max_distance;
		msg.sensor_type = obstacle.sensor_type;
		msg.frame = obstacle.frame;
		msg.angle_offset = obstacle.angle_offset;
		// The sector width goes into the float field, which can hold fractions of a degree.
		// Receivers use it instead of the integer increment whenever it is not zero, so the
		// integer field can stay 0.
		msg.increment_f = obstacle.increment;
		msg.increment = 0;
		mavlink_msg_obstacle_distance_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
