/*
 * What an XRCE session needs from outside: a transport that moves whole messages, a clock, and,
 * for the serial transport, a byte port.
 *
 * SerialTransport frames messages (xrce_framing.hpp) from local address 1 to the agent at
 * address 0 over a SerialPort; its owner supplies the port (a non-blocking descriptor on the
 * board). Everything here runs in the one task that owns the session.
 */
#pragma once

#include "xrce_framing.hpp"
#include "xrce_protocol.hpp"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace xrce
{

class Clock
{
public:
	virtual ~Clock() = default;
	// A monotonic time in milliseconds, for time-outs.
	virtual int64_t now_ms() = 0;
	// The session's clock in nanoseconds: what TIMESTAMP carries and time sync compares.
	virtual int64_t now_ns() = 0;
};

class Transport
{
public:
	virtual ~Transport() = default;

	// Sends one message. false when it could not be handed on (the message is lost).
	virtual bool send_message(const uint8_t *message, size_t length) = 0;

	/*
	 * Waits up to timeout_ms (0: only what is already there) for one message. On true, *message
	 * points at it inside the transport (valid until the next call) and *length is its size.
	 */
	virtual bool receive_message(const uint8_t **message, size_t *length, int timeout_ms) = 0;
};

// A byte stream with a readiness wait; reads and writes never block.
class SerialPort
{
public:
	virtual ~SerialPort() = default;
	// Bytes read (0: none waiting), or a negated errno.
	virtual ssize_t read(uint8_t *buffer, size_t size) = 0;
	// Bytes written (possibly fewer, 0 or -EAGAIN when full), or a negated errno.
	virtual ssize_t write(const uint8_t *data, size_t size) = 0;
	// Waits up to timeout_ms until the port can be read (or written with for_write). true when ready.
	virtual bool wait(bool for_write, int timeout_ms) = 0;
};

class SerialTransport : public Transport
{
public:
	static constexpr uint8_t LOCAL_ADDRESS = 1;
	static constexpr uint8_t REMOTE_ADDRESS = 0;
	// A frame that cannot be written completely within this time is abandoned.
	static constexpr int WRITE_TIMEOUT_MS = 100;

	SerialTransport(SerialPort &port, Clock &clock, uint8_t local = LOCAL_ADDRESS, uint8_t remote = REMOTE_ADDRESS)
		: _port(port), _clock(clock), _local(local), _remote(remote), _decoder(local, remote, _message, sizeof(_message)) {}

	bool send_message(const uint8_t *message, size_t length) override;
	bool receive_message(const uint8_t **message, size_t *length, int timeout_ms) override;

	// Frames dropped by the decoder (bad CRC, oversized, broken escape).
	uint32_t frame_errors() const { return _decoder.errors(); }

private:
	// Runs the buffered bytes through the decoder; the length of a complete message, else 0.
	size_t decode_buffered();

	SerialPort &_port;
	Clock &_clock;
	const uint8_t _local;
	const uint8_t _remote;
	uint8_t _message[SERIAL_MTU];
	FrameDecoder _decoder;
	uint8_t _rx[256];
	size_t _rx_length{0};
	size_t _rx_next{0};
	uint8_t _tx[frame_capacity(SERIAL_MTU)];
};

} // namespace xrce
