/*
 * GPSDriverEmlidReach: the ERB binary protocol of Emlid Reach receivers. The receiver is set up
 * by its own tools; the driver only finds the baud rate and decodes position, status, dilution of
 * precision and velocity. A solution is complete when a position and a velocity of the same
 * receiver time arrived with a good fix status.
 *
 * Frame: 'E', 'R', message id (1..7), payload length (uint16), payload, the 8-bit Fletcher sum over
 * id, length and payload.
 */
#pragma once

#include "gps_helper.h"

class GPSDriverEmlidReach : public GPSHelper
{
public:
	GPSDriverEmlidReach(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position);

	int configure(unsigned &baudrate, const GPSConfig &config) override;
	int receive(unsigned timeout) override;

private:
	enum class ErbDecodeState : uint8_t {
		init = 0,
		got_sync1,
		got_sync2,
		got_id,
		got_length1,
		got_length2,
		got_payload,
		got_ck_a,
	};

	static constexpr unsigned kBufferSize = 51;   // header and payload

	void decodeInit();
	/* 1 when a message completed a solution, 0 otherwise. */
	int parseChar(uint8_t b);
	int handleMessage();

	sensor_gps_s *_gps_position{nullptr};

	uint8_t _buf[kBufferSize] {};
	unsigned _buf_len{0};
	ErbDecodeState _decode_state{ErbDecodeState::init};
	uint8_t _id{0};
	uint16_t _payload_length{0};
	uint8_t _ck_a{0};
	uint8_t _ck_b{0};
	unsigned _erb_frames{0};
	bool _testing_connection{false};

	uint32_t _last_POS_timeGPS{0};
	uint32_t _last_VEL_timeGPS{0};
	bool _POS_received{false};
	bool _VEL_received{false};
	uint8_t _fix_type{0};
	uint8_t _fix_status{0};
	uint8_t _sat_used{0};
	float _hdop{0.f};
	float _vdop{0.f};
};
