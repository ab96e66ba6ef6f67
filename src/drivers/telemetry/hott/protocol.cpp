/*
 * HoTT messages: checksum and the reply side (see protocol.h).
 */
#include "protocol.h"

#include <string.h>

namespace hott
{
namespace
{

// Computes the message checksum and reads replies. ReplyParser gathers bytes until a reply is
// complete, without judging its content; gam_to_esc_status then checks length, markers and
// checksum before decoding. A parser must be reset before it can collect another reply.
uint16_t get16(uint8_t low, uint8_t high)
{
	return static_cast<uint16_t>(low | (high << 8));
}

} // namespace

uint8_t checksum(const uint8_t *message)
{
	uint8_t sum = 0;

	for (size_t i = 0; i < MESSAGE_SIZE - 1; i++) {
		sum = static_cast<uint8_t>(sum + message[i]);
	}

	return sum;
}

bool gam_to_esc_status(const uint8_t *reply, size_t size, uint64_t now_us, esc_status_s &esc)
{
	// The size is tested first, because the later tests read up to reply[44].
	if (size != MESSAGE_SIZE || reply[0] != START_BYTE || reply[1] != GAM_SENSOR_ID
	    || reply[MESSAGE_SIZE - 2] != STOP_BYTE || reply[MESSAGE_SIZE - 1] != checksum(reply)) {
		return false;
	}

	gam_module_msg msg;
	memcpy(&msg, reply, sizeof(msg));
	memset(&esc, 0, sizeof(esc));
	esc.timestamp = now_us;
	esc.esc_count = 1;
	esc_report_s &report = esc.esc[0];
	report.timestamp = esc.timestamp;
	report.esc_rpm = static_cast<int32_t>(get16(msg.rpm_L, msg.rpm_H)) * 10;
	report.esc_voltage = static_cast<float>(get16(msg.main_voltage_L, msg.main_voltage_H)) * 0.1f;
	report.esc_current = static_cast<float>(get16(msg.current_L, msg.current_H)) * 0.1f;
	report.esc_temperature = static_cast<float>(msg.temperature1) - 20.f;
	report.actuator_function = 101;
	return true;
}

bool ReplyParser::add(uint8_t byte)
{
	// Also keeps _size from running past the end of _buffer.
	if (_complete) {
		return true;
	}

	if (_size == 0 && byte != START_BYTE) {
		return false;
	}

	_buffer[_size++] = byte;

	// Tested before this byte can set _stop_seen, so the stop byte does not end the reply; the
	// checksum byte after it does.
	if (_stop_seen || _size == MESSAGE_SIZE) {
		_complete = true;

	} else if (byte == STOP_BYTE) {
		_stop_seen = true;
	}

	return _complete;
}

} // namespace hott
