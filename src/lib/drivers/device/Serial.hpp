/*
 * device::Serial: a serial port as drivers use it (GNSS receivers, RC receivers, ESC telemetry)
 * instead of raw descriptors: open by path, raw byte stream at a baud rate with 8N1 framing by
 * default, non-blocking reads, a read that waits for a minimum count with a time-out, writes,
 * and the board's line options (single-wire half duplex, RX/TX swap, signal inversion).
 *
 * Every call forwards to device::SerialImpl (the platform's implementation). Results:
 * - open(): true when open (at once when already open); "Invalid port %s", "failed to open %s
 *   err: %d", "failed to configure %s err: %d" otherwise. Line options requested before open are
 *   applied by it; inversion is always set (on or off).
 * - read(): bytes read now (a negative value when nothing can be read; -1 when not open).
 * - readAtLeast(): waits until at least character_count bytes have arrived or timeout_msec has
 *   passed (plus at most one character-time sleep); returns the bytes read, which may be fewer.
 *   -1 when not open or when buffer_size < character_count.
 * - write(): bytes written, or negative; -1 when not open.
 * - bytesAvailable(): bytes waiting (0 when the query fails), -1 when not open.
 * - setBaudrate(): true when unchanged; reconfigures an open port at once (its result).
 * - setPort(): false once open or for a path that is not an accessible serial device.
 */
#pragma once

#include "SerialImpl.hpp"

namespace device
{

class Serial
{
public:
	/* No port, 57600 baud, 8N1, no flow control. */
	Serial();
	/* A baud rate of 0 becomes 9600. The port is taken only when it is accessible. */
	Serial(const char *port, uint32_t baudrate = 57600,
	       SerialConfig::ByteSize bytesize = SerialConfig::ByteSize::EightBits,
	       SerialConfig::Parity parity = SerialConfig::Parity::None,
	       SerialConfig::StopBits stopbits = SerialConfig::StopBits::One,
	       SerialConfig::FlowControl flowcontrol = SerialConfig::FlowControl::Disabled);
	virtual ~Serial() = default;

	Serial(const Serial &) = delete;
	Serial &operator=(const Serial &) = delete;

	bool open() { return _impl.open(); }
	bool isOpen() const { return _impl.isOpen(); }
	bool close() { return _impl.close(); }

	ssize_t read(uint8_t *buffer, size_t buffer_size) { return _impl.read(buffer, buffer_size); }
	ssize_t readAtLeast(uint8_t *buffer, size_t buffer_size, size_t character_count = 1, uint32_t timeout_msec = 0)
	{
		return _impl.readAtLeast(buffer, buffer_size, character_count, timeout_msec);
	}
	ssize_t write(const void *buffer, size_t buffer_size) { return _impl.write(buffer, buffer_size); }
	int bytesAvailable() { return _impl.bytesAvailable(); }
	void flush() { _impl.flush(); }

	const char *getPort() const { return _impl.getPort(); }
	static bool validatePort(const char *port) { return SerialImpl::validatePort(port); }
	bool setPort(const char *port) { return _impl.setPort(port); }

	uint32_t getBaudrate() const { return _impl.getBaudrate(); }
	bool setBaudrate(uint32_t baudrate) { return _impl.setBaudrate(baudrate); }

	bool setSingleWireMode() { return _impl.setSingleWireMode(); }
	bool setSwapRxTxMode() { return _impl.setSwapRxTxMode(); }
	bool setInvertedMode(bool enable) { return _impl.setInvertedMode(enable); }

private:
	SerialImpl _impl;
};

} // namespace device
