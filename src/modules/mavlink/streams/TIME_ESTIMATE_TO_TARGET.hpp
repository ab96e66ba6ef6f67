/*
 * TIME_ESTIMATE_TO_TARGET on a new rtl_time_estimate: the safe return time; the other targets
 * are not estimated (-1).
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/rtl_time_estimate.h>

namespace time_estimate_message
{

/* Whole seconds of an estimate; one the field cannot hold (or none) is "no estimate" (-1), whose
 * conversion would be undefined. */
inline int32_t seconds(float estimate_s)
{
	return (estimate_s > -1.f && estimate_s < 2147483648.f) ? static_cast<int32_t>(estimate_s) : -1;
}

} // namespace time_estimate_message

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
		msg.safe_return = time_estimate_message::seconds(estimate.safe_time_estimate);
		msg.land = -1;
		msg.mission_next_item = -1;
		msg.mission_end = -1;
		msg.commanded_action = -1;
		mavlink_msg_time_estimate_to_target_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
