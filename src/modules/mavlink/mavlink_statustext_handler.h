/*
 * MavlinkStatustextHandler: joins the chunks of STATUSTEXT messages that other components of the
 * vehicle send (a companion computer, a camera) into one log_message record.
 *
 * A text with id 0 is one chunk. A text with another id comes in chunks of 50 characters numbered
 * from 0; it is complete when a chunk is shorter than 50 characters or the text reaches 126. A
 * chunk that does not follow the previous one marks the gap with "[ missing ... ]", and a text
 * still waiting for chunks when another text starts is published with that mark at its end.
 * Receive thread only.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <vEDO/topics/log_message.h>

#include <stdint.h>

class MavlinkStatustextHandler
{
public:
	/* True when a text waiting for chunks is ended by this message (another id): log_message()
	 * then holds it, marked as incomplete. */
	bool should_publish_previous(const mavlink_statustext_t &statustext);

	/* Takes the message's chunk; true when the text is complete: log_message() holds it. */
	bool should_publish_current(const mavlink_statustext_t &statustext, hrt_abstime now);

	const log_message_s &log_message() const { return _log_msg; }

private:
	static constexpr size_t kMaxText = sizeof(log_message_s::text) - 1; // 126 characters
	static constexpr size_t kChunk = sizeof(mavlink_statustext_t::text); // 50 characters

	void append(const char *text, size_t length);

	log_message_s _log_msg{};
	int _last_log_chunk_seq{-1};
	uint16_t _last_log_id{0}; // 0: no text waiting for chunks
};
