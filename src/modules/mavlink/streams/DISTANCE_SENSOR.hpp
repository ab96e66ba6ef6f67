/*
 * DISTANCE_SENSOR: one message per new record of each of the 10 range finder instances.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/distance_sensor.h>

namespace distance_sensor_message
{

// These are the numbers of MAVLink's MAV_DISTANCE_SENSOR enum, so they go on the wire as they are.
static constexpr uint8_t kLaser = 0;
static constexpr uint8_t kUltrasound = 1;
static constexpr uint8_t kInfrared = 2;

/* Sensor kinds the message knows besides LASER; others (radar) are reported as LASER. */
inline uint8_t type(uint8_t record_type)
{
	switch (record_type) {
	case distance_sensor_s::MAV_DISTANCE_SENSOR_ULTRASOUND: return kUltrasound;

	case distance_sensor_s::MAV_DISTANCE_SENSOR_INFRARED: return kInfrared;

	default: return kLaser;
	}
}

/* 0 is "unknown" on the wire: a measured 0 % is sent as 1, an unknown (negative) one as 0. */
inline uint8_t signal_quality(int8_t quality)
{
	// Examples: -1 gives 0, 0 gives 1, 1 gives 1 and 75 gives 75. A receiver therefore can't tell
	// a measured 0 % from a measured 1 %.
	if (quality < 0) {
		return 0;
	}

	return quality == 0 ? 1 : static_cast<uint8_t>(quality);
}

} // namespace distance_sensor_message

// Polls a fixed set of topic instances on every send(), so a single call can emit several
// messages, and get_size() grows with the number of advertised instances to match.
class MavlinkStreamDistanceSensor : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamDistanceSensor, "DISTANCE_SENSOR", MAVLINK_MSG_ID_DISTANCE_SENSOR)

	unsigned get_size() override
	{
		unsigned size = 0;

		for (uint8_t i = 0; i < kInstances; i++) {
			size += _distance_sensor_subs[i].advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_DISTANCE_SENSOR_LEN) : 0;
		}

		return size;
	}

private:
	explicit MavlinkStreamDistanceSensor(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	// Sizes the subscription array and bounds both loops, so they can't index past it.
	static constexpr uint8_t kInstances = 10;

	vEDO::SubscriptionMultiArray<distance_sensor_s, kInstances> _distance_sensor_subs{ORB_ID::distance_sensor};

	bool send() override
	{
		bool sent = false;

		for (uint8_t i = 0; i < kInstances; i++) {
			distance_sensor_s dist;

			// Moves on instead of returning, so an instance without new data doesn't hold back the
			// ones after it.
			if (!_distance_sensor_subs[i].update(&dist)) {
				continue;
			}

			mavlink_distance_sensor_t msg{};
			msg.time_boot_ms = static_cast<uint32_t>(dist.timestamp / 1000);
			msg.type = distance_sensor_message::type(dist.type);
			// The id is the topic instance index, which lets a receiver tell the sensors apart.
			msg.id = i;
			// Metres become whole centimetres, and the cast drops the fraction: 1.239 m is sent as
			// 123.
			msg.current_distance = static_cast<uint16_t>(dist.current_distance * 100.0f);
			msg.max_distance = static_cast<uint16_t>(dist.max_distance * 100.0f);
			msg.min_distance = static_cast<uint16_t>(dist.min_distance * 100.0f);
			msg.orientation = dist.orientation;
			msg.covariance = static_cast<uint8_t>(dist.variance * 10000.0f);
			msg.horizontal_fov = dist.h_fov;
			msg.vertical_fov = dist.v_fov;

			for (int k = 0; k < 4; k++) {
				msg.quaternion[k] = dist.q[k];
			}

			msg.signal_quality = distance_sensor_message::signal_quality(dist.signal_quality);
			mavlink_msg_distance_sensor_send_struct(_mavlink->get_channel(), &msg);
			sent = true;
		}

		// True as soon as one instance had a new record.
		return sent;
	}
};
