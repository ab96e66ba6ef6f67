#define MODULE_NAME "mavlink"

#include "mavlink_timesync.h"

#include "mavlink_main.h"

#include <vyr/realtime.h>

namespace
{

// Unix time of 2009-02-13 23:31:30 UTC: a time before it cannot be a real clock.
constexpr int64_t kEarliestPlausibleSeconds = 1234567890;
// Only a clock this far behind is corrected: small differences are not worth a jump.
constexpr int64_t kMinCorrectionSeconds = 60;

} // namespace

MavlinkTimesync::MavlinkTimesync(Mavlink &mavlink) :
	_mavlink(mavlink)
{
	_timesync.set_source(timesync_status_s::SOURCE_PROTOCOL_MAVLINK);
}

void MavlinkTimesync::handle_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_SYSTEM_TIME:
		handle_system_time(msg);
		break;

	case MAVLINK_MSG_ID_TIMESYNC:
		handle_timesync(msg);
		break;

	default:
		break;
	}
}

void MavlinkTimesync::handle_system_time(const mavlink_message_t *msg)
{
	mavlink_system_time_t time;
	mavlink_msg_system_time_decode(msg, &time);

	timespec now{};
	vyr_realtime_get(&now);

	const int64_t seconds = static_cast<int64_t>(time.time_unix_usec / 1000000);

	if (seconds > kEarliestPlausibleSeconds && seconds > static_cast<int64_t>(now.tv_sec) + kMinCorrectionSeconds) {
		VYR_INFO("Setting system clock from SYSTEM_TIME sent by %d/%d", msg->sysid, msg->compid);
		timespec ts{};
		ts.tv_sec = static_cast<time_t>(seconds);
		ts.tv_nsec = static_cast<long>((time.time_unix_usec % 1000000) * 1000);

		if (vyr_realtime_set(&ts) != 0) {
			VYR_ERR("[timesync] Failed setting realtime clock");
		}
	}
}

void MavlinkTimesync::handle_timesync(const mavlink_message_t *msg)
{
	mavlink_timesync_t tsync;
	mavlink_msg_timesync_decode(msg, &tsync);
	const hrt_abstime now = hrt_absolute_time();

	if (tsync.tc1 == 0) {
		// A request: our time since boot, the requester's stamp unchanged.
		mavlink_timesync_t answer{};
		answer.tc1 = static_cast<int64_t>(now) * 1000;
		answer.ts1 = tsync.ts1;
		mavlink_msg_timesync_send_struct(_mavlink.get_channel(), &answer);

	} else if (tsync.tc1 > 0) {
		_timesync.update(now, tsync.tc1, tsync.ts1);
	}
}
