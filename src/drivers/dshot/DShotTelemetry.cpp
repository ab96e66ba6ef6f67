/*
 * Serial ESC telemetry (see DShotTelemetry.hpp).
 */
#define MODULE_NAME "dshot"

#include "DShotTelemetry.hpp"

#include <vyr_common/log.h>

namespace
{
constexpr uint32_t kBaudrate = 115200;
constexpr hrt_abstime kRequestTimeoutUs = 30000;
} // namespace

int DShotTelemetry::init(const char *port, bool swap_rxtx)
{
	if (!_uart.setPort(port)) {
		VYR_ERR("Error configuring port %s", port);
		return -1;
	}

	if (!_uart.setBaudrate(kBaudrate)) {
		VYR_ERR("Error setting baudrate on %s", port);
		return -1;
	}

	if (swap_rxtx && !_uart.setSwapRxTxMode()) {
		VYR_ERR("Error swapping TX/RX");
		return -1;
	}

	if (!_uart.open()) {
		VYR_ERR("Error opening %s", port);
		return -1;
	}

	return 0;
}

int DShotTelemetry::getRequestMotorIndex()
{
	if (_current_request_start != 0) {
		return -1;
	}

	const hrt_abstime now = hrt_absolute_time();
	_current_request_start = now != 0 ? now : 1; // 0 means "no request"
	return _current_motor_index_request;
}

int DShotTelemetry::update(int num_motors)
{
	// The first call only leaves the initial -1 state. It clears the start time because
	// getRequestMotorIndex() may already have stamped one while returning -1, which would
	// otherwise block motor 0's request.
	if (_current_motor_index_request == -1) {
		_current_motor_index_request = 0;
		_frame_position = 0;
		_current_request_start = 0;
		return -1;
	}

	// Waiting bytes are handled before the time-out check, so an answer that arrived late but
	// before this call is still read.
	if (_uart.bytesAvailable() > 0) {
		// Only the bytes the frame still needs: the rest belongs to whatever comes next.
		uint8_t buffer[ESC_FRAME_SIZE];
		const ssize_t n = _uart.read(buffer, static_cast<size_t>(ESC_FRAME_SIZE - _frame_position));

		for (ssize_t i = 0; i < n; i++) {
			bool success = false;

			if (decodeByte(buffer[i], success)) {
				// Kept before requestNextMotor() moves the index on, since the caller needs the
				// motor that answered.
				const int motor = _current_motor_index_request;
				requestNextMotor(num_motors);
				return success ? motor : -1;
			}
		}

		return -1;
	}

	// Measured from the request, not from the last byte, so a partial frame also expires and its
	// bytes are dropped.
	if (_current_request_start != 0 && hrt_absolute_time() - _current_request_start > kRequestTimeoutUs) {
		++_num_timeouts;
		requestNextMotor(num_motors);
		return -2;
	}

	return -1;
}

bool DShotTelemetry::decodeByte(uint8_t byte, bool &success)
{
	// The position stays below 10 here: the tenth byte returns true, and update() then resets it
	// through requestNextMotor().
	_frame_buffer[_frame_position++] = byte;
	success = false;

	if (_frame_position < ESC_FRAME_SIZE) {
		return false;
	}

	// A bad frame leaves _latest_data untouched, still holding the last good answer, possibly from
	// another motor.
	if (crc8(_frame_buffer, ESC_FRAME_SIZE - 1) == _frame_buffer[ESC_FRAME_SIZE - 1]) {
		_latest_data.time = hrt_absolute_time();
		_latest_data.temperature = static_cast<int8_t>(_frame_buffer[0]);
		// High byte first: 0x06, 0x40 gives 1600, which is 16.00 V.
		_latest_data.voltage = static_cast<int16_t>(_frame_buffer[1] << 8 | _frame_buffer[2]);
		_latest_data.current = static_cast<int16_t>(_frame_buffer[3] << 8 | _frame_buffer[4]);
		_latest_data.consumption = static_cast<int16_t>(_frame_buffer[5] << 8 | _frame_buffer[6]);
		_latest_data.erpm = static_cast<int16_t>(_frame_buffer[7] << 8 | _frame_buffer[8]);
		++_num_successful_responses;
		success = true;

	} else {
		++_num_checksum_errors;
	}

	return true;
}

void DShotTelemetry::requestNextMotor(int num_motors)
{
	// With 4 motors, index 3 wraps to 0. A count of zero skips the modulo, which would divide by
	// zero.
	_current_motor_index_request = num_motors > 0 ? (_current_motor_index_request + 1) % num_motors :
				       _current_motor_index_request + 1;
	_current_request_start = 0;
	_frame_position = 0;
}

void DShotTelemetry::printStatus() const
{
	VYR_INFO("Number of successful ESC frames: %i", _num_successful_responses);
	VYR_INFO("Number of timeouts: %i", _num_timeouts);
	VYR_INFO("Number of CRC errors: %i", _num_checksum_errors);
}

uint8_t DShotTelemetry::crc8(const uint8_t *buffer, size_t length)
{
	uint8_t crc = 0;

	for (size_t i = 0; i < length; i++) {
		crc ^= buffer[i];

		for (int bit = 0; bit < 8; bit++) {
			// The top bit is tested before the shift drops it: a lone byte 0x01 reaches 0x80 after
			// seven shifts, and the eighth leaves 0x07.
			crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
		}
	}

	return crc;
}
