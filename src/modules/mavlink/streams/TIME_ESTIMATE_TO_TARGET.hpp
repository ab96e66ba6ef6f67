/*
 * TIME_ESTIMATE_TO_TARGET on a new rtl_time_estimate: the safe return time; the other targets
 * are not estimated (-1).
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/rtl_time_estimate.h>

class MavlinkStreamTimeEstimateToTarget : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamTimeEstimateToTarget, "TIME_ESTIMATE_TO_TARGET",
				MAVLINK_MSG_ID_TIME_ESTIMATE_TO_TARGET)

	unsigned get_size() override
	{
		return _rtl_estimate_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_TIME_ESTIMATE_TO_TARGET_LEN) : 0;
	}

private:
	explicit MavlinkStreamTimeEstimateToTarget(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _rtl_estimate_sub{ORB_ID(rtl_time_estimate)};

	bool send() override
	{
		rtl_time_estimate_s estimate;

		if (!_rtl_estimate_sub.update(&estimate)) {
			return false;
		}

		mavlink_time_estimate_to_target_t msg{};
		msg.safe_return = static_cast<int32_t>(estimate.safe_time_estimate);
		msg.land = -1;
		msg.mission_next_item = -1;
		msg.mission_end = -1;
		msg.commanded_action = -1;
		mavlink_msg_time_estimate_to_target_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
