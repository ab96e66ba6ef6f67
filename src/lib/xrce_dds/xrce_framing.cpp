/*
 * Turns messages into serial frames and received bytes back into messages. Sending is a single
 * call that writes the whole frame into the caller's buffer. Receiving is a state machine fed one
 * byte at a time: push deals with flags and escapes, and take walks the plain bytes through the
 * frame's fields. Both directions share one compile-time CRC table, and the CRC is taken over the
 * unescaped message.
 */
#include "xrce_framing.hpp"

namespace xrce
{

namespace
{

// CRC-16/ARC table of the reflected polynomial 0xA001, built at compile time.
struct CrcTable {
	uint16_t entry[256];

	constexpr CrcTable() : entry{}
	{
		for (unsigned i = 0; i < 256; i++) {
			uint16_t crc = static_cast<uint16_t>(i);

			// Byte 0x80 shifts right seven times to 1, and the eighth step gives 0 ^ 0xA001, so
			// entry[0x80] is 0xA001.
			for (int bit = 0; bit < 8; bit++) {
				crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
			}

			entry[i] = crc;
		}
	}
};

constexpr CrcTable crc_table;

// Appends one byte, escaped when needed; false when out of room.
bool put_escaped(uint8_t byte, uint8_t *out, size_t capacity, size_t &at)
{
	if (byte == FRAME_FLAG || byte == FRAME_ESCAPE) {
		// The pair is written whole or not at all: 7E becomes 7D 5E, never a lone escape at the
		// end of out.
		if (at + 2 > capacity) {
			return false;
		}

		out[at++] = FRAME_ESCAPE;
		out[at++] = static_cast<uint8_t>(byte ^ FRAME_XOR);
		return true;
	}

	if (at + 1 > capacity) {
		return false;
	}

	out[at++] = byte;
	return true;
}

} // namespace

uint16_t crc16_update(uint16_t crc, const uint8_t *data, size_t length)
{
	for (size_t i = 0; i < length; i++) {
		crc = static_cast<uint16_t>((crc >> 8) ^ crc_table.entry[(crc ^ data[i]) & 0xFF]);
	}

	return crc;
}

size_t frame_encode(uint8_t source, uint8_t destination, const uint8_t *message, size_t length, uint8_t *out,
		    size_t capacity)
{
	if (length > 0xFFFF || capacity < 1) {
		return 0;
	}

	const uint16_t crc = crc16_update(0, message, length);
	size_t at = 0;
	out[at++] = FRAME_FLAG;
	// The chain stops at the first byte that does not fit and ok then skips the rest; out may hold
	// part of a frame although 0 is returned.
	bool ok = put_escaped(source, out, capacity, at) && put_escaped(destination, out, capacity, at)
		  && put_escaped(static_cast<uint8_t>(length & 0xFF), out, capacity, at)
		  && put_escaped(static_cast<uint8_t>(length >> 8), out, capacity, at);

	for (size_t i = 0; ok && i < length; i++) {
		ok = put_escaped(message[i], out, capacity, at);
	}

	ok = ok && put_escaped(static_cast<uint8_t>(crc & 0xFF), out, capacity, at)
	     && put_escaped(static_cast<uint8_t>(crc >> 8), out, capacity, at);
	return ok ? at : 0;
}

size_t FrameDecoder::push(uint8_t byte)
{
	if (byte == FRAME_FLAG) {
		// An unescaped flag always starts a new frame, whatever was in progress.
		if (_state != State::WaitFlag && _state != State::Source) {
			// A flag straight after a flag is not counted, since no field of the new frame had
			// arrived.
			_errors++;
		}

		_state = State::Source;
		_escaped = false;
		return 0;
	}

	if (_state == State::WaitFlag) {
		return 0;
	}

	if (_escaped) {
		_escaped = false;
		return take(static_cast<uint8_t>(byte ^ FRAME_XOR));
	}

	if (byte == FRAME_ESCAPE) {
		_escaped = true;
		return 0;
	}

	return take(byte);
}

size_t FrameDecoder::take(uint8_t byte)
{
	switch (_state) {
	case State::WaitFlag:
		return 0;

	case State::Source:
		_source = byte;
		_state = State::Destination;
		return 0;

	case State::Destination:
		_destination = byte;
		_state = State::LengthLow;
		return 0;

	case State::LengthLow:
		_length = byte;
		_state = State::LengthHigh;
		return 0;

	case State::LengthHigh:
		_length = static_cast<uint16_t>(_length | (byte << 8));

		// Refused before a payload byte is stored, which keeps the writes of the Payload state
		// inside _buffer.
		if (_length > _capacity) {
			_errors++;
			_state = State::WaitFlag;
			return 0;
		}

		_received = 0;
		_crc = 0;
		// An empty message must skip Payload, which would store a byte and then never see
		// _received equal to 0.
		_state = (_length == 0) ? State::CrcLow : State::Payload;
		return 0;

	case State::Payload:
		_buffer[_received++] = byte;
		_crc = static_cast<uint16_t>((_crc >> 8) ^ crc_table.entry[(_crc ^ byte) & 0xFF]);

		if (_received == _length) {
			_state = State::CrcLow;
		}

		return 0;

	case State::CrcLow:
		_crc_low = byte;
		_state = State::CrcHigh;
		return 0;

	case State::CrcHigh: {
			_state = State::WaitFlag;
			const uint16_t crc = static_cast<uint16_t>(_crc_low | (byte << 8));

			if (crc != _crc) {
				_errors++;
				return 0;
			}

			// A frame for another address pair with a matching CRC is dropped without counting an
			// error. A length of 0 would also read as "no message" to the caller.
			if (_source != _remote || _destination != _local || _length == 0) {
				return 0;
			}

			return _length;
		}
	}

	return 0;
}

} // namespace xrce
