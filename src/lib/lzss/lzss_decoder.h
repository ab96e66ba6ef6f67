/*
 * lzss::Decoder: streaming decoder of the LZSS streams the build writes (Tools/msg/lzss.py),
 * heatshrink-compatible with a window of 2^8 and a look-ahead of 2^4 bytes.
 *
 * Stream format: bits packed into bytes most significant bit first, holding items one after
 * the other:
 *   literal          1, then the byte (8 bits)
 *   back-reference   0, then distance - 1 (8 bits), then length - 1 (4 bits)
 * A back-reference repeats `length` (1 to 16) bytes that start `distance` (1 to 256) bytes
 * before the next output byte, copied one at a time (so a distance shorter than the length
 * repeats a pattern). The window starts as 256 zero bytes, so a reference reaching before the
 * first output byte reads zeros. After the last item the final byte is filled with 0 bits (at
 * most 7, too few to complete any item): the stream ends where its input ends.
 *
 * Memory: the object holds the 256-byte window and a few words of state; no allocation.
 * Not thread-safe: one decoder per reader.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace lzss
{

class Decoder
{
public:
	static constexpr unsigned WINDOW_BITS = 8;
	static constexpr unsigned LOOKAHEAD_BITS = 4;
	static constexpr size_t WINDOW_SIZE = size_t{1} << WINDOW_BITS;

	Decoder() { reset(); }

	/* Back to the start of a stream. */
	void reset();

	/*
	 * Decodes the next part of the stream: takes input bytes from in[0..in_size) and writes
	 * output to out[0..out_size) until the input is used up or the output is full. A partly
	 * read item, or a back-reference whose copy did not fit, continues with the next call.
	 * Returns the number of output bytes written; *in_used is the number of input bytes taken.
	 */
	size_t decode(const uint8_t *in, size_t in_size, size_t *in_used, uint8_t *out, size_t out_size);

	enum class End {
		Done,          // the whole stream is decoded; only fill bits were left
		OutputPending, // decoded output waits for room: call decode() again (with no input)
		Truncated,     // the input ended inside an item: the stream is damaged
	};

	/* Where the stream stands once its last byte has been passed to decode(). */
	End finish() const;

private:
	enum class State : uint8_t {
		Tag,          // next bit: 1 literal, 0 back-reference
		Literal,      // reading the 8 bits of a literal
		LiteralReady, // literal read, waiting for output room
		Distance,     // reading distance - 1
		Length,       // reading length - 1
		Copy,         // copying a back-reference
	};

	void put(uint8_t byte, uint8_t *out, size_t &out_pos)
	{
		out[out_pos++] = byte;
		_window[_head] = byte;
		_head = static_cast<uint8_t>(_head + 1); // wraps with the 256-byte window
	}

	uint8_t _window[WINDOW_SIZE];
	State _state{State::Tag};
	uint8_t _head{0};           // window position of the next output byte
	uint8_t _current{0};        // input byte being read
	uint8_t _bits_left{0};      // bits of _current not read yet (low ones)
	uint8_t _accum_bits{0};     // bits collected for the current field
	uint8_t _item_bits{0};      // bits read for the current item (for finish())
	bool _item_nonzero{false};  // some bit of the current item was 1
	uint16_t _accum{0};
	uint16_t _distance{0};
	uint8_t _literal{0};
	uint8_t _copy_remaining{0};
};

} // namespace lzss
