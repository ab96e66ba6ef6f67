// Cuts messages into chunks held in _vori_stream_data and publishes a chunk as soon as it is full.
// A stream runs from start_log to stop_log, and write_message does nothing outside it. In reliable
// mode publish_message blocks in wait_for_ack, and a timeout there stops the stream from inside
// the write.
#define MODULE_NAME "logger"

#include "log_writer_mavlink.h"

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>
#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <string.h>

namespace vyr::logger
{

LogWriterMavlink::~LogWriterMavlink()
{
	if (_vori_stream_ack_sub >= 0) {
		orb_unsubscribe(_vori_stream_ack_sub);
	}
}

void LogWriterMavlink::start_log()
{
	if (_vori_stream_ack_sub < 0) {
		// The subscription is kept across streams until destruction. If it fails, a reliable chunk
		// is given up at once rather than after the timeout.
		_vori_stream_ack_sub = orb_subscribe(ORB_ID(vori_stream_ack));
	}

	// Acknowledgements of an earlier stream must not count for this one.
	bool updated = false;

	while (_vori_stream_ack_sub >= 0 && orb_check(_vori_stream_ack_sub, &updated) == 0 && updated) {
		vori_stream_ack_s ack;
		orb_copy(ORB_ID(vori_stream_ack), _vori_stream_ack_sub, &ack);
	}

	_vori_stream_data.msg_sequence = 0;
	_vori_stream_data.length = 0;
	_vori_stream_data.first_message_offset = 0;
	_is_started = true;
}

void LogWriterMavlink::stop_log()
{
	_vori_stream_data.length = 0;
	_is_started = false;
}

void LogWriterMavlink::set_need_reliable_transfer(bool need)
{
	if (!need && _need_reliable_transfer && _is_started && _vori_stream_data.length > 0) {
		// Sent while the flag still asks for an acknowledgement.
		publish_message();
	}

	// Runs even if the chunk sent above timed out and ended the stream.
	_need_reliable_transfer = need;
}

int LogWriterMavlink::write_message(const void *data, size_t size)
{
	if (!_is_started) {
		return 0;
	}

	const size_t capacity = sizeof(_vori_stream_data.data);

	// Records only the first message to begin in this chunk; later ones leave the offset alone.
	if (_vori_stream_data.first_message_offset == kNoMessageStart) {
		_vori_stream_data.first_message_offset = _vori_stream_data.length;
	}

	const uint8_t *bytes = static_cast<const uint8_t *>(data);

	while (size > 0) {
		const size_t room = capacity - _vori_stream_data.length;
		const size_t n = size < room ? size : room;
		memcpy(_vori_stream_data.data + _vori_stream_data.length, bytes, n);
		_vori_stream_data.length = static_cast<uint8_t>(_vori_stream_data.length + n);
		bytes += n;
		size -= n;

		// Publishing as soon as the chunk is full keeps room above zero on each pass, so the loop
		// always advances.
		if (_vori_stream_data.length >= capacity) {
			const int ret = publish_message();

			if (ret != 0) {
				// The rest of the message is abandoned, as the stream has already been stopped.
				return ret;
			}
		}
	}

	return 0;
}

int LogWriterMavlink::publish_message()
{
	_vori_stream_data.timestamp = hrt_absolute_time();
	_vori_stream_data.flags = _need_reliable_transfer ? vori_stream_s::FLAGS_NEED_ACK : 0;
	_vori_stream_pub.publish(_vori_stream_data);

	if (_need_reliable_transfer && !wait_for_ack(_vori_stream_data.msg_sequence)) {
		VYR_WARN("Ack timeout. Stopping mavlink log");
		stop_log();
		return -2;
	}

	_vori_stream_data.length = 0;
	_vori_stream_data.first_message_offset = kNoMessageStart;
	_vori_stream_data.msg_sequence++;
	return 0;
}

bool LogWriterMavlink::wait_for_ack(uint16_t sequence)
{
	if (_vori_stream_ack_sub < 0) {
		return false;
	}

	// One deadline covers the whole wait, so acknowledgements of other chunks do not prolong it.
	const uint64_t deadline = hrt_absolute_time() + kAckTimeoutUs;

	for (;;) {
		const uint64_t now = hrt_absolute_time();

		if (now >= deadline) {
			return false;
		}

		vyr_pollfd fds[1] {};
		fds[0].fd = _vori_stream_ack_sub;
		fds[0].events = POLLIN;
		// Whole milliseconds, rounded up, so that the last wait does not end early.
		const int timeout_ms = static_cast<int>((deadline - now + 999) / 1000);

		if (vyr_poll(fds, 1, timeout_ms) > 0) {
			vori_stream_ack_s ack;

			if (orb_copy(ORB_ID(vori_stream_ack), _vori_stream_ack_sub, &ack) == 0 && ack.msg_sequence == sequence) {
				return true;
			}
		}
	}
}

} // namespace vyr::logger
