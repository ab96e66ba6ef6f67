/*
 * SBUS / SBUS2 receiver decoder (sbus.h).
 */
#include "sbus.h"

#include <string.h>

namespace
{

constexpr uint8_t kStartByte = 0x0F;
constexpr unsigned kSbusChannels = 16;
constexpr unsigned kFlagsIndex = 23;
constexpr unsigned kEndIndex = 24;
constexpr uint8_t kFlagDigital17 = 1 << 0;
constexpr uint8_t kFlagDigital18 = 1 << 1;
constexpr uint8_t kFlagFrameLost = 1 << 2;
constexpr uint8_t kFlagFailsafe = 1 << 3;
constexpr uint16_t kDigitalOff = 998;
constexpr uint16_t kDigitalOn = 1998;
// A longer partial count than any frame: restart (cannot happen with whole-frame handling, kept
// as the stated guard).
constexpr unsigned kOversizedPartial = SBUS_FRAME_SIZE + SBUS_FRAME_SIZE / 2;

bool valid_end_byte(uint8_t b)
{
	return b == 0x00 || b == 0x04 || b == 0x14 || b == 0x24 || b == 0x34;
}

SbusDecoder g_sbus;

} // namespace

void SbusDecoder::reset(uint64_t now)
{
	_state = SBUS2_DECODE_STATE_DESYNC;
	_partial_frame_count = 0;
	_frame_drops = 0;
	_last_rx_time = now;
}

bool SbusDecoder::decode(uint16_t *values, uint16_t *num_values, bool *sbus_failsafe, bool *sbus_frame_drop,
			 uint16_t max_channels) const
{
	const unsigned count = max_channels < kSbusChannels ? max_channels : kSbusChannels;

	for (unsigned ch = 0; ch < count; ch++) {
		const unsigned bit = 11 * ch;
		const unsigned index = 1 + bit / 8;
		const uint32_t word = static_cast<uint32_t>(_frame[index]) | static_cast<uint32_t>(_frame[index + 1]) << 8 |
				      static_cast<uint32_t>(_frame[index + 2]) << 16;
		const unsigned raw = (word >> (bit % 8)) & 0x7FF;
		// trunc(raw x 0.625 + 0.5) in integers
		values[ch] = static_cast<uint16_t>((raw * 5 + 4) / 8 + 874);
	}

	const uint8_t flags = _frame[kFlagsIndex];

	if (max_channels >= kSbusChannels + 2) {
		values[16] = (flags & kFlagDigital17) ? kDigitalOn : kDigitalOff;
		values[17] = (flags & kFlagDigital18) ? kDigitalOn : kDigitalOff;
		*num_values = kSbusChannels + 2;

	} else {
		*num_values = static_cast<uint16_t>(count);
	}

	*sbus_failsafe = (flags & kFlagFailsafe) != 0;
	*sbus_frame_drop = (flags & (kFlagFailsafe | kFlagFrameLost)) != 0;
	return true;
}

void SbusDecoder::resync_after_invalid_frame()
{
	// A frame that did not begin where one was due is a lost frame; a wrong end byte after a good
	// start byte is not counted.
	if (_frame[0] != kStartByte) {
		_frame_drops++;
	}

	for (unsigned i = 1; i < SBUS_FRAME_SIZE; i++) {
		if (_frame[i] == kStartByte) {
			_partial_frame_count = SBUS_FRAME_SIZE - i;
			memmove(_frame, _frame + i, _partial_frame_count);
			_state = SBUS2_DECODE_STATE_SBUS2_SYNC;
			return;
		}
	}

	_partial_frame_count = 0;
	_state = SBUS2_DECODE_STATE_DESYNC;
}

bool SbusDecoder::parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
			bool *sbus_failsafe, bool *sbus_frame_drop, unsigned *frame_drops, uint16_t max_channels)
{
	bool decoded = false;

	for (unsigned i = 0; i < len; i++) {
		const uint8_t b = frame[i];

		if (_partial_frame_count == SBUS_FRAME_SIZE || _partial_frame_count == kOversizedPartial) {
			_state = SBUS2_DECODE_STATE_DESYNC;
			_partial_frame_count = 0;
		}

		switch (_state) {
		case SBUS2_DECODE_STATE_DESYNC:

			// Hunting: only a start byte begins a frame.
			if (b == kStartByte) {
				_frame[0] = b;
				_partial_frame_count = 1;
				_state = SBUS2_DECODE_STATE_SBUS2_SYNC;
			}

			break;

		case SBUS2_DECODE_STATE_SBUS_START:
			// In step with the stream: the next byte is where a frame must begin. It is taken as
			// the frame's first byte and judged with the whole frame, so a frame that starts
			// wrongly counts as dropped.
			_frame[0] = b;
			_partial_frame_count = 1;
			_state = SBUS2_DECODE_STATE_SBUS2_SYNC;
			break;

		default:
			_frame[_partial_frame_count++] = b;

			if (_partial_frame_count == SBUS_FRAME_SIZE) {
				if (_frame[0] == kStartByte && valid_end_byte(_frame[kEndIndex])) {
					decoded = decode(values, num_values, sbus_failsafe, sbus_frame_drop, max_channels);
					_partial_frame_count = 0;
					_state = SBUS2_DECODE_STATE_SBUS_START;

				} else {
					resync_after_invalid_frame();
				}
			}

			break;
		}
	}

	if (frame_drops != nullptr) {
		*frame_drops = _frame_drops;
	}

	_last_rx_time = now;
	return decoded;
}

SbusDecoder &sbus_decoder()
{
	return g_sbus;
}

bool sbus_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		bool *sbus_failsafe, bool *sbus_frame_drop, unsigned *frame_drops, uint16_t max_channels)
{
	return g_sbus.parse(now, frame, len, values, num_values, sbus_failsafe, sbus_frame_drop, frame_drops,
			    max_channels);
}

unsigned sbus_dropped_frames()
{
	return g_sbus.dropped_frames();
}
