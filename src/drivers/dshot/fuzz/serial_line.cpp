/*
 * Implements device::SerialImpl over a byte range in memory, so a driver can be run without a
 * serial device. line_put() sets the range, read() consumes it from the front and bytesAvailable()
 * reports the rest. The range is one pair of globals shared by all SerialImpl objects, while the
 * open state and the settings belong to each object.
 */
#include "serial_line.h"

#include <lib/drivers/device/SerialImpl.hpp>

#include <errno.h>
#include <string.h>

namespace
{
// Borrowed, not copied: the caller's buffer must stay valid until it is read out or replaced.
const uint8_t *g_data = nullptr;
size_t g_size = 0;
} // namespace

namespace esc_fuzz
{

void line_put(const uint8_t *data, size_t size)
{
	g_data = data;
	g_size = size;
}

} // namespace esc_fuzz

namespace device
{

SerialImpl::SerialImpl(const char *port, uint32_t baudrate, SerialConfig::ByteSize bytesize,
		       SerialConfig::Parity parity, SerialConfig::StopBits stopbits,
		       SerialConfig::FlowControl flowcontrol) :
	_baudrate(baudrate), _bytesize(bytesize), _parity(parity), _stopbits(stopbits), _flowcontrol(flowcontrol)
{
	setPort(port);
}

SerialImpl::~SerialImpl()
{
}

bool SerialImpl::open()
{
	_open = _port[0] != '\0';
	return _open;
}

bool SerialImpl::close()
{
	_open = false;
	return true;
}

ssize_t SerialImpl::read(uint8_t *buffer, size_t buffer_size)
{
	if (!_open) {
		return -1;
	}

	// With 10 bytes waiting and room for 4, successive reads give 4, 4, 2 and then 0; an empty
	// line is not an error.
	const size_t n = buffer_size < g_size ? buffer_size : g_size;
	memcpy(buffer, g_data, n);
	g_data += n;
	g_size -= n;
	return static_cast<ssize_t>(n);
}

ssize_t SerialImpl::readAtLeast(uint8_t *buffer, size_t buffer_size, size_t character_count, uint32_t timeout_msec)
{
	// Does not wait: the wanted count and the timeout are ignored, so fewer bytes may come back.
	return read(buffer, buffer_size);
}

ssize_t SerialImpl::write(const void *buffer, size_t buffer_size)
{
	return _open ? static_cast<ssize_t>(buffer_size) : -1;
}

int SerialImpl::bytesAvailable()
{
	return _open ? static_cast<int>(g_size) : -1;
}

void SerialImpl::flush()
{
	g_size = 0;
}

bool SerialImpl::validatePort(const char *port)
{
	return port != nullptr && port[0] != '\0';
}

bool SerialImpl::setPort(const char *port)
{
	// The port name can be changed only while closed.
	if (_open || !validatePort(port)) {
		return false;
	}

	strncpy(_port, port, sizeof(_port) - 1);
	return true;
}

bool SerialImpl::setBaudrate(uint32_t baudrate)
{
	_baudrate = baudrate;
	return true;
}

bool SerialImpl::setSingleWireMode()
{
	_single_wire_mode = true;
	return true;
}

bool SerialImpl::setSwapRxTxMode()
{
	_swap_rx_tx_mode = true;
	return true;
}

bool SerialImpl::setInvertedMode(bool enable)
{
	_inverted_mode = enable;
	return true;
}

} // namespace device
