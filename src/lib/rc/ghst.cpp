/*
 * GHST decoder and telemetry frame builders (ghst.h).
 */
#include "ghst.h"

#include "common_rc.h"

#include <math.h>
#include <string.h>

namespace
{

// Turns received bytes into remembered channels and link statistics, and builds telemetry frames
// for the way back. parse() alternates between filling the frame buffer and process(), which
// checks each frame and passes good ones to apply_frame(). Channels persist between calls, since
// one frame carries only some of them. The builders keep no state: they write the payload first,
// then telemetry_frame() adds the header and checksum.
constexpr uint8_t kGhstRcFrameLength = 12;
constexpr uint8_t kGhstMinLength = 2;
// The length byte counts neither itself nor the address, so 16 is the longest that still fits the
// 18-byte buffer.
constexpr uint8_t kGhstMaxLength = GHST_FRAME_SIZE_MAX - 2;
constexpr unsigned kPayloadSize = 10;
constexpr unsigned kGhstKeptWhenFull = 3; // may hold the start of a header pair
constexpr uint16_t kGhstNoValue = 65535;

GhstDecoder g_ghst;

bool rc_frame_type(uint8_t type)
{
	return type >= ghstFrameType5to8 && type <= ghstFrameTypeLast;
}

// The sync point: the header of an RC frame, the address before it.
bool rc_frame_header(uint8_t length, uint8_t type)
{
	return length == kGhstRcFrameLength && rc_frame_type(type);
}

// In double: single precision lands below the integer for results just above one.
uint16_t ghst_channel_us(unsigned v)
{
	return static_cast<uint16_t>(v * 0.6247712 + 880.53937);
}

void put_le16(uint8_t *p, uint16_t v)
{
	// Writing single bytes makes the result independent of host byte order and alignment: 0x1234
	// becomes 34 12.
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
	put_le16(p, static_cast<uint16_t>(v));
	put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

size_t telemetry_frame(uint8_t *buf, ghstTelemetryType type)
{
	buf[0] = GHST_ADDR_RX;
	buf[1] = kPayloadSize + 2;
	buf[2] = type;
	// The payload must already be in place, as the checksum covers the 11 bytes from the type to
	// the payload's end and lands at index 13.
	buf[3 + kPayloadSize] = crc8_dvb_s2_buf(buf + 2, kPayloadSize + 1);
	return GHST_TELEMETRY_FRAME_SIZE;
}

} // namespace

GhstDecoder::GhstDecoder()
{
	reset();
}

void GhstDecoder::reset()
{
	_frames.clear();

	for (uint16_t &v : _channels) {
		// Conversion yields at most 2159, so 65535 cannot be mistaken for a real channel value.
		v = kGhstNoValue;
	}

	// Unknown until the receiver's first link frame.
	_link.rssi_pct = -1;
	_link.rssi_dbm = NAN;
	_link.link_quality = -1;
}

void GhstDecoder::apply_frame(const uint8_t *frame)
{
	const uint8_t type = frame[2];
	const uint8_t *p = frame + 3;

	// Channels 1-4: 12-bit values packed least significant first, two per three bytes.
	for (unsigned pair = 0; pair < 2; pair++) {
		const uint8_t *t = p + 3 * pair;
		// Bytes 34 12 56 (hex) give 0x234 and 0x561. The shift by one below drops the lowest bit,
		// so 0x234 (564) becomes 282 and comes out as 1056 us.
		const unsigned first = t[0] | (t[1] & 0x0F) << 8;
		const unsigned second = t[1] >> 4 | t[2] << 4;
		_channels[2 * pair] = ghst_channel_us(first >> 1);
		_channels[2 * pair + 1] = ghst_channel_us(second >> 1);
	}

	unsigned first_channel = 0;

	switch (type) {
	case ghstFrameType5to8: first_channel = 4; break;

	case ghstFrameType9to12: first_channel = 8; break;

	case ghstFrameType13to16: first_channel = 12; break;

	case ghstFrameTypeRssi: {
			_link.link_quality = static_cast<int8_t>(p[6]);
			_link.rssi_dbm = -static_cast<float>(p[7]);
			const int dbm = static_cast<int8_t>(p[7]);
			// The table is indexed by magnitude, so the bytes 60 and 0xC4 (-60) pick the same
			// entry.
			_link.rssi_pct = static_cast<int8_t>(lu_dbm_percent[dbm < 0 ? -dbm : dbm]);
			return;
		}

	// Types 0x14 to 0x1F are accepted too, but update only channels 1-4.
	default:
		return;
	}

	for (unsigned i = 0; i < 4; i++) {
		// The shift brings 8 bits to the 11-bit scale of channels 1-4: 128 becomes 1024, which is
		// 1520 us.
		_channels[first_channel + i] = ghst_channel_us(static_cast<unsigned>(p[6 + i]) << 3);
	}
}

bool GhstDecoder::process()
{
	bool decoded = false;
	uint8_t length = 0;

	while (_frames.next_frame(rc_frame_header, kGhstMinLength, kGhstMaxLength, kGhstKeptWhenFull, length)) {
		const uint8_t *buf = _frames.frame();

		// A frame that fails one of these tests changes no channel and is still dropped below by
		// its full length.
		if (buf[0] == GHST_ADDR_FC && length == kGhstRcFrameLength && rc_frame_type(buf[2])
		    && crc8_dvb_s2_buf(buf + 2, length - 1) == buf[length + 1]) {
			apply_frame(buf);
			decoded = true;
		}

		// Plus two for the address and length bytes, which the length does not count. This comes
		// after apply_frame(), which reads from the buffer.
		_frames.drop_front(length + 2u);
	}

	return decoded;
}

bool GhstDecoder::parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values,
			ghstLinkStatistics_t *link_stats, uint16_t *num_values, uint16_t max_channels)
{
	const unsigned count = max_channels < GHST_MAX_NUM_CHANNELS ? max_channels : GHST_MAX_NUM_CHANNELS;
	bool decoded = false;
	unsigned used = 0;

	// Copied before decoding, so the caller gets the remembered channels even when the call
	// returns false; *num_values is then left alone.
	for (unsigned ch = 0; ch < count; ch++) {
		values[ch] = _channels[ch];
	}

	// Input can be longer than the buffer, so frames are taken out between fills until all of it
	// is used. If several frames decode in one call, the later values win.
	do {
		_frames.fill(frame, len, used);

		if (process()) {
			decoded = true;
		}
	} while (used < len);

	if (decoded) {
		for (unsigned ch = 0; ch < count; ch++) {
			values[ch] = _channels[ch];
		}

		*num_values = static_cast<uint16_t>(count);

		if (link_stats != nullptr) {
			*link_stats = _link;
		}
	}

	return decoded;
}

GhstDecoder &ghst_decoder()
{
	return g_ghst;
}

bool ghst_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, ghstLinkStatistics_t *link_stats,
		uint16_t *num_values, uint16_t max_channels)
{
	return g_ghst.parse(now, frame, len, values, link_stats, num_values, max_channels);
}

size_t ghst_frame_battery_status(uint8_t *buf, uint16_t voltage_in_10mV, uint16_t current_in_10mA,
				 uint16_t fuel_in_10mAh)
{
	uint8_t *p = buf + 3;
	// Only 6 of the 10 payload bytes are set below; without clearing, old buffer contents would be
	// sent under a valid checksum.
	memset(p, 0, kPayloadSize);
	put_le16(p, voltage_in_10mV);
	put_le16(p + 2, current_in_10mA);
	put_le16(p + 4, fuel_in_10mAh);
	return telemetry_frame(buf, ghstTelemetryTypeBatteryPack);
}

size_t ghst_frame_gps1_status(uint8_t *buf, int32_t latitude, int32_t longitude, uint16_t altitude)
{
	uint8_t *p = buf + 3;
	// The cast keeps the two's complement bits, so negative coordinates survive. The three fields
	// fill all 10 bytes, so no clearing is needed.
	put_le32(p, static_cast<uint32_t>(latitude));
	put_le32(p + 4, static_cast<uint32_t>(longitude));
	put_le16(p + 8, altitude);
	return telemetry_frame(buf, ghstTelemetryTypeGpsPrimary);
}

size_t ghst_frame_gps2_status(uint8_t *buf, uint16_t ground_speed, uint16_t ground_course, uint8_t numSats,
			      uint16_t home_dist, uint16_t home_dir, uint8_t flags)
{
	uint8_t *p = buf + 3;
	put_le16(p, ground_speed);
	put_le16(p + 2, ground_course);
	p[4] = numSats;
	// The single satellite byte puts the next fields at odd offsets, which the bytewise writes
	// allow.
	put_le16(p + 5, home_dist);
	put_le16(p + 7, home_dir);
	p[9] = flags;
	return telemetry_frame(buf, ghstTelemetryTypeGpsSecondary);
}
