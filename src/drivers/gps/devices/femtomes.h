/*
 * GPSDriverFemto: Femtomes receivers. Text commands acknowledged by text replies set them up; the
 * solution (UAVGPSB) and the status with the satellites (UAVSTATUSB) come as binary log frames:
 * sync 0xAA 0x44 0x12, a 28-byte header (its own length first), the payload and a CRC-32 over
 * header and payload.
 *
 * Only 115200 baud and the navigation output are supported; the solution is asked for at 20 Hz
 * and, when the receiver refuses that (it needs a licence), kept at 10 Hz.
 */
#pragma once

#include "gps_helper.h"

class GPSDriverFemto : public GPSBaseStationSupport
{
public:
	GPSDriverFemto(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position,
		       satellite_info_s *satellite_info = nullptr, float heading_offset = 0.f);

	int configure(unsigned &baudrate, const GPSConfig &config) override;
	int receive(unsigned timeout) override;

private:
	enum class DecodeState : uint8_t {
		pream_ble1 = 0,
		pream_ble2,
		pream_ble3,
		headerlength,
		header,
		data,
	};

	static constexpr unsigned kHeaderLength = 28;
	static constexpr unsigned kMaxFrame = 256;       // header and payload

	void decodeInit();
	int parseChar(uint8_t b);
	int handleMessage();
	/* Writes a command and waits (at most 2 x timeout ms) for a reply holding `reply`. */
	bool writeAckedCommandFemto(const char *command, const char *reply, unsigned timeout);

	sensor_gps_s *_gps_position{nullptr};
	satellite_info_s *_satellite_info{nullptr};
	const float _heading_offset;

	DecodeState _decode_state{DecodeState::pream_ble1};
	uint8_t _frame[kMaxFrame + 4] {};
	unsigned _frame_len{0};
	unsigned _header_length{0};
	unsigned _message_length{0};
};
