/*
 * RC_CHANNELS on a new input_rc record: the received channels (65535 for channels not received)
 * and the signal strength.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/input_rc.h>

// Spreads the channel array of each new record over the separately named message fields, in two
// steps: a fixed-size array is filled and padded first, then copied out through a table of field
// pointers.
class MavlinkStreamRCChannels : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamRCChannels, "RC_CHANNELS", MAVLINK_MSG_ID_RC_CHANNELS)

	unsigned get_size() override
	{
		return _input_rc_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_RC_CHANNELS_LEN) : 0;
	}

private:
	explicit MavlinkStreamRCChannels(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr int kChannels = 18;

	vEDO::Subscription _input_rc_sub{ORB_ID(input_rc)};

	bool send() override
	{
		input_rc_s rc;

		if (!_input_rc_sub.update(&rc)) {
			return false;
		}

		uint16_t raw[kChannels];

		for (int i = 0; i < kChannels; i++) {
			// The count is tested before values is read, so entries past it are not used: with 8
			// channels, 1 to 8 are copied and 9 to 18 padded.
			raw[i] = i < rc.channel_count ? rc.values[i] : UINT16_MAX;
		}

		mavlink_rc_channels_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(rc.timestamp / 1000);
		// The record's own count, even if it exceeds the 18 channels that the message can carry.
		msg.chancount = rc.channel_count;
		uint16_t *const fields[kChannels] = {
			&msg.chan1_raw, &msg.chan2_raw, &msg.chan3_raw, &msg.chan4_raw, &msg.chan5_raw, &msg.chan6_raw,
			&msg.chan7_raw, &msg.chan8_raw, &msg.chan9_raw, &msg.chan10_raw, &msg.chan11_raw, &msg.chan12_raw,
			&msg.chan13_raw, &msg.chan14_raw, &msg.chan15_raw, &msg.chan16_raw, &msg.chan17_raw, &msg.chan18_raw};

		for (int i = 0; i < kChannels; i++) {
			*fields[i] = raw[i];
		}

		// The field has 8 bits, so only the low byte of rssi is kept; without channels the
		// strength is 0.
		msg.rssi = rc.channel_count > 0 ? static_cast<uint8_t>(rc.rssi & 0xff) : 0;
		mavlink_msg_rc_channels_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
