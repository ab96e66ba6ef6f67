/*
 * RAW_RPM: one message per new record of each of the 10 rpm instances.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/rpm.h>

// Polls the rpm instances in turn and sends a separate message for each one with a new record, so
// a single call can send several.
class MavlinkStreamRawRpm : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamRawRpm, "RAW_RPM", MAVLINK_MSG_ID_RAW_RPM)

	unsigned get_size() override
	{
		// Sized for the case that every advertised instance has news: with 3 advertised, three
		// messages are counted, with none 0.
		return mavlink_wire_size(MAVLINK_MSG_ID_RAW_RPM_LEN) * static_cast<unsigned>(_rpm_subs.advertised_count());
	}

private:
	explicit MavlinkStreamRawRpm(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr uint8_t kInstances = 10;

	vEDO::SubscriptionMultiArray<rpm_s, kInstances> _rpm_subs{ORB_ID::rpm};

	bool send() override
	{
		bool sent = false;

		for (uint8_t i = 0; i < kInstances; i++) {
			rpm_s rpm;

			if (_rpm_subs[i].update(&rpm)) {
				mavlink_raw_rpm_t msg{};
				// The instance number is the only thing that tells the receiver which source a
				// message belongs to.
				msg.index = i;
				msg.frequency = rpm.rpm_estimate;
				mavlink_msg_raw_rpm_send_struct(_mavlink->get_channel(), &msg);
				sent = true;
			}
		}

		return sent;
	}
};
