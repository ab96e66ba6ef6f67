/*
 * UAVIONIX_ADSB_OUT_CFG: the transponder's static configuration (ICAO address, callsign, emitter
 * type, size, antenna offsets, stall speed) at every due time.
 *
 * The callsign is read once, when the stream is created, from two parameters of four characters
 * each (first character in the most significant byte); a callsign with anything but capital
 * letters, digits, blanks and NUL is not sent (empty) and raises a critical event.
 */
#pragma once

#include "stream_common.h"

#include <vyr_platform_common/events.h>
#include <vyr_platform_common/module_params.h>

#include <string.h>

namespace adsb_callsign
{

/* The 8 characters of the two parameters into out[9], terminated; false (and out empty) when a
 * character is not allowed. */
inline bool decode(int32_t part1, int32_t part2, char out[9])
{
	const uint32_t parts[2] = {static_cast<uint32_t>(part1), static_cast<uint32_t>(part2)};

	for (int p = 0; p < 2; p++) {
		for (int k = 0; k < 4; k++) {
			const char c = static_cast<char>((parts[p] >> (24 - 8 * k)) & 0xff);
			const bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\0';

			if (!allowed) {
				memset(out, 0, 9);
				return false;
			}

			out[p * 4 + k] = c;
		}
	}

	out[8] = '\0';
	return true;
}

} // namespace adsb_callsign

class MavlinkStreamUavionixADSBOutCfg : public ModuleParams, public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamUavionixADSBOutCfg, "UAVIONIX_ADSB_OUT_CFG", MAVLINK_MSG_ID_UAVIONIX_ADSB_OUT_CFG)

	bool const_rate() override { return true; }

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_UAVIONIX_ADSB_OUT_CFG_LEN); }

	/* Critical event of an invalid callsign (this system's component). */
	static constexpr uint32_t kInvalidCallsignEvent = events::make_id(events::Component::vyr, 8759155);

private:
	explicit MavlinkStreamUavionixADSBOutCfg(MavlinkStreamLink *mavlink) : ModuleParams(mavlink->parameters_parent()),
		MavlinkStream(mavlink)
	{
		float stall_speed = 0.0f;
		const param_t stall = param_find("FW_AIRSPD_STALL");

		if (stall != PARAM_INVALID && param_get(stall, &stall_speed) == 0) {
			_stall_speed = static_cast<uint16_t>(stall_speed * 100.0f);
		}

		if (!adsb_callsign::decode(_adsb_callsign_part1.get(), _adsb_callsign_part2.get(), _callsign)) {
			// Not in the event catalogue: the ground station shows the id.
			event_s event{};
			event.id = kInvalidCallsignEvent;
			event.log_levels = events::log_levels(events::LogLevel::Critical, events::LogLevel::Critical);
			events::send(event);
		}
	}

	static constexpr uint8_t kRfSelectTxEnabled = 2;

	uint16_t _stall_speed{0};
	char _callsign[9] {};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::ADSB_ICAO_ID>) _adsb_icao,
		(ParamInt<vyr::params::ADSB_LEN_WIDTH>) _adsb_len_width,
		(ParamInt<vyr::params::ADSB_EMIT_TYPE>) _adsb_emit_type,
		(ParamInt<vyr::params::ADSB_GPS_OFF_LAT>) _adsb_gps_offset_lat,
		(ParamInt<vyr::params::ADSB_GPS_OFF_LON>) _adsb_gps_offset_lon,
		(ParamInt<vyr::params::ADSB_CALLSIGN_1>) _adsb_callsign_part1,
		(ParamInt<vyr::params::ADSB_CALLSIGN_2>) _adsb_callsign_part2
	)

	bool send() override
	{
		mavlink_uavionix_adsb_out_cfg_t msg{};
		msg.ICAO = static_cast<uint32_t>(_adsb_icao.get());
		memcpy(msg.callsign, _callsign, sizeof(msg.callsign));
		msg.emitterType = static_cast<uint8_t>(_adsb_emit_type.get());
		msg.aircraftSize = static_cast<uint8_t>(_adsb_len_width.get());
		msg.gpsOffsetLat = static_cast<uint8_t>(_adsb_gps_offset_lat.get());
		msg.gpsOffsetLon = static_cast<uint8_t>(_adsb_gps_offset_lon.get());
		msg.stallSpeed = _stall_speed;
		msg.rfSelect = kRfSelectTxEnabled;
		mavlink_msg_uavionix_adsb_out_cfg_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
