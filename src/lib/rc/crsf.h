/*
 * CRSF link (420000 baud, 8N1): the receiver's RC channel frames and the telemetry frames the
 * flight controller sends back on the same wire.
 *
 * A frame: an address byte, a length byte (type, payload and checksum: payload = length - 2), the
 * type, the payload and a CRC-8/DVB-S2 over type and payload. RC channel frames (length 24, type
 * 0x16) carry 16 channels of 11 bits packed least significant bit first; a channel comes out in
 * microseconds as trunc(raw x 0.6247712 + 880.53937). Every other frame is skipped.
 *
 * The decoder state lives in one CrsfDecoder per user; the plain functions use the file-level one
 * (one driver at a time). Frame builders are pure; the senders write one frame to a descriptor.
 */
#pragma once

#include "length_framed_buffer.h"

#include <stddef.h>
#include <stdint.h>

#define CRSF_FRAME_SIZE_MAX 30
#define CRSF_PAYLOAD_SIZE_MAX 26
#define CRSF_SYNC_BYTE 0xC8 /* address of frames to and from the flight controller */
#define CRSF_FLIGHT_MODE_TEXT_MAX 15

enum crsf_frame_type_t : uint8_t {
	CRSF_FRAMETYPE_GPS = 0x02,
	CRSF_FRAMETYPE_BATTERY_SENSOR = 0x08,
	CRSF_FRAMETYPE_LINK_STATISTICS = 0x14,
	CRSF_FRAMETYPE_RC_CHANNELS_PACKED = 0x16,
	CRSF_FRAMETYPE_ATTITUDE = 0x1E,
	CRSF_FRAMETYPE_FLIGHT_MODE = 0x21,
	CRSF_FRAMETYPE_DEVICE_PING = 0x28,
	CRSF_FRAMETYPE_DEVICE_INFO = 0x29,
	CRSF_FRAMETYPE_PARAMETER_SETTINGS_ENTRY = 0x2B,
	CRSF_FRAMETYPE_PARAMETER_READ = 0x2C,
	CRSF_FRAMETYPE_PARAMETER_WRITE = 0x2D,
	CRSF_FRAMETYPE_COMMAND = 0x32,
};

enum crsf_payload_size_t : uint8_t {
	CRSF_PAYLOAD_SIZE_GPS = 15,
	CRSF_PAYLOAD_SIZE_BATTERY_SENSOR = 8,
	CRSF_PAYLOAD_SIZE_LINK_STATISTICS = 10,
	CRSF_PAYLOAD_SIZE_RC_CHANNELS = 22,
	CRSF_PAYLOAD_SIZE_ATTITUDE = 6,
};

class CrsfDecoder
{
public:
	void reset() { *this = CrsfDecoder{}; }

	/*
	 * Feeds len bytes. Returns true when at least one RC channels frame with a good checksum was
	 * decoded from them; then values[0 .. *num_values) hold the last one (min(max_channels, 16)
	 * channels in microseconds).
	 */
	bool parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		   uint16_t max_channels);

	bool synced() const { return _frames.synced(); }

private:
	bool process(uint16_t *values, uint16_t *num_values, uint16_t max_channels);

	LengthFramedBuffer<CRSF_FRAME_SIZE_MAX> _frames;
};

/* The decoder behind crsf_parse. */
CrsfDecoder &crsf_decoder();

/* 420000 baud, 8N1; restarts the decoder. 0, or -1 for a negative descriptor or a refused set-up. */
int crsf_config(int fd);

bool crsf_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		uint16_t max_channels);

/*
 * Telemetry frame builders: write one complete frame (address 0xC8, big-endian fields) into
 * buf, which holds at least CRSF_FRAME_SIZE_MAX bytes, and return its length.
 * - battery: voltage (0.1 V), current (0.1 A), capacity used (mAh, 24 bits), remaining (%).
 * - gps: latitude, longitude (degrees x 1e7), ground speed (0.1 km/h), heading (0.01 degrees),
 *   altitude (metres + 1000), satellites.
 * - attitude: pitch, roll, yaw (radians x 10000).
 * - flight mode: the text cut to 15 characters, with a terminating zero (null counts as "").
 */
size_t crsf_frame_battery(uint8_t *buf, uint16_t voltage, uint16_t current, uint32_t fuel, uint8_t remaining);
size_t crsf_frame_gps(uint8_t *buf, int32_t latitude, int32_t longitude, uint16_t groundspeed, uint16_t gps_heading,
		      uint16_t altitude, uint8_t num_satellites);
size_t crsf_frame_attitude(uint8_t *buf, int16_t pitch, int16_t roll, int16_t yaw);
size_t crsf_frame_flight_mode(uint8_t *buf, const char *flight_mode);

/* Build the frame and write it to fd in one write: true when every byte was written. */
bool crsf_send_telemetry_battery(int fd, uint16_t voltage, uint16_t current, uint32_t fuel, uint8_t remaining);
bool crsf_send_telemetry_gps(int fd, int32_t latitude, int32_t longitude, uint16_t groundspeed, uint16_t gps_heading,
			     uint16_t altitude, uint8_t num_satellites);
bool crsf_send_telemetry_attitude(int fd, int16_t pitch, int16_t roll, int16_t yaw);
bool crsf_send_telemetry_flight_mode(int fd, const char *flight_mode);
