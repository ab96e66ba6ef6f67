#include "mavlink_statustext_handler.h"

#include <string.h>

namespace
{

constexpr char kMissing[] = "[ missing ... ]";

} // namespace

void MavlinkStatustextHandler::append(const char *text, size_t length)
{
	const size_t used = strnlen(_log_msg.text, kMaxText);
	const size_t room = kMaxText - used;
	const size_t n = length < room ? length : room;
	memcpy(_log_msg.text + used, text, n);
	_log_msg.text[used + n] = '\0';
}

bool MavlinkStatustextHandler::should_publish_previous(const mavlink_statustext_t &statustext)
{
	if (_last_log_id == 0 || statustext.id == _last_log_id) {
		return false;
	}

	append(kMissing, sizeof(kMissing) - 1);
	_last_log_id = 0;
	_last_log_chunk_seq = -1;
	return true;
}

bool MavlinkStatustextHandler::should_publish_current(const mavlink_statustext_t &statustext, hrt_abstime now)
{
	const size_t chunk_length = strnlen(statustext.text, kChunk);

	if (statustext.id == 0) {
		_log_msg.timestamp = now;
		_log_msg.severity = statustext.severity;
		// A single-chunk text keeps its first 49 characters.
		const size_t n = chunk_length < kChunk - 1 ? chunk_length : kChunk - 1;
		memcpy(_log_msg.text, statustext.text, n);
		_log_msg.text[n] = '\0';
		_last_log_id = 0;
		_last_log_chunk_seq = -1;
		return true;
	}

	if (statustext.id != _last_log_id) {
		// Another text: it starts empty, so a lost first chunk shows as a gap in this text
		// rather than as a continuation of the previous one.
		_log_msg.timestamp = now;
		_log_msg.severity = statustext.severity;
		_log_msg.text[0] = '\0';
		_last_log_chunk_seq = -1;
	}

	if (statustext.chunk_seq == 0) {
		_log_msg.text[0] = '\0';

	} else if (statustext.chunk_seq != _last_log_chunk_seq + 1) {
		append(kMissing, sizeof(kMissing) - 1);
	}

	append(statustext.text, chunk_length);
	_last_log_chunk_seq = statustext.chunk_seq;

	if (strnlen(_log_msg.text, kMaxText) < kMaxText && chunk_length == kChunk) {
		_last_log_id = statustext.id; // more may follow
		return false;
	}

	_last_log_id = 0;
	_last_log_chunk_seq = -1;
	return true;
}
