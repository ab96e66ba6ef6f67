/*
 * GPSDriverMTK: receivers with an MTK chipset. They are set up with NMEA-style sentences at 38400
 * baud and send a fixed-size binary solution packet (sync 0xD0 for protocol revision 16 or 0xD1
 * for revision 19, then 0xDD, 35 bytes, the last two an 8-bit Fletcher sum over the 33 before).
 */
#pragma once

#include "gps_helper.h"

class GPSDriverMTK : public GPSHelper
{
public:
	GPSDriverMTK(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position);

	int configure(unsigned &baudrate, const GPSConfig &config) override;
	int receive(unsigned timeout) override;

private:
	enum mtk_decode_state_t : uint8_t {
		MTK_DECODE_UNINIT = 0,
		MTK_DECODE_GOT_CK_A = 1,
		MTK_DECODE_GOT_CK_B = 2,
	};

	static constexpr unsigned kPacketLength = 35;

	void decodeInit();
	/* 1 for a packet with a good checksum, -1 for a bad one, 0 otherwise. */
	int parseChar(uint8_t b);
	void handleMessage();

	sensor_gps_s *_gps_position{nullptr};
	mtk_decode_state_t _decode_state{MTK_DECODE_UNINIT};
	uint8_t _mtk_revision{0};
	uint8_t _rx_buffer[kPacketLength] {};
	unsigned _rx_count{0};
	uint8_t _rx_ck_a{0};
	uint8_t _rx_ck_b{0};
};
