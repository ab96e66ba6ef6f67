/*
 * Turns each GNSS solution into a run of text sentences on a simulated serial port and collects
 * the command lines sent the other way. on_epoch() formats the bodies one after another in a
 * shared buffer and passes each to sentence(), or to unicore_sentence() for the messages that end
 * in a CRC-32. Incoming bytes gather in _line until a newline completes a command. A recognised
 * heading request sets _heading_on, which the following epochs read to add the heading message;
 * nothing here clears it again.
 */
#include "nmea_receiver_model.hpp"

#include <math.h>
#include <stdio.h>

namespace vyr
{
namespace sim
{
namespace
{

// Bitwise CRC-32 with the reflected polynomial, but starting from 0 and without the final
// inversion, so it differs from what zlib's crc32() gives for the same text. An empty text gives
// 0.
uint32_t crc32_of(const char *text)
{
	uint32_t crc = 0;

	for (const char *c = text; *c != '\0'; c++) {
		crc ^= static_cast<uint8_t>(*c);

		for (int k = 0; k < 8; k++) {
			crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
		}
	}

	return crc;
}

} // namespace

NmeaReceiverModel::NmeaReceiverModel(uint32_t baud, bool unicore, uint32_t period_ms) :
	SerialReceiverModel("nmea", baud, period_ms), _unicore(unicore)
{
}

void NmeaReceiverModel::on_byte(uint8_t b, uint64_t now_us)
{
	const char c = static_cast<char>(b);

	if (c != '\n') {
		// Characters past 200 are dropped, which bounds the buffer; the line still ends at its
		// newline and is recorded cut short.
		if (_line.size() < 200) {
			_line += c;
		}

		return;
	}

	// Lines ending in CR LF and in LF alone give the same command.
	if (!_line.empty() && _line.back() == '\r') {
		_line.pop_back();
	}

	if (!refusing()) {
		_commands.push_back(_line);

		// The match is exact: the same request with another port or rate is recorded but does not
		// turn the heading on.
		if (_unicore && _line == "UNIHEADINGA COM1 0.2") {
			_heading_on = true;
		}
	}

	_line.clear();
}

void NmeaReceiverModel::sentence(const char *body)
{
	char s[220];
	const size_t n = nmea_sentence(s, sizeof(s), body);
	send(s, n);
}

void NmeaReceiverModel::unicore_sentence(const char *body)
{
	char s[400];
	// The CRC covers the body only, without the leading # and the *, and is sent as eight
	// lower-case hex digits.
	const int n = snprintf(s, sizeof(s), "#%s*%08x\r\n", body, static_cast<unsigned>(crc32_of(body)));

	// snprintf returns the length it needed, so a sentence that was cut short is not sent.
	if (n > 0 && static_cast<size_t>(n) < sizeof(s)) {
		send(s, static_cast<size_t>(n));
	}
}

void NmeaReceiverModel::on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us)
{
	char lat[24];
	char lon[24];
	char time[16];
	char body[300];
	nmea_latitude(lat, sizeof(lat), s.latitude_deg);
	nmea_longitude(lon, sizeof(lon), s.longitude_deg);
	// Hundredths of a second: 250000000 ns gives 25.
	snprintf(time, sizeof(time), "%02d%02d%02d.%02d", s.hour, s.minute, s.second, s.utc_nano / 10000000);
	const bool fix = s.fix_type != 0;
	// GGA quality codes: 4 is RTK fixed, 5 RTK float, 2 differential, 1 a plain fix, 0 none.
	const int quality = !fix ? 0 : s.fix_type == 6 ? 4 : s.fix_type == 5 ? 5 : s.fix_type == 4 ? 2 : 1;

	// Without a fix the lone comma stands for an empty value and an empty hemisphere, so the later
	// fields keep their positions.
	snprintf(body, sizeof(body), "GPGGA,%s,%s,%s,%d,%02u,%.2f,%.3f,M,%.3f,M,,", time, fix ? lat : ",", fix ? lon : ",",
		 quality, s.satellites, static_cast<double>(s.hdop), s.altitude_msl_m,
		 static_cast<double>(World::kGeoidSeparation_m));
	sentence(body);
	snprintf(body, sizeof(body), "GPGSA,A,%d,01,02,03,04,05,06,07,08,09,10,11,12,%.2f,%.2f,%.2f",
		 !fix ? 1 : s.fix_type == 2 ? 2 : 3, static_cast<double>(s.pdop), static_cast<double>(s.hdop),
		 static_cast<double>(s.vdop));
	sentence(body);
	// The standard deviations split eph evenly over north and east.
	const double horizontal = s.eph_m / sqrt(2.0);
	// An eph of 2 m gives 1.414 m on each axis, whose root sum square is 2 m again.
	snprintf(body, sizeof(body), "GPGST,%s,1.0,%.3f,%.3f,0.0,%.4f,%.4f,%.4f", time, horizontal, horizontal, horizontal,
		 horizontal, static_cast<double>(s.epv_m));
	sentence(body);
	// Speed goes out in knots: 5.14444 m/s is sent as 10.
	snprintf(body, sizeof(body), "GPRMC,%s,%c,%s,%s,%.4f,%.3f,%02d%02d%02d,,,%c", time, fix ? 'A' : 'V', fix ? lat : ",",
		 fix ? lon : ",", static_cast<double>(s.ground_speed_m_s / 0.514444f), static_cast<double>(s.course_deg), s.day,
		 s.month, s.year % 100, fix ? 'A' : 'N');
	sentence(body);

	const unsigned n = s.satellites;
	// Four satellites per message, rounded up: 10 need three, the last with two. With none in view
	// one message still goes out, reporting 00.
	const unsigned messages = n == 0 ? 1 : (n + 3) / 4;

	for (unsigned m = 0; m < messages; m++) {
		int len = snprintf(body, sizeof(body), "GPGSV,%u,%u,%02u", messages, m + 1, n);

		for (unsigned i = m * 4; i < n && i < m * 4 + 4; i++) {
			const GnssSatellite sat = gnss_satellite(i);
			len += snprintf(body + len, sizeof(body) - static_cast<size_t>(len), ",%02u,%02u,%03u,%02u", sat.svid,
					sat.elevation_deg, sat.azimuth_deg, sat.cno_dbhz);
		}

		sentence(body);
	}

	if (_unicore) {
		// AGRICA: 22 fields after the header before the velocities.
		int len = snprintf(body, sizeof(body), "AGRICA,88,GPS,FINE,2270,%u,0,0,18;", s.gps_itow_ms);

		for (int i = 0; i < 22; i++) {
			len += snprintf(body + len, sizeof(body) - static_cast<size_t>(len), "0,");
		}

		// Total speed, then north, east and up; the solution holds down, hence the minus sign.
		snprintf(body + len, sizeof(body) - static_cast<size_t>(len), "%.3f,%.3f,%.3f,%.3f,0.020,0.020,0.030,0",
			 static_cast<double>(sqrtf(s.ground_speed_m_s * s.ground_speed_m_s + s.vel_d_m_s * s.vel_d_m_s)),
			 static_cast<double>(s.vel_n_m_s), static_cast<double>(s.vel_e_m_s), static_cast<double>(-s.vel_d_m_s));
		unicore_sentence(body);

		if (_heading_on) {
			// fmodf keeps the sign of its first argument, so negative results are lifted by 360: a
			// yaw of 30 gives 210, -190 gives -10 and then 350.
			float heading = fmodf(s.yaw_deg + 180.f, 360.f);
			heading = heading < 0.f ? heading + 360.f : heading;
			snprintf(body, sizeof(body), "UNIHEADINGA,97,GPS,FINE,2190,%u,0,0,18;SOL_COMPUTED,NARROW_INT,0.5000,%.4f,0.0,0.0,0.2000,0.3000,\"999\",20,18,18,0,3,00,1,f3",
				 s.gps_itow_ms, static_cast<double>(heading));
			unicore_sentence(body);
		}
	}
}

} // namespace sim
} // namespace vyr
