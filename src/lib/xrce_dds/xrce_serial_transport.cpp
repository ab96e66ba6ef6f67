/*
 * Moves whole messages over a serial port, framing on the way out and deframing on the way in.
 * Bytes read but not yet decoded stay in _rx between calls.
 */
#include "xrce_transport.hpp"

#include <errno.h>

namespace xrce
{

bool SerialTransport::send_message(const uint8_t *message, size_t length)
{
	if (length > SERIAL_MTU) {
		return false;
	}

	const size_t frame_length = frame_encode(_local, _remote, message, length, _tx, sizeof(_tx));

	if (frame_length == 0) {
		return false;
	}

	size_t written = 0;
	// One deadline covers the whole frame, however many partial writes it takes.
	const int64_t deadline = _clock.now_ms() + WRITE_TIMEOUT_MS;

	while (written < frame_length) {
		const ssize_t n = _port.write(_tx + written, frame_length - written);

		if (n > 0) {
			written += static_cast<size_t>(n);
			continue;
		}

		if (n < 0 && n != -EAGAIN) {
			return false;
		}

		const int64_t left = deadline - _clock.now_ms();

		if (left <= 0 || !_port.wait(true, static_cast<int>(left))) {
			return false;
		}
	}

	return true;
}

size_t SerialTransport::decode_buffered()
{
	while (_rx_next < _rx_length) {
		const size_t length = _decoder.push(_rx[_rx_next++]);

		if (length > 0) {
			// Stop at the first message and leave the rest in _rx, as further bytes could
			// overwrite the decoded one.
			return length;
		}
	}

	return 0;
}

bool SerialTransport::receive_message(const uint8_t **message, size_t *length, int timeout_ms)
{
	const int64_t deadline = _clock.now_ms() + timeout_ms;

	for (;;) {
		size_t found = decode_buffered();

		if (found > 0) {
			*message = _message;
			*length = found;
			return true;
		}

		// Reading before looking at the time lets a timeout of 0 still fetch what is waiting.
		const ssize_t n = _port.read(_rx, sizeof(_rx));

		if (n > 0) {
			_rx_length = static_cast<size_t>(n);
			_rx_next = 0;
			continue;
		}

		_rx_length = 0;
		_rx_next = 0;

		if (n < 0 && n != -EAGAIN) {
			return false;
		}

		const int64_t left = deadline - _clock.now_ms();

		if (left <= 0 || !_port.wait(false, static_cast<int>(left))) {
			return false;
		}
	}
}

} // namespace xrce
