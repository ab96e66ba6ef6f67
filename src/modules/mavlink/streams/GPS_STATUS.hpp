/*
 * GPS_STATUS on a new satellite_info: the first 20 satellites the receiver sees.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/satellite_info.h>

// Passes each new satellite_info record on as one message and sends nothing between records. The
// reported size is 0 until the topic is advertised.
class MavlinkStreamGPSStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamGPSStatus, "GPS_STATUS", MAVLINK_MSG_ID_GPS_STATUS)

	unsigned get_size() override
	{
		return _satellite_info_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_GPS_STATUS_LEN) : 0;
	}

private:
	explicit MavlinkStreamGPSStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	// send() indexes the arrays of both the record and the message up to this number, so it must
	// not exceed the length of either.
	static constexpr int kSatellites = 20;

	vEDO::Subscription _satellite_info_sub{ORB_ID(satellite_info)};

	bool send() override
	{
		satellite_info_s info;

		if (!_satellite_info_sub.update(&info)) {
			return false;
		}

		mavlink_gps_status_t msg{};
		// The count does not bound the loop below, which copies all 20 slots.
		msg.satellites_visible = info.count;

		for (int i = 0; i < kSatellites; i++) {
			msg.satellite_prn[i] = info.prn[i];
			msg.satellite_used[i] = info.used[i];
			msg.satellite_elevation[i] = info.elevation[i];
			msg.satellite_azimuth[i] = info.azimuth[i];
			msg.satellite_snr[i] = info.snr[i];
		}

		mavlink_msg_gps_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
