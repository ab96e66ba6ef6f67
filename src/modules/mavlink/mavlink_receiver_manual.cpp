// Sticks and RC channels from a ground station's joystick or a companion computer: MANUAL_CONTROL
// becomes a stick source on manual_control_input and RC_CHANNELS_OVERRIDE a receiver frame on
// input_rc, each link on its own instance of the two topics.
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"

namespace
{

constexpr uint16_t kChannelIgnored = UINT16_MAX;
constexpr int kOverrideChannels = 18;
constexpr int kChannelsWithoutZero = 8; // channels 9 to 18 at 0 are not in use

// A raw axis in -1000..1000 scaled to -1..1; outside that range the axis stays 0.
float axis(int16_t raw)
{
	return (raw >= -1000 && raw <= 1000) ? static_cast<float>(raw) * 0.001f : 0.0f;
}

} // namespace

void MavlinkReceiver::handle_message_manual_control(const mavlink_message_t *msg)
{
	mavlink_manual_control_t in;
	mavlink_msg_manual_control_decode(msg, &in);

	if (in.target != 0 && in.target != mavlink_system.sysid) {
		return;
	}

	manual_control_setpoint_s out{};
	out.pitch = axis(in.x);
	out.roll = axis(in.y);
	out.yaw = axis(in.r);

	if (in.z >= 0 && in.z <= 1000) {
		out.throttle = static_cast<float>(in.z) * 0.002f - 1.0f;
	}

	// Bits 2 to 7 of enabled_extensions switch aux1 to aux6 on.
	const int16_t aux_raw[6] = {in.aux1, in.aux2, in.aux3, in.aux4, in.aux5, in.aux6};
	float *const aux_out[6] = {&out.aux1, &out.aux2, &out.aux3, &out.aux4, &out.aux5, &out.aux6};

	for (int i = 0; i < 6; i++) {
		if (in.enabled_extensions & (1u << (i + 2))) {
			*aux_out[i] = axis(aux_raw[i]);
		}
	}

	out.buttons = in.buttons;
	out.valid = true;
	out.data_source = static_cast<uint8_t>(manual_control_setpoint_s::SOURCE_MAVLINK_0 + _mavlink.get_instance_id());
	out.timestamp_sample = hrt_absolute_time();
	out.timestamp = out.timestamp_sample;
	_input_pubs.manual_control_input.publish(out);
}

void MavlinkReceiver::handle_message_rc_channels_override(const mavlink_message_t *msg)
{
	mavlink_rc_channels_override_t in;
	mavlink_msg_rc_channels_override_decode(msg, &in);

	if (in.target_system != 0 && in.target_system != mavlink_system.sysid) {
		return;
	}

	input_rc_s rc{};
	rc.timestamp = hrt_absolute_time();
	rc.timestamp_last_signal = rc.timestamp;
	rc.rssi = input_rc_s::RSSI_MAX;
	rc.rssi_dbm = NAN;
	rc.rc_lost_frame_count = 0;
	rc.rc_total_frame_count = 1;
	rc.rc_ppm_frame_length = 0;
	rc.rc_failsafe = false;
	rc.rc_lost = false;
	rc.input_source = input_rc_s::RC_INPUT_SOURCE_MAVLINK;
	rc.link_quality = -1;

	const uint16_t raw[kOverrideChannels] = {
		in.chan1_raw, in.chan2_raw, in.chan3_raw, in.chan4_raw, in.chan5_raw, in.chan6_raw,
		in.chan7_raw, in.chan8_raw, in.chan9_raw, in.chan10_raw, in.chan11_raw, in.chan12_raw,
		in.chan13_raw, in.chan14_raw, in.chan15_raw, in.chan16_raw, in.chan17_raw, in.chan18_raw,
	};

	// The highest channel in use sets the count; "ignore" markers below it are kept.
	int count = 0;

	for (int ch = kOverrideChannels; ch >= 1; ch--) {
		const uint16_t value = raw[ch - 1];

		if (value != kChannelIgnored && (ch <= kChannelsWithoutZero || value != 0)) {
			count = ch;
			break;
		}
	}

	for (int i = 0; i < count; i++) {
		rc.values[i] = raw[i];
	}

	rc.channel_count = static_cast<uint8_t>(count);
	_input_pubs.input_rc.publish(rc);
}
