/*
 * The serial framing of XRCE messages: one message per frame,
 *
 *   7E, source address, destination address, length (2 bytes, LSB first), message, CRC (2 bytes,
 *   LSB first)
 *
 * where every byte after the leading 7E that equals 7E or 7D goes out as 7D followed by the byte
 * XOR 20. The CRC is CRC-16/ARC (reflected polynomial 0xA001, initial 0, no final XOR) over the
 * message bytes only, before escaping.
 *
 * FrameDecoder takes bytes in any chunks and yields each message addressed from `remote` to
 * `local` whose CRC matches; an unescaped 7E anywhere starts a new frame, a bad CRC, a length
 * above the decoder's capacity or another address pair drops the frame. No allocation.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xrce
{

constexpr uint8_t FRAME_FLAG = 0x7E;
constexpr uint8_t FRAME_ESCAPE = 0x7D;
constexpr uint8_t FRAME_XOR = 0x20;
// Frame overhead before escaping: flag, two addresses, length, CRC.
constexpr size_t FRAME_OVERHEAD = 7;
// Worst case of a frame for a message of n bytes: every byte after the flag escaped.
constexpr size_t frame_capacity(size_t message_size) { return 1 + 2 * (message_size + FRAME_OVERHEAD - 1); }

// CRC-16/ARC, continued from crc (0 to start).
uint16_t crc16_update(uint16_t crc, const uint8_t *data, size_t length);

/*
 * Writes the frame of `message` (length bytes, at most 0xFFFF) into out (capacity bytes).
 * Returns the frame length, or 0 when it does not fit (frame_capacity(length) always fits).
 */
size_t frame_encode(uint8_t source, uint8_t destination, const uint8_t *message, size_t length, uint8_t *out,
		    size_t capacity);

class FrameDecoder
{
public:
	// Messages are collected in buffer (capacity bytes, the largest accepted message).
	FrameDecoder(uint8_t local, uint8_t remote, uint8_t *buffer, size_t capacity)
		: _local(local), _remote(remote), _buffer(buffer), _capacity(capacity) {}

	/*
	 * Takes one byte. Returns the length of a complete, valid message now in the buffer (valid
	 * until the next call), else 0.
	 */
	size_t push(uint8_t byte);

	// Frames dropped for a bad CRC, an oversized length or a broken escape.
	uint32_t errors() const { return _errors; }

	void reset() { _state = State::WaitFlag; }

private:
	enum class State : uint8_t { WaitFlag, Source, Destination, LengthLow, LengthHigh, Payload, CrcLow, CrcHigh };

	size_t take(uint8_t byte);

	const uint8_t _local;
	const uint8_t _remote;
	uint8_t *const _buffer;
	const size_t _capacity;
	State _state{State::WaitFlag};
	bool _escaped{false};
	uint8_t _source{0};
	uint8_t _destination{0};
	uint16_t _length{0};
	uint16_t _received{0};
	uint16_t _crc{0};
	uint8_t _crc_low{0};
	uint32_t _errors{0};
};

} // namespace xrce
