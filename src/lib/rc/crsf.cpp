/*
 * CRSF RC channel decoder and telemetry frame builders (crsf.h).
 */
#include "crsf.h"

#include "common_rc.h"

#include <string.h>

namespace
{

// The length byte counts the type, the payload and the checksum, hence the 2; the address and the
// length byte itself are not counted.
constexpr uint8_t kRcFrameLength = CRSF_PAYLOAD_SIZE_RC_CHANNELS + 2;
constexpr uint8_t kMinLength = 2;
constexpr uint8_t kMaxLength = CRSF_FRAME_SIZE_MAX - 2;
constexpr unsigned kChannels = 16;
constexpr unsigned kKeptWhenFull = 3; // may hold the start of a header pair

// The sync point: an RC channels header (length 24, type 0x16), the address before it.
bool rc_channels_header(uint8_t length, uint8_t type)
{
	return length == kRcFrameLength && type == CRSF_FRAMETYPE_RC_CHANNELS_PACKED;
}

// The single decoder behind crsf_decoder() and crsf_parse(): both work on the same buffered bytes,
// so their callers share one stream.
CrsfDecoder g_crsf;

// trunc(raw x 0.6247712 + 880.53937): in double, as single precision lands below the integer
// for raw values whose result sits just above one (1811 gives 2012.0000132).
uint16_t channel_us(unsigned raw)
{
	// raw has 11 bits, so the result runs from 880 to 2159 and fits; the midrange value 992 gives
	// 1500.
	return static_cast<uint16_t>(raw * 0.6247712 + 880.53937);
}

void put_be16(uint8_t *p, uint16_t v)
{
	// Shifts fix the order as most significant byte first, whatever the byte order of the
	// processor.
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}

// Address, length and type before the payload; the checksum after it.
size_t finish_frame(uint8_t *buf, crsf_frame_type_t type, size_t payload_size)
{
	buf[0] = CRSF_SYNC_BYTE;
	buf[1] = static_cast<uint8_t>(payload_size + 2);
	buf[2] = type;
	// The checksum covers the type and the payload but not the address or length, so it must come
	// after the type and all payload bytes are in place.
	buf[3 + payload_size] = crc8_dvb_s2_buf(buf + 2, payload_size + 1);
	return payload_size + 4;
}

} // namespace

// Takes every complete frame out of the buffer. Several valid channel frames in one call overwrite
// each other, so the last one wins; without one, values and num_values stay untouched.
bool CrsfDecoder::process(uint16_t *values, uint16_t *num_values, uint16_t max_channels)
{
	bool decoded = false;
	uint8_t length = 0;

	while (_frames.next_frame(rc_channels_header, kMinLength, kMaxLength, kKeptWhenFull, length)) {
		const uint8_t *buf = _frames.frame();

		// The length is tested before the checksum, so the unpacking below can count on a full
		// payload. For length 24 the checksum runs over 23 bytes from the type and is compared
		// with buf[25].
		if (buf[2] == CRSF_FRAMETYPE_RC_CHANNELS_PACKED && length == kRcFrameLength
		    && crc8_dvb_s2_buf(buf + 2, length - 1) == buf[length + 1]) {
			const uint8_t *payload = buf + 3;
			const unsigned count = max_channels < kChannels ? max_channels : kChannels;

			for (unsigned ch = 0; ch < count; ch++) {
				// Channels are packed 11 bits each, lowest bit first. Channel 2 starts at bit 22:
				// index 2, shift 6, so it takes 2 bits of byte 2, all of byte 3 and 1 bit of byte
				// 4, which is why three bytes are gathered.
				const unsigned bit = 11 * ch;
				const unsigned index = bit / 8;
				uint32_t word = static_cast<uint32_t>(payload[index]) | static_cast<uint32_t>(payload[index + 1]) << 8;

				// Channel 15 starts at bit 165, index 20 with shift 5, and ends exactly with byte
				// 21; a third byte would lie behind the payload.
				if (index + 2 < CRSF_PAYLOAD_SIZE_RC_CHANNELS) {
					word |= static_cast<uint32_t>(payload[index + 2]) << 16;
				}

				values[ch] = channel_us((word >> (bit % 8)) & 0x7FF);
			}

			*num_values = static_cast<uint16_t>(count);
			decoded = true;
		}

		// The whole frame goes, address and length byte included, even when its type or checksum
		// did not match.
		_frames.drop_front(length + 2u);
	}

	return decoded;
}

bool CrsfDecoder::parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
			uint16_t max_channels)
{
	bool decoded = false;
	unsigned used = 0;

	// Input may exceed the free space, so filling and decoding alternate until all of it is used.
	// The body runs once even for len 0.
	do {
		_frames.fill(frame, len, used);

		if (process(values, num_values, max_channels)) {
			decoded = true;
		}
	} while (used < len);

	return decoded;
}

CrsfDecoder &crsf_decoder()
{
	return g_crsf;
}

bool crsf_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		uint16_t max_channels)
{
	return g_crsf.parse(now, frame, len, values, num_values, max_channels);
}

size_t crsf_frame_battery(uint8_t *buf, uint16_t voltage, uint16_t current, uint32_t fuel, uint8_t remaining)
{
	uint8_t *p = buf + 3;
	put_be16(p, voltage);
	put_be16(p + 2, current);
	// Fuel is a 24-bit field: the top byte of the argument is not sent.
	p[4] = static_cast<uint8_t>(fuel >> 16);
	p[5] = static_cast<uint8_t>(fuel >> 8);
	p[6] = static_cast<uint8_t>(fuel);
	p[7] = remaining;
	return finish_frame(buf, CRSF_FRAMETYPE_BATTERY_SENSOR, CRSF_PAYLOAD_SIZE_BATTERY_SENSOR);
}

size_t crsf_frame_gps(uint8_t *buf, int32_t latitude, int32_t longitude, uint16_t groundspeed, uint16_t gps_heading,
		      uint16_t altitude, uint8_t num_satellites)
{
	uint8_t *p = buf + 3;
	// The cast keeps the two's complement bits, so a negative coordinate goes out as it is stored:
	// -1 becomes FF FF FF FF.
	put_be32(p, static_cast<uint32_t>(latitude));
	put_be32(p + 4, static_cast<uint32_t>(longitude));
	put_be16(p + 8, groundspeed);
	put_be16(p + 10, gps_heading);
	put_be16(p + 12, altitude);
	p[14] = num_satellites;
	return finish_frame(buf, CRSF_FRAMETYPE_GPS, CRSF_PAYLOAD_SIZE_GPS);
}

size_t crsf_frame_attitude(uint8_t *buf, int16_t pitch, int16_t roll, int16_t yaw)
{
	uint8_t *p = buf + 3;
	put_be16(p, static_cast<uint16_t>(pitch));
	put_be16(p + 2, static_cast<uint16_t>(roll));
	put_be16(p + 4, static_cast<uint16_t>(yaw));
	return finish_frame(buf, CRSF_FRAMETYPE_ATTITUDE, CRSF_PAYLOAD_SIZE_ATTITUDE);
}

size_t crsf_frame_flight_mode(uint8_t *buf, const char *flight_mode)
{
	// A null pointer counts as empty text, and longer text is cut at the maximum, so buf needs
	// that many bytes plus 5.
	const size_t length = flight_mode != nullptr ? strnlen(flight_mode, CRSF_FLIGHT_MODE_TEXT_MAX) : 0;
	if (length > 0) {
		memcpy(buf + 3, flight_mode, length);
	}

	buf[3 + length] = '\0';
	// The terminator belongs to the payload: a null or empty mode still gives a payload of 1 byte
	// and a frame of 5.
	return finish_frame(buf, CRSF_FRAMETYPE_FLIGHT_MODE, length + 1);
}
