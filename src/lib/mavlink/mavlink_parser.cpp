#include "mavlink_parser.h"

#include "mavlink_crc.h"
#include "mavlink_framing.h"

#include <string.h>

namespace mavlink
{

void FrameParser::reset()
{
	_state = State::Idle;
	_header_len = 0;
	_frame_len = 0;
	_crc_end = 0;
	_frame_end = 0;
	_next_check = 0;
	_status_changed = false;
	_entry = nullptr;
	_pending_pos = 0;
	_pending_end = 0;
	_status = mavlink_status_t{};
}

inline uint8_t FrameParser::step(uint8_t c, mavlink_message_t *msg)
{
	_status.msg_received = MAVLINK_FRAMING_INCOMPLETE;

	if (_state == State::Idle) {
		if (c == MAVLINK_STX_V2 || c == MAVLINK_STX_V1) {
			start_frame(c);
		}

		return MAVLINK_FRAMING_INCOMPLETE;
	}

	_frame[_frame_len++] = c;

	if (_state == State::Body) {
		if (_frame_len == _crc_end + MAVLINK_CHECKSUM_LEN) {
			uint16_t crc = mavlink_crc_accumulate_buffer(_frame + 1, _crc_end - 1u, MAVLINK_CRC_INIT);
			crc = mavlink_crc_accumulate(_entry->crc_extra, crc);

			if (_frame[_crc_end] != static_cast<uint8_t>(crc) || _frame[_crc_end + 1] != static_cast<uint8_t>(crc >> 8)) {
				drop(MAVLINK_FRAMING_BAD_CRC);
				return _status.msg_received;
			}

			_next_check = _frame_end;
		}

		if (_frame_len == _frame_end) {
			complete(msg);
			return MAVLINK_FRAMING_OK;
		}

		return MAVLINK_FRAMING_INCOMPLETE;
	}

	// Header: decided once it is whole.
	if (_frame_len < _header_len) {
		return MAVLINK_FRAMING_INCOMPLETE;
	}

	// A MAVLink 2 frame with incompatibility flags this parser does not understand cannot be read.
	if (_header_len == MAVLINK_HEADER_LEN_V2 && (_frame[2] & ~MAVLINK_IFLAG_SIGNED) != 0) {
		drop(MAVLINK_FRAMING_BAD_FLAGS);
		return _status.msg_received;
	}

	uint32_t msgid;
	bool is_signed = false;

	if (_header_len == MAVLINK_HEADER_LEN_V2) {
		msgid = _frame[7] | (static_cast<uint32_t>(_frame[8]) << 8) | (static_cast<uint32_t>(_frame[9]) << 16);
		is_signed = (_frame[2] & MAVLINK_IFLAG_SIGNED) != 0;

	} else {
		msgid = _frame[5];
	}

	_entry = mavlink_get_msg_entry(msgid);

	if (_entry == nullptr) {
		// Without the message's crc_extra the checksum cannot hold.
		drop(MAVLINK_FRAMING_BAD_CRC);
		return _status.msg_received;
	}

	// A MAVLink 1 payload is the message's fixed fields, perhaps with its extensions: another
	// length is no frame of this message. Found now, a false start byte in noise costs nothing
	// more than its header, instead of holding up the frames behind it for its whole length.
	if (_header_len == MAVLINK_HEADER_LEN_V1 && (_frame[1] < _entry->min_len || _frame[1] > _entry->max_len)) {
		drop(MAVLINK_FRAMING_BAD_LENGTH);
		return _status.msg_received;
	}

	_crc_end = static_cast<uint16_t>(_header_len + _frame[1]);
	_frame_end = static_cast<uint16_t>(_crc_end + MAVLINK_CHECKSUM_LEN + (is_signed ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
	_state = State::Body;
	_next_check = static_cast<uint16_t>(_crc_end + MAVLINK_CHECKSUM_LEN);
	return MAVLINK_FRAMING_INCOMPLETE;
}

bool FrameParser::parse_char_slow(uint8_t c, mavlink_message_t *msg)
{
	if (_pending_pos == _pending_end) {
		const uint8_t result = step(c, msg);

		if (result == MAVLINK_FRAMING_OK) {
			return true;
		}

		if (_pending_pos == _pending_end) {
			return false;
		}

		// The byte dropped a frame: its other bytes may hold frames already complete.
		return parse_pending_slow(msg);
	}

	// Older bytes wait: the new one goes behind them.
	if (_pending_end == sizeof(_pending)) {
		memmove(_pending, _pending + _pending_pos, _pending_end - _pending_pos);
		_pending_end = static_cast<uint16_t>(_pending_end - _pending_pos);
		_pending_pos = 0;
	}

	_pending[_pending_end++] = c;
	return parse_pending_slow(msg);
}

bool FrameParser::parse_pending_slow(mavlink_message_t *msg)
{
	while (_pending_pos < _pending_end) {
		const uint8_t c = _pending[_pending_pos++];

		if (step(c, msg) == MAVLINK_FRAMING_OK) {
			return true;
		}
	}

	_pending_pos = 0;
	_pending_end = 0;
	return false;
}

void FrameParser::drop(uint8_t result)
{
	_status.msg_received = result;
	_status_changed = true;
	_status.packet_rx_drop_count++;

	if (result == MAVLINK_FRAMING_BAD_CRC || result == MAVLINK_FRAMING_BAD_LENGTH) {
		_status.parse_error++;
	}

	// Every byte after the dropped frame's start byte is looked at again, ahead of the kept bytes
	// not yet parsed.
	const uint16_t again = static_cast<uint16_t>(_frame_len - 1);
	const uint16_t waiting = static_cast<uint16_t>(_pending_end - _pending_pos);
	memmove(_pending + again, _pending + _pending_pos, waiting);
	memcpy(_pending, _frame + 1, again);
	_pending_pos = 0;
	_pending_end = static_cast<uint16_t>(again + waiting);

	_state = State::Idle;
	_frame_len = 0;
	_next_check = 0;
}

void FrameParser::complete(mavlink_message_t *msg)
{
	const bool v2 = _header_len == MAVLINK_HEADER_LEN_V2;
	const uint8_t len = _frame[1];

	msg->magic = _frame[0];
	msg->len = len;

	if (v2) {
		msg->incompat_flags = _frame[2];
		msg->compat_flags = _frame[3];
		msg->seq = _frame[4];
		msg->sysid = _frame[5];
		msg->compid = _frame[6];

	} else {
		msg->incompat_flags = 0;
		msg->compat_flags = 0;
		msg->seq = _frame[2];
		msg->sysid = _frame[3];
		msg->compid = _frame[4];
	}

	msg->msgid = _entry->msgid;
	memcpy(msg->payload, _frame + _header_len, len);

	if (len < _entry->max_len) {
		memset(msg->payload + len, 0, _entry->max_len - len);

	} else if (len > _entry->max_len) {
		_status.buffer_overrun++;
	}

	msg->checksum = static_cast<uint16_t>(_frame[_crc_end] | (_frame[_crc_end + 1] << 8));
	const bool is_signed = v2 && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED);

	if (is_signed) {
		memcpy(msg->signature, _frame + _crc_end + MAVLINK_CHECKSUM_LEN, MAVLINK_SIGNATURE_BLOCK_LEN);
	}

	_status.msg_received = MAVLINK_FRAMING_OK;
	_status_changed = true;
	_status.packet_rx_success_count++;
	_status.current_rx_seq = msg->seq;
	// The link may change the output flag from another thread: touch only the input bits.
	__atomic_fetch_and(&_status.flags, static_cast<uint8_t>(~(MAVLINK_STATUS_FLAG_IN_MAVLINK1 | MAVLINK_STATUS_FLAG_IN_SIGNED)),
			   __ATOMIC_RELAXED);
	__atomic_fetch_or(&_status.flags, static_cast<uint8_t>((v2 ? 0 : MAVLINK_STATUS_FLAG_IN_MAVLINK1)
			  | (is_signed ? MAVLINK_STATUS_FLAG_IN_SIGNED : 0)), __ATOMIC_RELAXED);

	_state = State::Idle;
	_frame_len = 0;
	_next_check = 0;
}

} // namespace mavlink
