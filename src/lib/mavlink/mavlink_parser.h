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
 * - Any payload length is accepted, for MAVLink 1 too (some peers send extension fields in
 *   MAVLink 1 frames). A payload shorter than the message's full length is zero-filled; a longer
 *   one is kept whole (decoders read the known fields) and counted in buffer_overrun.
 * - After a dropped frame the parser looks at every byte after the dropped frame's start byte
 *   again, so a frame hidden behind noise, a truncated frame or a false start byte is still found.
 *   Those bytes wait in the parser; after a message, parse_pending() returns the ones they hold.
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
	bool parse_char(uint8_t c, mavlink_message_t *msg);

	// Goes on with bytes kept from a dropped frame, without a new byte. Returns true when *msg
	// holds a message; call again until it returns false to have every message that has arrived.
	bool parse_pending(mavlink_message_t *msg);

	mavlink_status_t &status() { return _status; }
	const mavlink_status_t &status() const { return _status; }

	// Drops the frame in progress and the kept bytes, clears the counters, flags and sequence numbers.
	void reset();

private:
	enum class State : uint8_t {
		Idle,   // looking for a start byte
		Header, // collecting the header
		Body,   // collecting payload, checksum and signature
	};

	uint8_t step(uint8_t c, mavlink_message_t *msg);
	void drop(uint8_t result);
	void complete(mavlink_message_t *msg);

	State _state{State::Idle};
	uint8_t _header_len{0};
	uint16_t _frame_len{0};      // bytes of the frame in progress in _frame
	uint16_t _crc_end{0};        // where its checksum starts
	uint16_t _frame_end{0};      // its whole length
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
