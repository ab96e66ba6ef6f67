/*
 * DSM receiver decoder (dsm.h).
 */
#include "dsm.h"

#include "common_rc.h"

#include <string.h>

namespace
{

// Decodes DSM receiver bytes into channel values. parse() finds frames by the silence before them
// and gives full ones to decode(), which first needs guess_format() to settle between 10-bit and
// 11-bit channel words over 15 frames. decode() then stores the channels with their time in
// _channel_buffer, and parse() hands them out once each channel of the format is fresh. A wrong
// guess or a long silence sends the decoder back to guessing.
constexpr uint64_t kFrameGapUs = 5000;       // a frame starts only after this much silence
constexpr uint64_t kChannelStaleUs = 50000;  // every channel must have been updated this recently
constexpr uint64_t kFormatForgetUs = 1000000; // silence after which the format is guessed again
constexpr unsigned kGuessSamples = 15;
// At least 11 of the 15 sampled frames must fit the format.
constexpr unsigned kGuessBadFramesAllowed = 4;
constexpr unsigned kGuessMinChannels = 5;
constexpr unsigned kGuessCheckedChannels = 12;
constexpr unsigned kGuessMinSightings = 4;
// Lies outside the channel numbers decode_channel can form, which end at 19 in both formats.
constexpr unsigned kEmptySlot = 255;
constexpr int8_t kRssiFadeCount = 127;

DsmDecoder g_dsm;

// Rounded to nearest, halves away from zero, in integers (the products are exact there).
uint16_t scaled(unsigned raw, unsigned factor_per_mille)
{
	// Both formats put their middle on 1500: 512 x 1166 and 1024 x 583 are both 596992, which
	// rounds to 597, plus 903.
	return static_cast<uint16_t>((raw * factor_per_mille + 500) / 1000 + 903);
}

uint16_t word_at(const uint8_t *frame, unsigned index)
{
	return static_cast<uint16_t>(frame[2 + 2 * index] << 8 | frame[3 + 2 * index]);
}

// The channels from 0 up to the first gap, and whether any channel lies beyond that gap.
unsigned leading_channels(uint32_t mask, bool *contiguous)
{
	unsigned n = 0;

	// Mask 0b10111 gives n = 3 and leaves 0b10 after the shift, so it is not contiguous.
	while (n < DSM_MAX_CHANNEL_COUNT && (mask & (1u << n))) {
		n++;
	}

	*contiguous = (mask >> n) == 0;
	return n;
}

} // namespace

bool DsmDecoder::decode_channel(uint16_t raw, unsigned shift, unsigned *channel, uint16_t *value)
{
	if (shift == 10) {
		// 0x4FFF is the last word of channel 19. As an example, 0x0600 is channel 1 with raw 512,
		// giving 1500.
		if (raw > 0x4FFF) {
			return false;
		}

		*channel = raw >> 10;
		*value = scaled(raw & 0x3FF, 1166);
		return true;
	}

	if (shift != 11) {
		return false;
	}

	const unsigned field = (raw >> 11) & 0xF;
	const bool bit15 = (raw & 0x8000) != 0;

	if (field <= 11) {
		*channel = field;
		*value = scaled(raw & 0x7FF, 583);
		return true;
	}

	// Field 12 holds channels 12 to 19, with 9 value bits moved up by two to the 11-bit scale:
	// 0x6300 is channel 13 with 0x100 x 4 = 1024, giving 1500.
	if (field == 12) {
		*channel = 12 + ((bit15 ? 4u : 0u) | ((raw >> 9) & 0x3));
		*value = scaled((static_cast<unsigned>(raw) << 2) & 0x7FC, 583);
		return true;
	}

	if (field == 15 && bit15) {
		*channel = kEmptySlot;
		*value = 0;
		return true;
	}

	return false;
}

void DsmDecoder::reset()
{
	*this = DsmDecoder{};
}

// Unlike reset(), this keeps _frame_drops and the stored channels. Setting _last_rx_time makes the
// next frame wait for a new gap.
void DsmDecoder::restart(uint64_t now)
{
	_decode_state = 0;
	_partial_frame_count = 0;
	_last_rx_time = now;
	guess_format(true);
}

bool DsmDecoder::guess_format(bool reset)
{
	if (reset) {
		_cs10 = 0;
		_cs11 = 0;
		_samples = 0;
		_good_cs10_frame_count = 0;
		_good_cs11_frame_count = 0;
		memset(_seen_channels_count_cs10, 0, sizeof(_seen_channels_count_cs10));
		memset(_seen_channels_count_cs11, 0, sizeof(_seen_channels_count_cs11));
		_channel_shift = 0;
		_chan_count = 0;
		return false;
	}

	struct Format {
		unsigned shift;
		uint32_t *mask;
		unsigned *good;
		uint16_t *seen;
	};

	const Format formats[2] = {
		{10, &_cs10, &_good_cs10_frame_count, _seen_channels_count_cs10},
		{11, &_cs11, &_good_cs11_frame_count, _seen_channels_count_cs11},
	};

	for (const Format &f : formats) {
		uint32_t frame_mask = 0;
		bool good = true;

		for (unsigned i = 0; i < DSM_FRAME_CHANNELS && good; i++) {
			unsigned channel;
			uint16_t value;

			// A word that is invalid in this format, or a channel twice, rules the frame out.
			if (!decode_channel(word_at(_frame, i), f.shift, &channel, &value)) {
				good = false;

			} else if (channel != kEmptySlot) {
				if (channel >= DSM_MAX_CHANNEL_COUNT || (frame_mask & (1u << channel))) {
					good = false;

				} else {
					frame_mask |= 1u << channel;
				}
			}
		}

		// Frames that do not fit leave no trace in the mask, so a stray channel from them cannot
		// break its contiguity.
		if (good) {
			*f.mask |= frame_mask;
			(*f.good)++;

			for (unsigned ch = 0; ch < DSM_MAX_CHANNEL_COUNT; ch++) {
				if ((frame_mask & (1u << ch)) && f.seen[ch] < UINT16_MAX) {
					f.seen[ch]++;
				}
			}
		}
	}

	_samples++;

	if (_samples < kGuessSamples) {
		return false;
	}

	for (int i = 1; i >= 0; i--) { // 11-bit first
		const Format &f = formats[i];
		bool contiguous;
		const unsigned n = leading_channels(*f.mask, &contiguous);
		bool counts_hold = true;

		for (unsigned ch = 0; ch < n && ch < kGuessCheckedChannels; ch++) {
			counts_hold = counts_hold && f.seen[ch] >= kGuessMinSightings;
		}

		if (*f.good + kGuessBadFramesAllowed >= _samples && contiguous && n >= kGuessMinChannels && counts_hold) {
			_channel_shift = f.shift;
			_chan_count = n;
			return true;
		}
	}

	guess_format(true);
	return false;
}

bool DsmDecoder::decode(uint64_t frame_time, bool *dsm_11_bit, int8_t *rssi_percent)
{
	if (_channel_shift != 0 && frame_time - _last_frame_time > kFormatForgetUs) {
		guess_format(true);
	}

	// The frame that settles the guess is decoded right away; those before it return false without
	// counting as drops.
	if (_channel_shift == 0 && !guess_format(false)) {
		return false;
	}

	if (rssi_percent != nullptr) {
		const int8_t dbm = static_cast<int8_t>(_frame[0]);

		// -128 is handled first, so the table index stays within 1 to 127.
		if (dbm == -128) {
			*rssi_percent = 0;

		} else if (dbm < 0) {
			*rssi_percent = static_cast<int8_t>(lu_dbm_percent[-dbm]);

		} else {
			*rssi_percent = kRssiFadeCount;
		}
	}

	uint32_t seen = 0;

	for (unsigned i = 0; i < DSM_FRAME_CHANNELS; i++) {
		unsigned channel;
		uint16_t value;

		if (!decode_channel(word_at(_frame, i), _channel_shift, &channel, &value)) {
			_frame_drops++;
			return false;
		}

		if (channel == kEmptySlot) {
			continue;
		}

		// A channel the format does not have, or one twice in a frame: the guess was wrong.
		if (channel >= DSM_MAX_CHANNEL_COUNT || channel >= _chan_count || (seen & (1u << channel))) {
			guess_format(true);
			_frame_drops++;
			return false;
		}

		seen |= 1u << channel;

		// Receiver channels 1, 2, 0 are the first three outputs.
		unsigned position = channel;

		// A guessed format has at least 5 channels, so swapping the first three keeps position
		// below _chan_count.
		if (channel == 0) {
			position = 2;

		} else if (channel == 1) {
			position = 0;

		} else if (channel == 2) {
			position = 1;
		}

		_channel_buffer[position].value = value;
		_channel_buffer[position].last_update = frame_time;
	}

	if (dsm_11_bit != nullptr) {
		*dsm_11_bit = _channel_shift == 11;
	}

	_last_frame_time = frame_time;
	return true;
}

bool DsmDecoder::parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		       bool *dsm_11_bit, unsigned *frame_drops, int8_t *rssi_percent, uint16_t max_channels)
{
	bool decoded = false;
	const bool after_gap = now - _last_rx_time > kFrameGapUs;

	for (unsigned i = 0; i < len; i++) {
		if (_partial_frame_count == DSM_FRAME_SIZE || _partial_frame_count == DSM_FRAME_SIZE + DSM_FRAME_SIZE / 2) {
			_decode_state = 0;
			_partial_frame_count = 0;
		}

		if (_decode_state == 0) {
			if (!after_gap) {
				continue;
			}

			_frame[0] = frame[i];
			_partial_frame_count = 1;
			_decode_state = 1;
			continue;
		}

		_frame[_partial_frame_count++] = frame[i];

		if (_partial_frame_count == DSM_FRAME_SIZE) {
			_partial_frame_count = 0;

			// After a good frame the state stays 1 and the next byte starts another frame without
			// a gap; after a failed one a start needs after_gap again.
			if (decode(now, dsm_11_bit, rssi_percent)) {
				decoded = true;

			} else {
				_decode_state = 0;
			}
		}
	}

	if (frame_drops != nullptr) {
		*frame_drops = _frame_drops;
	}

	bool result = false;

	if (decoded) {
		result = _chan_count > 0;

		for (unsigned ch = 0; ch < _chan_count; ch++) {
			// Channels may be spread over several frames, so values from earlier frames count for
			// 50 ms. The zero test catches channels not received yet, since scaled() gives at
			// least 903.
			if (now - _channel_buffer[ch].last_update > kChannelStaleUs || _channel_buffer[ch].value == 0) {
				result = false;
			}
		}

		if (result) {
			const unsigned count = _chan_count < max_channels ? _chan_count : max_channels;

			for (unsigned ch = 0; ch < count; ch++) {
				values[ch] = _channel_buffer[ch].value;
			}

			*num_values = static_cast<uint16_t>(count);
		}
	}

	// Set only now because after_gap needed the old value. A call with len 0 moves it too and so
	// restarts the silence being measured.
	_last_rx_time = now;
	return result;
}

DsmDecoder &dsm_decoder()
{
	return g_dsm;
}

void dsm_proto_init()
{
	g_dsm.reset();
}

bool dsm_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
	       bool *dsm_11_bit, unsigned *frame_drops, int8_t *rssi_percent, uint16_t max_channels)
{
	return g_dsm.parse(now, frame, len, values, num_values, dsm_11_bit, frame_drops, rssi_percent, max_channels);
}
