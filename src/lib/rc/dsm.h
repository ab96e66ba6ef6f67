/*
 * DSM receiver decoder (10-bit and 11-bit formats, told apart from the stream itself).
 *
 * A frame is 16 bytes at 115200 baud, 8N1: byte 0 the signal strength in dBm as a signed byte
 * (or a fade count), byte 1 a system byte (ignored), then seven 16-bit big-endian channel words.
 * A frame starts only after a gap of more than 5 ms in the stream. Until the format is known the
 * decoder watches 15 frames and picks the format whose channels are contiguous from 0 and never
 * repeat within a frame (11-bit preferred). Channels 1, 2 and 0 of the receiver come out as the
 * first three outputs (in that order); the others keep their number. Values in microseconds.
 *
 * The decoder state lives in one DsmDecoder per user; the plain functions below use the
 * file-level one (one driver at a time may use them). No allocation or blocking in the decoder;
 * the caller passes the time.
 */
#pragma once

#include <stdint.h>

#define DSM_FRAME_SIZE 16
#define DSM_FRAME_CHANNELS 7
#define DSM_MAX_CHANNEL_COUNT 20

class DsmDecoder
{
public:
	/* Clears the format, counters, decode state, every channel buffer and the format guess. */
	void reset();

	/* What configuring the port resets: the partial frame (unsynchronised), the format guess, and
	 * the last reception time (now). */
	void restart(uint64_t now);

	/*
	 * Feeds len bytes received at time now. Returns true when a frame was decoded from them and
	 * every one of the format's channels got a value within the last 50 ms; then values[0 ..
	 * *num_values) hold them (min(channels, max_channels)), *dsm_11_bit the format and
	 * *rssi_percent (when not null) the frame's signal strength: 0 .. 100 from a negative dBm
	 * byte, 127 for a fade count. *frame_drops (when not null) always receives the drop counter.
	 */
	bool parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		   bool *dsm_11_bit, unsigned *frame_drops, int8_t *rssi_percent, uint16_t max_channels);

	/* 0 while the format is not known, else 10 or 11. */
	unsigned channel_shift() const { return _channel_shift; }
	unsigned channel_count() const { return _chan_count; }
	uint32_t frame_drops() const { return _frame_drops; }

	/*
	 * One channel word in a format: false for a word that is invalid in it; otherwise the channel
	 * number (255 for an empty slot) and the value in microseconds.
	 */
	static bool decode_channel(uint16_t raw, unsigned shift, unsigned *channel, uint16_t *value);

private:
	struct ChannelBuffer {
		uint64_t last_update;
		uint16_t value;
	};

	bool decode(uint64_t frame_time, bool *dsm_11_bit, int8_t *rssi_percent);
	bool guess_format(bool reset);

	int _decode_state{0}; // 0 unsynchronised, 1 synchronised
	uint8_t _frame[DSM_FRAME_SIZE] {};
	unsigned _partial_frame_count{0};
	unsigned _channel_shift{0};
	unsigned _chan_count{0};
	uint32_t _frame_drops{0};
	uint64_t _last_frame_time{0};
	uint64_t _last_rx_time{0};
	ChannelBuffer _channel_buffer[DSM_MAX_CHANNEL_COUNT] {};

	// Format guess: channels seen per format, frames watched, frames without a repeated channel,
	// and how often each channel was seen.
	uint32_t _cs10{0};
	uint32_t _cs11{0};
	unsigned _samples{0};
	unsigned _good_cs10_frame_count{0};
	unsigned _good_cs11_frame_count{0};
	uint16_t _seen_channels_count_cs10[DSM_MAX_CHANNEL_COUNT] {};
	uint16_t _seen_channels_count_cs11[DSM_MAX_CHANNEL_COUNT] {};
};

/* The decoder behind the plain functions. */
DsmDecoder &dsm_decoder();

/* Opens device (read/write, non-blocking) unless a DSM port is already open, resets the decoder
 * and configures the port (dsm_config). The descriptor, or -1. */
int dsm_init(const char *device);

/* Closes the port dsm_init opened. */
void dsm_deinit();

/* Resets the decoder completely (DsmDecoder::reset). */
void dsm_proto_init();

/* 115200 baud, 8 data bits, no parity, 1 stop bit; restarts the decoder (last reception = now).
 * 0, or -1 for a negative descriptor or a port that refuses the settings. */
int dsm_config(int fd);

bool dsm_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
	       bool *dsm_11_bit, unsigned *frame_drops, int8_t *rssi_percent, uint16_t max_channels);
