/*
 * Byte-wise parser of MAVLink 1 and 2 frames, one per channel.
 *
 * Rules:
 * - A frame starts with MAVLINK_STX_V1 or MAVLINK_STX_V2; other bytes between frames are skipped.
 * - The checksum covers the frame after its start byte and last the message's crc_extra from the
 *   message table. A frame with a wrong checksum, and one with an id the table lacks, is dropped
 *   (parse_error and packet_rx_drop_count + 1).
 * - A MAVLink 2 frame with an incompatibility flag other than "signed" is dropped as soon as the
 *   flags are read (packet_rx_drop_count + 1). A signed frame's 13 signature bytes are read and
 *   kept, not verified (signing is not configured), and the message is accepted.
 * - A MAVLink 1 frame carries the message's fixed fields and at most its extensions (some peers
 *   send them in MAVLink 1 frames too); a MAVLink 1 length outside that range drops the frame as
 *   soon as the header is read (parse_error and packet_rx_drop_count + 1). A MAVLink 2 payload
 *   shorter than the message's full length is zero-filled; a longer one is kept whole (decoders
 *   read the known fields) and counted in buffer_overrun.
 * - After a dropped frame the parser looks at every byte after the dropped frame's start byte
 *   again, so a frame hidden behind noise, a truncated frame or a false start byte is still found.
 *   Those bytes wait in the parser; after a message, parse_pending() returns the ones they hold.
 *   A frame that follows noise is found at the latest once the longest frame a false start byte
 *   can announce (MAVLINK_MAX_PACKET_LEN bytes from that byte) has passed.
 *
 * Cost: constant per byte, plus one pass of the checksum over each frame; a dropped frame costs one
 * more look at its bytes. No allocation, no locks: one thread parses a channel.
 */
#pragma once

#include "mavlink_types.h"

namespace mavlink
{

class FrameParser
{
public:
	FrameParser() { reset(); }

	// Feeds one byte. Returns true when *msg holds a complete message.
	bool parse_char(uint8_t c, mavlink_message_t *msg)
	{
		return parse_fast(c) ? false : parse_char_slow(c, msg);
	}

	// The bytes that decide nothing, taken inline: inside a frame short of its next decision (most
	// bytes of a link), and noise between frames. False when the byte needs parse_char_slow().
	bool parse_fast(uint8_t c)
	{
		// _next_check is 0 whenever kept bytes wait (they are parsed first, in the slow way).
		if (_frame_len + 1u < _next_check) {
			_frame[_frame_len++] = c;
			return true;
		}

		if (_state == State::Idle && _pending_pos == _pending_end) {
			if (c == MAVLINK_STX_V2 || c == MAVLINK_STX_V1) {
				start_frame(c);
			}

			_status.msg_received = MAVLINK_FRAMING_INCOMPLETE;
			return true;
		}

		return false;
	}

	// parse_char() for a byte that parse_fast() did not take.
	bool parse_char_slow(uint8_t c, mavlink_message_t *msg);

	// Goes on with bytes kept from a dropped frame, without a new byte. Returns true when *msg
	// holds a message; call again until it returns false to have every message that has arrived.
	bool parse_pending(mavlink_message_t *msg)
	{
		return _pending_pos != _pending_end && parse_pending_slow(msg);
	}


	// Whether bytes kept from a dropped frame wait to be parsed.
	bool has_pending() const { return _pending_pos != _pending_end; }

	mavlink_status_t &status() { return _status; }
	const mavlink_status_t &status() const { return _status; }

	// Whether a frame was completed or dropped (the counters changed) since the last call.
	bool take_status_change()
	{
		const bool changed = _status_changed;
		_status_changed = false;
		return changed;
	}

	// Drops the frame in progress and the kept bytes, clears the counters, flags and sequence numbers.
	void reset();

private:
	enum class State : uint8_t {
		Idle,   // looking for a start byte
		Header, // collecting the header
		Body,   // collecting payload, checksum and signature
	};

	bool parse_pending_slow(mavlink_message_t *msg);
	inline uint8_t step(uint8_t c, mavlink_message_t *msg) __attribute__((always_inline));

	void start_frame(uint8_t stx)
	{
		_frame[0] = stx;
		_frame_len = 1;
		_header_len = (stx == MAVLINK_STX_V2) ? MAVLINK_HEADER_LEN_V2 : MAVLINK_HEADER_LEN_V1;
		_next_check = _header_len;
		_state = State::Header;
	}
	void drop(uint8_t result);
	void complete(mavlink_message_t *msg);

	State _state{State::Idle};
	uint8_t _header_len{0};
	uint16_t _frame_len{0};      // bytes of the frame in progress in _frame
	uint16_t _crc_end{0};        // where its checksum starts
	uint16_t _frame_end{0};      // its whole length
	uint16_t _next_check{0};     // frame length at which the next byte decides something (0: every byte)
	bool _status_changed{false};
	const mavlink_msg_entry_t *_entry{nullptr};
	uint16_t _pending_pos{0};    // kept bytes still to parse: _pending[_pending_pos.._pending_end)
	uint16_t _pending_end{0};
	mavlink_status_t _status{};
	uint8_t _frame[MAVLINK_MAX_PACKET_LEN];
	// The frame in progress and the kept bytes together never exceed one whole frame and one byte:
	// a drop keeps all but the start byte, a new byte adds one, a message takes a whole frame away.
	uint8_t _pending[MAVLINK_MAX_PACKET_LEN + 1];
};

} // namespace mavlink
