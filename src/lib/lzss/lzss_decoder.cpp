/*
 * Decodes an LZSS bit stream with a state machine that pauses wherever input or output runs out.
 * decode() collects one field's bits, lets the state pick the next field, and emits finished items
 * through put(), which also fills the window later copies read. Progress lives in the members, so
 * calls must follow stream order, with reset() between streams.
 */
#include "lzss_decoder.h"

#include <string.h>

namespace lzss
{

static_assert(Decoder::WINDOW_SIZE == 256, "_head wraps as a uint8_t");

void Decoder::reset()
{
	// Old window bytes would otherwise show up in references reaching before the new stream's
	// first byte.
	memset(_window, 0, sizeof(_window));
	_state = State::Tag;
	_head = 0;
	_current = 0;
	_bits_left = 0;
	_accum_bits = 0;
	_item_bits = 0;
	_item_nonzero = false;
	_accum = 0;
	_distance = 0;
	_literal = 0;
	_copy_remaining = 0;
}

size_t Decoder::decode(const uint8_t *in, size_t in_size, size_t *in_used, uint8_t *out, size_t out_size)
{
	size_t in_pos = 0;
	size_t out_pos = 0;

	for (;;) {
		if (_state == State::Copy) {
			// At distance 256 the index equals _head: the oldest byte is read before put()
			// overwrites it.
			while (_copy_remaining > 0 && out_pos < out_size) {
				// distance <= 256: the byte distance back in the ring is still there
				put(_window[static_cast<uint8_t>(_head - _distance)], out, out_pos);
				_copy_remaining--;
			}

			if (_copy_remaining > 0) {
				break;
			}

			_state = State::Tag;
			continue;
		}

		if (_state == State::LiteralReady) {
			if (out_pos == out_size) {
				break;
			}

			put(_literal, out, out_pos);
			_state = State::Tag;
			continue;
		}

		const unsigned needed = (_state == State::Tag) ? 1u
					: (_state == State::Literal) ? 8u
					: (_state == State::Distance) ? WINDOW_BITS
					: LOOKAHEAD_BITS;

		while (_accum_bits < needed) {
			if (_bits_left == 0) {
				if (in_pos == in_size) {
					goto out_of_input;
				}

				_current = in[in_pos++];
				_bits_left = 8;
			}

			_bits_left--;
			const unsigned bit = (_current >> _bits_left) & 1u;
			_accum = static_cast<uint16_t>((_accum << 1) | bit);
			_accum_bits++;
			_item_bits++;
			_item_nonzero = _item_nonzero || bit != 0;
		}

		{
			const uint16_t value = _accum;
			_accum = 0;
			_accum_bits = 0;

			switch (_state) {
			case State::Tag:
				_state = value ? State::Literal : State::Distance;
				break;

			case State::Literal:
				_literal = static_cast<uint8_t>(value);
				_state = State::LiteralReady;
				break;

			case State::Distance:
				// Needs 16 bits: a stored 255 means 256.
				_distance = static_cast<uint16_t>(value + 1);
				_state = State::Length;
				break;

			default: // State::Length
				_copy_remaining = static_cast<uint8_t>(value + 1);
				_state = State::Copy;
				break;
			}

			if (_state == State::LiteralReady || _state == State::Copy) {
				_item_bits = 0;
				_item_nonzero = false;
			}
		}
	}

out_of_input:
	*in_used = in_pos;
	return out_pos;
}

Decoder::End Decoder::finish() const
{
	// Checked first, since the item counters are already cleared here and could pass for a
	// finished stream.
	if (_state == State::Copy || _state == State::LiteralReady) {
		return End::OutputPending;
	}

	// What is left of the last item, read or not, must be the fill: fewer than 8 zero bits.
	const unsigned unread_mask = (1u << _bits_left) - 1u;
	const bool nonzero = _item_nonzero || (_current & unread_mask) != 0;

	// Two fill bits plus an extra zero byte make 10 bits, hence Truncated.
	if (_item_bits + _bits_left < 8 && !nonzero) {
		return End::Done;
	}

	return End::Truncated;
}

} // namespace lzss
