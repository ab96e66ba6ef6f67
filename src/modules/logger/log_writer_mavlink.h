/*
 * The MAVLink back end of the flight logger: cuts the VOri byte stream into 249-byte chunks and
 * publishes them on vori_stream for the link that asked for a live log. While reliable transfer
 * is on (the header, load prints), every chunk is marked for acknowledgement and the writer waits
 * for its vori_stream_ack before going on; an acknowledgement that does not come within 2.5 s
 * ends the stream.
 *
 * Called only from the logger task. A reliable chunk blocks the caller until it is acknowledged
 * (at most 2.5 s); nothing is allocated after construction.
 */
#pragma once

#include <vEDO/Publication.hpp>
#include <vEDO/topics/vori_stream.h>
#include <vEDO/topics/vori_stream_ack.h>

#include <stddef.h>
#include <stdint.h>

namespace vyr::logger
{

class LogWriterMavlink
{
public:
	/* How long a reliable chunk waits for its acknowledgement. */
	static constexpr uint64_t kAckTimeoutUs = 2500000;
	/* first_message_offset of a chunk in which no message begins. */
	static constexpr uint8_t kNoMessageStart = 255;

	LogWriterMavlink() = default;
	~LogWriterMavlink();

	LogWriterMavlink(const LogWriterMavlink &) = delete;
	LogWriterMavlink &operator=(const LogWriterMavlink &) = delete;

	bool init() { return true; }

	/* Starts a stream: sequence numbers from 0, an empty chunk, stale acknowledgements skipped. */
	void start_log();
	/* Ends the stream; a partly filled chunk is dropped (switch reliable transfer off first to
	 * send it). */
	void stop_log();
	bool is_started() const { return _is_started; }

	/* Appends one whole VOri message to the stream. 0 (also when no stream runs), or -2 when a
	 * reliable chunk went unacknowledged: the stream has then ended. */
	int write_message(const void *data, size_t size);

	/* Switching from reliable to unreliable first sends the partly filled chunk (still to be
	 * acknowledged), so that a reliable phase ends on a whole message. */
	void set_need_reliable_transfer(bool need);
	bool need_reliable_transfer() const { return _need_reliable_transfer; }

private:
	/* Publishes the current chunk and starts the next; -2 when its acknowledgement timed out. */
	int publish_message();
	/* Waits for the acknowledgement of sequence; false after kAckTimeoutUs. */
	bool wait_for_ack(uint16_t sequence);

	vori_stream_s _vori_stream_data{};
	vEDO::Publication<vori_stream_s> _vori_stream_pub{ORB_ID(vori_stream)};
	int _vori_stream_ack_sub{-1};
	bool _need_reliable_transfer{false};
	bool _is_started{false};
};

} // namespace vyr::logger
