/*
 * SBUS / SBUS2 receiver decoder.
 *
 * A frame is 25 bytes at 100000 baud, 8E2, on a normally inverted line (the caller sets the
 * inversion): start byte 0x0F, 16 channels of 11 bits packed least significant bit first, a flag
 * byte (bit 0 digital channel 17, bit 1 digital channel 18, bit 2 frame lost, bit 3 failsafe) and
 * an end byte 0x00 (SBUS) or 0x04/0x14/0x24/0x34 (SBUS2 slot markers). Channel values come out in
 * microseconds: trunc(raw x 0.625 + 0.5) + 874.
 *
 * The decoder state lives in one SbusDecoder per user; the plain functions below use the
 * file-level one (one driver at a time may use them). No allocation, no blocking, no clock: the
 * caller passes the time.
 */
#pragma once

#include <stdint.h>

#define SBUS_FRAME_SIZE 25

enum SBUS2_DECODE_STATE {
	SBUS2_DECODE_STATE_DESYNC = 0xFFF,
	SBUS2_DECODE_STATE_SBUS_START = 0x2FF,
	SBUS2_DECODE_STATE_SBUS1_SYNC = 0x00,
	SBUS2_DECODE_STATE_SBUS2_SYNC = 0x1FF,
	// Named for the SBUS2 slot markers; the decoder never enters them.
	SBUS2_DECODE_STATE_SBUS2_RX_VOLTAGE = 0x04,
	SBUS2_DECODE_STATE_SBUS2_GPS = 0x14,
	SBUS2_DECODE_STATE_SBUS2_DATA1 = 0x24,
	SBUS2_DECODE_STATE_SBUS2_DATA2 = 0x34,
};

class SbusDecoder
{
public:
	/* Unsynchronised, no partial frame, drop counter 0, last reception at now. */
	void reset(uint64_t now = 0);

	/*
	 * Feeds len bytes received at time now. Returns true when at least one complete valid frame
	 * was decoded from them; then values[0 .. *num_values) hold the last frame's channels
	 * (min(max_channels, 16), or 18 with the two digital channels as 998/1998 when max_channels is
	 * at least 18), *sbus_failsafe its failsafe flag and *sbus_frame_drop its failsafe or
	 * frame-lost flag. *frame_drops (when not null) always receives the drop counter: frames whose
	 * start byte was wrong.
	 */
	bool parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		   bool *sbus_failsafe, bool *sbus_frame_drop, unsigned *frame_drops, uint16_t max_channels);

	uint32_t dropped_frames() const { return _frame_drops; }
	SBUS2_DECODE_STATE state() const { return _state; }
	uint64_t last_rx_time() const { return _last_rx_time; }

private:
	bool decode(uint16_t *values, uint16_t *num_values, bool *sbus_failsafe, bool *sbus_frame_drop,
		    uint16_t max_channels) const;
	void resync_after_invalid_frame();

	uint8_t _frame[SBUS_FRAME_SIZE] {};
	SBUS2_DECODE_STATE _state{SBUS2_DECODE_STATE_DESYNC};
	unsigned _partial_frame_count{0};
	uint32_t _frame_drops{0};
	uint64_t _last_rx_time{0};
};

/* The decoder behind the plain functions. */
SbusDecoder &sbus_decoder();

/*
 * Sets the port to 100000 baud, 8 data bits, even parity, 2 stop bits; with singlewire also
 * half duplex on the TX pin. Resets the decoder (last reception = now). 0, or -1 for a negative
 * descriptor or a port that refuses the settings.
 */
int sbus_config(int fd, bool singlewire);

bool sbus_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		bool *sbus_failsafe, bool *sbus_frame_drop, unsigned *frame_drops, uint16_t max_channels);

unsigned sbus_dropped_frames();
