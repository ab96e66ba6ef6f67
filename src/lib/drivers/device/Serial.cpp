/*
 * Passes the port settings from both constructors to the platform's SerialImpl, which does the
 * work; a null port means that none is set yet.
 */
#include "Serial.hpp"

namespace device
{

Serial::Serial() :
	_impl(nullptr, 57600, SerialConfig::ByteSize::EightBits, SerialConfig::Parity::None, SerialConfig::StopBits::One,
	      SerialConfig::FlowControl::Disabled)
{
}

Serial::Serial(const char *port, uint32_t baudrate, SerialConfig::ByteSize bytesize, SerialConfig::Parity parity,
	       SerialConfig::StopBits stopbits, SerialConfig::FlowControl flowcontrol) :
	_impl(port, baudrate > 0 ? baudrate : 9600, bytesize, parity, stopbits, flowcontrol)
{
}

} // namespace device
