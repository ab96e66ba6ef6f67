/*
 * GHST link (420000 baud, 8N1): the receiver's RC and link frames and the telemetry frames the
 * flight controller sends back on the same wire.
 *
 * A frame: an address byte, a length byte (type, payload and checksum), the type, the payload and
 * a CRC-8/DVB-S2 over type and payload. Receiver frames (address 0x82, length 12, types 0x10 ..
 * 0x1F) carry channels 1-4 as 12-bit values and, by type, channels 5-8, 9-12 or 13-16 as 8-bit
 * values, or (type 0x13) link quality and signal strength. A channel comes out in microseconds as
 * trunc(v x 0.6247712 + 880.53937) with v = the 12-bit value >> 1 or the 8-bit value << 3;
 * channels not yet carried by any frame hold 65535.
 *
 * The decoder state lives in one GhstDecoder per user; the plain functions use the file-level one
 * (one driver at a time). Frame builders are pure; the senders write one frame to a descriptor.
 */
#pragma once

#include "length_framed_buffer.h"

#include <stddef.h>
#include <stdint.h>

#define GHST_FRAME_SIZE_MAX 18
#define GHST_TELEMETRY_FRAME_SIZE 14
#define GHST_MAX_NUM_CHANNELS 16

enum ghstAddress : uint8_t {
	GHST_ADDR_FC = 0x82, /* frames from the receiver to the flight controller */
	GHST_ADDR_RX = 0x89, /* telemetry from the flight controller to the receiver */
};

enum ghstFrameType : uint8_t {
	ghstFrameType5to8 = 0x10,
	ghstFrameType9to12 = 0x11,
	ghstFrameType13to16 = 0x12,
	ghstFrameTypeRssi = 0x13,
	ghstFrameTypeLast = 0x1F,
};

enum ghstTelemetryType : uint8_t {
	ghstTelemetryTypeBatteryPack = 0x23,
	ghstTelemetryTypeGpsPrimary = 0x25,
	ghstTelemetryTypeGpsSecondary = 0x26,
};

struct ghstLinkStatistics_t {
	int8_t rssi_pct;
	float rssi_dbm;
	int8_t link_quality;
};

class GhstDecoder
{
public:
	GhstDecoder();

	/* Unsynchronised, every channel 65535, no link statistics. */
	void reset();

	/*
	 * Feeds len bytes. values first receives the remembered channels (min(max_channels, 16));
	 * returns true when at least one valid frame was decoded, then *num_values = min(max_channels,
	 * 16), the frame's channels are updated in values and *link_stats holds the last link
	 * statistics.
	 */
	bool parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values,
		   ghstLinkStatistics_t *link_stats, uint16_t *num_values, uint16_t max_channels);

	const ghstLinkStatistics_t &link_statistics() const { return _link; }

private:
	bool process();
	void apply_frame(const uint8_t *frame);

	LengthFramedBuffer<GHST_FRAME_SIZE_MAX> _frames;
	uint16_t _channels[GHST_MAX_NUM_CHANNELS] {};
	ghstLinkStatistics_t _link{};
};

/* The decoder behind ghst_parse. */
GhstDecoder &ghst_decoder();

/* 420000 baud, 8N1; restarts the decoder with every remembered channel at 65535. 0, or -1 for a
 * negative descriptor or a refused set-up. */
int ghst_config(int fd);

bool ghst_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, ghstLinkStatistics_t *link_stats,
		uint16_t *num_values, uint16_t max_channels);

/*
 * Telemetry frame builders: one 14-byte frame (address 0x89, length 12, little-endian fields)
 * into buf (at least GHST_TELEMETRY_FRAME_SIZE bytes); the frame length.
 * - battery: voltage (10 mV), current (10 mA), consumed (10 mAh), then 4 zero bytes.
 * - gps1 (primary): latitude, longitude (degrees x 1e7), altitude (m).
 * - gps2 (secondary): ground speed, course (0.01 degrees), satellites, home distance, home
 *   direction, flags.
 */
size_t ghst_frame_battery_status(uint8_t *buf, uint16_t voltage_in_10mV, uint16_t current_in_10mA,
				 uint16_t fuel_in_10mAh);
size_t ghst_frame_gps1_status(uint8_t *buf, int32_t latitude, int32_t longitude, uint16_t altitude);
size_t ghst_frame_gps2_status(uint8_t *buf, uint16_t ground_speed, uint16_t ground_course, uint8_t numSats,
			      uint16_t home_dist, uint16_t home_dir, uint8_t flags);

/* Build the frame and write it to fd in one write: true when every byte was written. */
bool ghst_send_telemetry_battery_status(int fd, uint16_t voltage_in_10mV, uint16_t current_in_10mA,
					uint16_t fuel_in_10mAh);
bool ghst_send_telemetry_gps1_status(int fd, int32_t latitude, int32_t longitude, uint16_t altitude);
bool ghst_send_telemetry_gps2_status(int fd, uint16_t ground_speed, uint16_t ground_course, uint8_t numSats,
				     uint16_t home_dist, uint16_t home_dir, uint8_t flags);
