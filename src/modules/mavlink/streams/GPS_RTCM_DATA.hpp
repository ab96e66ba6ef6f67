/*
 * GPS_RTCM_DATA: every new gps_inject_data record as one message, while the transmit queue has
 * room for one.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/gps_inject_data.h>

#include <string.h>

class MavlinkStreamGPSRTCMData : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamGPSRTCMData, "GPS_RTCM_DATA", MAVLINK_MSG_ID_GPS_RTCM_DATA)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_GPS_RTCM_DATA_LEN); }

private:
	explicit MavlinkStreamGPSRTCMData(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _gps_inject_data_sub{ORB_ID(gps_inject_data)};

	bool send() override
	{
		bool sent = false;
		gps_inject_data_s data;

		while (_mavlink->get_free_tx_buf() >= get_size() && _gps_inject_data_sub.update(&data)) {
			mavlink_gps_rtcm_data_t msg{};
			// A record holds more than a message: the part beyond is not sent.
			const size_t len = data.len < sizeof(msg.data) ? data.len : sizeof(msg.data);
			msg.len = static_cast<uint8_t>(len);
			msg.flags = data.flags;
			memcpy(msg.data, data.data, len);
			mavlink_msg_gps_rtcm_data_send_struct(_mavlink->get_channel(), &msg);
			sent = true;
		}

		return sent;
	}
};
