/*
 * MavlinkTimesync: the two time messages of one link. SYSTEM_TIME from a ground station or a
 * companion computer sets the real-time clock when it is more than 60 s ahead (never backwards);
 * a TIMESYNC request is answered with the local time since boot, and an answer to this link's own
 * request (the TIMESYNC stream) feeds the offset estimator, which publishes timesync_status.
 * Runs on the link's receive thread.
 */
#pragma once

#include <lib/mavlink/mavlink.h>
#include <lib/timesync/Timesync.hpp>

class Mavlink;

class MavlinkTimesync
{
public:
	explicit MavlinkTimesync(Mavlink &mavlink);

	/* SYSTEM_TIME and TIMESYNC; other messages are ignored. */
	void handle_message(const mavlink_message_t *msg);

	const Timesync &timesync() const { return _timesync; }

private:
	void handle_system_time(const mavlink_message_t *msg);
	void handle_timesync(const mavlink_message_t *msg);

	Mavlink &_mavlink;
	Timesync _timesync;
};
