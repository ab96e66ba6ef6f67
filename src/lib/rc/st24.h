/*
 * ST24 receiver decoder.
 *
 * A packet (115200 baud): 0x55 0x55, a length byte (type, data and checksum; at most 66), a type
 * byte, length - 2 data bytes and a CRC-8 (polynomial 0x07) over the length byte, the type and the
 * data. Channel packets carry a 16-bit time (ignored), the signal strength 0..255, a lost-frame
 * count and 12 or 24 channels of 12 bits, two per three bytes. Values come out in microseconds:
 * trunc(raw / 3 + 0.5) + 832.
 *
 * One byte at a time; the state lives in one St24Decoder per user, the plain function uses the
 * file-level one. No allocation, no blocking.
 */
#pragma once

#include <stdint.h>

#define ST24_MAX_PACKET_LENGTH 66 /* largest length byte */

enum ST24_PACKET_TYPE {
	ST24_PACKET_TYPE_CHANNELDATA12 = 0,
	ST24_PACKET_TYPE_CHANNELDATA24 = 1,
	ST24_PACKET_TYPE_TRANSMITTERGPSDATA = 2,
};

enum ST24_DECODE_STATE {
	ST24_DECODE_STATE_UNSYNCED = 0,
	ST24_DECODE_STATE_GOT_STX1 = 1,
	ST24_DECODE_STATE_GOT_STX2 = 2,
	ST24_DECODE_STATE_GOT_LEN = 3,
	ST24_DECODE_STATE_GOT_TYPE = 4,
	ST24_DECODE_STATE_GOT_DATA = 5,
};

/* Results of st24_decode. */
enum {
	ST24_RESULT_CHANNELS = 0,     /* a channel packet was decoded */
	ST24_RESULT_CONSUMED = 1,     /* byte taken, packet not complete */
	ST24_RESULT_UNKNOWN_TYPE = 2, /* a packet of a type without channels we know */
	ST24_RESULT_UNSYNCED = 3,     /* waiting for the start bytes */
	ST24_RESULT_CRC_MISMATCH = 4,
	ST24_RESULT_GPS_PACKET = 5,   /* a transmitter GPS packet (ignored) */
};

class St24Decoder
{
public:
	void reset() { *this = St24Decoder{}; }

	/*
	 * Takes one byte. On ST24_RESULT_CHANNELS: *rssi in percent (0..100), *lost_count, and
	 * channels[0 .. *channel_count) with *channel_count = min(max_chan_count, 12 or 24). The
	 * outputs are not touched otherwise.
	 */
	int decode(uint8_t byte, uint8_t *rssi, uint8_t *lost_count, uint16_t *channel_count, uint16_t *channels,
		   uint16_t max_chan_count);

	ST24_DECODE_STATE state() const { return _state; }

private:
	int decode_packet(uint8_t *rssi, uint8_t *lost_count, uint16_t *channel_count, uint16_t *channels,
			  uint16_t max_chan_count) const;

	ST24_DECODE_STATE _state{ST24_DECODE_STATE_UNSYNCED};
	unsigned _rxlen{0};
	// The length byte, the type and the data, as the checksum covers them.
	uint8_t _packet[ST24_MAX_PACKET_LENGTH] {};
};

/* The decoder behind st24_decode. */
St24Decoder &st24_decoder();

int st24_decode(uint8_t byte, uint8_t *rssi, uint8_t *lost_count, uint16_t *channel_count, uint16_t *channels,
		uint16_t max_chan_count);
