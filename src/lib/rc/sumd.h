/*
 * SUMD / SUMH receiver decoder.
 *
 * A packet (115200 baud): header 0xA8, status 0x01 (SUMD), 0x81 (SUMD in failsafe) or 0x00
 * (SUMH), the channel count (2..32), two big-endian bytes per channel in 1/8 us; then SUMD sends a
 * CRC-16 (polynomial 0x1021, initial 0) over everything before it, high byte first, and SUMH two
 * ignored bytes, a telemetry byte and an 8-bit sum of everything before them. Receiver channels 2,
 * 3, 1, 4 come out as the first four outputs; from the fifth on the order is kept.
 *
 * One byte at a time; the state lives in one SumdDecoder per user, the plain function uses the
 * file-level one. No allocation, no blocking.
 */
#pragma once

#include <stdint.h>

#define SUMD_HEADER_ID 0xA8
#define SUMD_ID_SUMH 0x00
#define SUMD_ID_SUMD 0x01
#define SUMD_ID_FAILSAFE 0x81
#define SUMD_MAX_CHANNELS 32

enum SUMD_DECODE_STATE {
	SUMD_DECODE_STATE_UNSYNCED = 0,
	SUMD_DECODE_STATE_GOT_HEADER = 1,
	SUMD_DECODE_STATE_GOT_STATE = 2,
	SUMD_DECODE_STATE_GOT_LEN = 3,
	SUMD_DECODE_STATE_GOT_DATA = 4,
	SUMD_DECODE_STATE_GOT_CRC = 5,
	SUMD_DECODE_STATE_GOT_CRC16_BYTE_1 = 6,
	SUMD_DECODE_STATE_GOT_CRC16_BYTE_2 = 7,
};

/* Results of sumd_decode. */
enum {
	SUMD_RESULT_CHANNELS = 0, /* a packet was decoded */
	SUMD_RESULT_CONSUMED = 1, /* byte taken, packet not complete */
	SUMD_RESULT_UNSYNCED = 3, /* waiting for the header byte */
	SUMD_RESULT_CRC_MISMATCH = 4,
};

class SumdDecoder
{
public:
	void reset() { *this = SumdDecoder{}; }

	/*
	 * Takes one byte. On SUMD_RESULT_CHANNELS: *rx_count incremented, *rssi 100, *failsafe (status
	 * 0x81), channels[0 .. *channel_count) with *channel_count = min(channel count, max_chan_count)
	 * in microseconds (a first-four position whose receiver channel is not in the packet holds
	 * 65535). The outputs are not touched otherwise.
	 */
	int decode(uint8_t byte, uint8_t *rssi, uint8_t *rx_count, uint16_t *channel_count, uint16_t *channels,
		   uint16_t max_chan_count, bool *failsafe);

	SUMD_DECODE_STATE state() const { return _state; }

private:
	void restart() { _state = SUMD_DECODE_STATE_UNSYNCED; }
	void decode_packet(uint8_t *rssi, uint8_t *rx_count, uint16_t *channel_count, uint16_t *channels,
			   uint16_t max_chan_count, bool *failsafe) const;

	SUMD_DECODE_STATE _state{SUMD_DECODE_STATE_UNSYNCED};
	bool _sumd{true};
	uint8_t _status{0};
	uint8_t _length{0};
	unsigned _data_count{0};
	unsigned _trailer_count{0};
	uint16_t _crc16{0};
	uint8_t _sum{0};
	uint8_t _crc16_high{0};
	uint8_t _data[2 * SUMD_MAX_CHANNELS] {};
};

/* The decoder behind sumd_decode. */
SumdDecoder &sumd_decoder();

int sumd_decode(uint8_t byte, uint8_t *rssi, uint8_t *rx_count, uint16_t *channel_count, uint16_t *channels,
		uint16_t max_chan_count, bool *failsafe);
