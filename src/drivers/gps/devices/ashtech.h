/*
 * GPSDriverAshtech: receivers speaking the Ashtech / Trimble command set: "$PASHS" set commands and
 * "$PASHQ" queries answered by "$PASHR" replies, and NMEA sentences.
 *
 * configure() finds the port's rate (the PRT query), moves the receiver to 115200, identifies the
 * board (an MB-Two dual-antenna board also gives the heading) and selects the sentences: the
 * proprietary position sentence (POS) at 20 Hz, ZDA, GST, GSV and, on an MB-Two, HDT. Once a POS
 * sentence has arrived, GGA is no longer used.
 */
#pragma once

#include "gps_helper.h"
#include "nmea_framing.h"
#include "rtcm.h"

class GPSDriverAshtech : public GPSBaseStationSupport
{
public:
	enum class AshtechBoard : uint8_t {
		trimble_mb_two = 0,
		other = 1,
	};

	GPSDriverAshtech(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position,
			 satellite_info_s *satellite_info = nullptr, float heading_offset = 0.f);
	~GPSDriverAshtech() override;

	int configure(unsigned &baudrate, const GPSConfig &config) override;
	int receive(unsigned timeout) override;

	AshtechBoard board() const { return _board; }
	char port() const { return _port; }

private:
	enum class NMEACommand : uint8_t {
		Acked = 0,
		PRT = 1,
		RID = 2,
		RECEIPT = 3,
	};

	enum class NMEACommandState : uint8_t {
		idle = 0,
		waiting = 1,
		nack = 2,
		received = 3,
	};

	int handleMessage(int len);
	void handleGsv(const char *fields);
	int waitForReply(NMEACommand command, unsigned timeout);
	int writeAckedCommand(const void *buf, int buf_length, unsigned timeout);
	/* A command with the port letter in it ("$PASHS,...,%c,..."), acknowledged. */
	int writeCommandForPort(const char *format, unsigned timeout);
	bool queryPort();
	void activateRTCMOutput(bool reduce_rate);

	bool _correction_output_activated{false};
	bool _configure_done{false};
	bool _got_pashr_pos_message{false};
	char _port{'A'};
	char _rx_buffer[512] {};
	NMEAFraming _framing{_rx_buffer, sizeof(_rx_buffer)};
	uint64_t _last_timestamp_time{0};
	const float _heading_offset;
	sensor_gps_s *_gps_position{nullptr};
	satellite_info_s *_satellite_info{nullptr};
	AshtechBoard _board{AshtechBoard::other};
	NMEACommand _waiting_for_command{NMEACommand::Acked};
	NMEACommandState _command_state{NMEACommandState::idle};
	OutputMode _output_mode{OutputMode::GPS};
	RTCMParsing *_rtcm_parsing{nullptr};

	// The bytes of the last read not parsed yet (receive returns after the sentence that
	// completed something and goes on with the rest next time).
	uint8_t _read_buf[150] {};
	int _read_len{0};
	int _read_pos{0};
};
