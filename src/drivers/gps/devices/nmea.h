/*
 * GPSDriverNMEA: a receiver speaking standard NMEA 0183 sentences (GGA, GNS, GLL, RMC, VTG, GST,
 * GSA, GSV, ZDA, HDT), and on the same stream the Unicore sentences of dual-antenna receivers
 * (heading, high-rate velocity), which it asks such a receiver for when the heading stops.
 *
 * It only finds the receiver's baud rate. A solution is complete when both a new position and a
 * new velocity arrived; satellites when a GSV series ends.
 */
#pragma once

#include "gps_helper.h"
#include "nmea_framing.h"
#include "rtcm.h"
#include "unicore.h"

class GPSDriverNMEA : public GPSHelper
{
public:
	GPSDriverNMEA(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position,
		      satellite_info_s *satellite_info, float heading_offset = 0.f);
	~GPSDriverNMEA() override;

	int configure(unsigned &baudrate, const GPSConfig &config) override;
	int receive(unsigned timeout) override;

	/* Heading from a dual-antenna receiver (degrees, standard deviation in degrees). */
	void handleHeading(float heading_deg, float heading_stddev_deg);

private:
	int handleMessage(int len);
	void handleGsv(const char *fields, char talker0, char talker1);
	void setUtcTime(int year, int month, int day, double utc_time);
	void requestUnicoreMessages();
	/* Whether a UTC time of day (hhmmss.ss) is later than the last one (after midnight the
	 * day wraps). */
	static bool isNewer(double utc_time, double last);

	UnicoreParser _unicore_parser;
	uint64_t _unicore_heading_received_last{0};
	sensor_gps_s *_gps_position{nullptr};
	satellite_info_s *_satellite_info{nullptr};
	double _last_POS_timeUTC{0.0};
	double _last_VEL_timeUTC{0.0};
	uint64_t _last_timestamp_time{0};

	uint8_t _sat_num_gga{0};
	uint8_t _sat_num_gns{0};
	uint8_t _sat_num_gsv{0};
	uint8_t _sat_num_gpgsv{0};
	uint8_t _sat_num_glgsv{0};
	uint8_t _sat_num_gagsv{0};
	uint8_t _sat_num_gbgsv{0};
	uint8_t _sat_num_bdgsv{0};

	bool _clock_set{false};
	bool _TIME_received{false};
	bool _POS_received{false};
	bool _ALT_received{false};
	bool _SVNUM_received{false};
	bool _SVINFO_received{false};
	bool _FIX_received{false};
	bool _DOP_received{false};
	bool _VEL_received{false};
	bool _EPH_received{false};
	bool _HEAD_received{false};
	bool _unicore_velocity_seen{false};

	char _rx_buffer[1024] {};
	NMEAFraming _framing{_rx_buffer, sizeof(_rx_buffer)};
	OutputMode _output_mode{OutputMode::GPS};
	RTCMParsing *_rtcm_parsing{nullptr};
	const float _heading_offset;
};
