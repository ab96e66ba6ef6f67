/*
 * HYGROMETER_SENSOR: one message per new record of each of the 10 hygrometer instances.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/sensor_hygrometer.h>

#include <math.h>

// Walks over all sensor instances on each call and sends a separate message for each one with a
// new record. One call can therefore send several messages or none, and get_size() scales with the
// number of advertised instances to match.
class MavlinkStreamHygrometerSensor : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamHygrometerSensor, "HYGROMETER_SENSOR", MAVLINK_MSG_ID_HYGROMETER_SENSOR)

	unsigned get_size() override
	{
		return mavlink_wire_size(MAVLINK_MSG_ID_HYGROMETER_SENSOR_LEN) * static_cast<unsigned>(_subs.advertised_count());
	}

private:
	explicit MavlinkStreamHygrometerSensor(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr uint8_t kInstances = 10;

	vEDO::SubscriptionMultiArray<sensor_hygrometer_s, kInstances> _subs{ORB_ID::sensor_hygrometer};

	bool send() override
	{
		bool sent = false;

		for (uint8_t i = 0; i < kInstances; i++) {
			sensor_hygrometer_s hygro;

			// An instance without news is skipped, not treated as the end, since later instances
			// may still have a record.
			if (!_subs[i].update(&hygro)) {
				continue;
			}

			mavlink_hygrometer_sensor_t msg{};
			msg.id = i;
			// Hundredths of a degree, rounded to nearest: 23.456 gives 2345.6 and is sent as 2346.
			msg.temperature = static_cast<int16_t>(roundf(hygro.temperature * 100.0f));
			msg.humidity = static_cast<uint16_t>(roundf(hygro.humidity));
			mavlink_msg_hygrometer_sensor_send_struct(_mavlink->get_channel(), &msg);
			sent = true;
		}

		return sent;
	}
};
