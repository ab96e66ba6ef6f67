/*
 * SYSTEM_TIME: Unix time and time since boot, once the real-time clock has been set (later than
 * 2001-01-01).
 */
#pragma once

#include "stream_common.h"

#include <vyr/realtime.h>

class MavlinkStreamSystemTime : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamSystemTime, "SYSTEM_TIME", MAVLINK_MSG_ID_SYSTEM_TIME)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_SYSTEM_TIME_LEN); }

private:
	explicit MavlinkStreamSystemTime(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr uint64_t kClockSetAfterUs = 978307200000000ull; // 2001-01-01 00:00:00 UTC

	bool send() override
	{
		timespec tv{};

		if (vyr_realtime_get(&tv) != 0) {
			return false;
		}

		mavlink_system_time_t msg{};
		msg.time_unix_usec = static_cast<uint64_t>(tv.tv_sec) * 1000000ull + static_cast<uint64_t>(tv.tv_nsec) / 1000;
		msg.time_boot_ms = static_cast<uint32_t>(hrt_absolute_time() / 1000);

		if (msg.time_unix_usec <= kClockSetAfterUs) {
			return false; // the clock was never set
		}

		mavlink_msg_system_time_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
