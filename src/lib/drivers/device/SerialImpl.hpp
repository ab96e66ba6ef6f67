/*
 * device::SerialImpl: the platform side of device::Serial, over the board OS's serial devices
 * (descriptors of vyr/fs.h, terminal calls of vyr/serial.h).
 *
 * Messages are console log lines of module "SerialImpl": errors, and a warning for a baud rate
 * that is not one of the standard ones. Used from one driver thread or work queue; no lock.
 */
#pragma once

#include "SerialConfig.hpp"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace device
{

class SerialImpl
{
public:
	SerialImpl(const char *port, uint32_t baudrate, SerialConfig::ByteSize bytesize, SerialConfig::Parity parity,
		   SerialConfig::StopBits stopbits, SerialConfig::FlowControl flowcontrol);
	virtual ~SerialImpl();

	SerialImpl(const SerialImpl &) = delete;
	SerialImpl &operator=(const SerialImpl &) = delete;

	bool open();
	bool isOpen() const { return _open; }
	bool close();

	ssize_t read(uint8_t *buffer, size_t buffer_size);
	ssize_t readAtLeast(uint8_t *buffer, size_t buffer_size, size_t character_count, uint32_t timeout_msec);
	ssize_t write(const void *buffer, size_t buffer_size);
	int bytesAvailable();
	void flush();

	const char *getPort() const { return _port; }
	static bool validatePort(const char *port);
	bool setPort(const char *port);

	uint32_t getBaudrate() const { return _baudrate; }
	bool setBaudrate(uint32_t baudrate);

	bool setSingleWireMode();
	bool setSwapRxTxMode();
	bool setInvertedMode(bool enable);

private:
	bool configure();
	/* 0, or the negated errno of the step that failed. */
	int configurePort();
	void applyInversion();

	int _serial_fd{-1};
	bool _open{false};
	char _port[32] {};
	uint32_t _baudrate{0};
	SerialConfig::ByteSize _bytesize;
	SerialConfig::Parity _parity;
	SerialConfig::StopBits _stopbits;
	SerialConfig::FlowControl _flowcontrol;
	bool _single_wire_mode{false};
	bool _swap_rx_tx_mode{false};
	bool _inverted_mode{false};
};

} // namespace device
