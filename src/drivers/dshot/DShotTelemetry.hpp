/*
 * ESC telemetry over a serial line (115200 baud, 8N1), shared by all ESCs: the driver asks one
 * motor at a time (the telemetry-request bit of its next DShot frame), that ESC answers with one
 * 10-byte frame; a request with no complete answer after 30 ms counts as a time-out and the next
 * motor is asked (round robin).
 *
 * Frame: temperature (int8, degC), voltage (0.01 V), current (0.01 A), consumption and eRPM / 100
 * (all big-endian int16), then a CRC-8 (polynomial 0x07, initial 0, no final XOR) of bytes 0-8.
 *
 * Used from the DShot driver's cycle only.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/Serial.hpp>

#include <stddef.h>
#include <stdint.h>

class DShotTelemetry
{
public:
	static constexpr int ESC_FRAME_SIZE = 10;

	struct EscData {
		hrt_abstime time;
		int8_t temperature;  // degC
		int16_t voltage;     // 0.01 V
		int16_t current;     // 0.01 A
		int16_t consumption;
		int16_t erpm;        // electrical RPM / 100
	};

	/* Opens the port at 115200 baud (RX and TX swapped when asked). 0, or -1 with a message. */
	int init(const char *port, bool swap_rxtx);

	/*
	 * Reads the waiting bytes of the outstanding answer. Returns the motor index whose answer
	 * arrived with a good checksum (its data in latestESCData()), -2 when the request timed out,
	 * otherwise -1. Every finished frame, good or not, and every time-out moves on to the next
	 * of num_motors.
	 */
	int update(int num_motors);

	/* When no request is outstanding, starts one and returns the motor to ask (-1 right after a
	 * restart); -1 while a request is outstanding. */
	int getRequestMotorIndex();

	const EscData &latestESCData() const { return _latest_data; }

	void printStatus() const;

	static uint8_t crc8(const uint8_t *buffer, size_t length);

private:
	/* Adds a byte to the frame; true when the frame is complete, success telling whether its
	 * checksum was good. */
	bool decodeByte(uint8_t byte, bool &success);
	void requestNextMotor(int num_motors);

	device::Serial _uart{};
	uint8_t _frame_buffer[ESC_FRAME_SIZE] {};
	int _frame_position{0};
	EscData _latest_data{};
	int _current_motor_index_request{-1};
	hrt_abstime _current_request_start{0};

	int _num_timeouts{0};
	int _num_successful_responses{0};
	int _num_checksum_errors{0};
};
