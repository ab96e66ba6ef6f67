/*
 * Plays the receiver's side of a serial dialogue: it obeys "$PASH" command lines and sends
 * position, time, accuracy, satellite and heading sentences made from the simulated solution.
 * Received bytes gather in _line until a newline hands them to handle_line(), which logs the line,
 * answers it and may change the baud rate or a sentence's interval. Those intervals are what the
 * command path leaves for on_epoch(), which formats each sentence that is due. Both paths end in
 * sentence(), which passes answers to reply() and epoch data to send().
 */
#include "ashtech_receiver_model.hpp"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

constexpr uint32_t kTickMs = 50;

struct RateCode {
	uint32_t baud;
	int code;
};

constexpr RateCode kRateCodes[] = {
	{4800, 4}, {9600, 5}, {19200, 6}, {38400, 7}, {57600, 8}, {115200, 9}, {230400, 10},
};

} // namespace

AshtechReceiverModel::AshtechReceiverModel(uint32_t baud, bool mb_two) :
	SerialReceiverModel("ashtech", baud, kTickMs), _mb_two(mb_two)
{
	_interval_ms[GGA] = 1000;
	_interval_ms[ZDA] = 1000;
}

void AshtechReceiverModel::sentence(const char *body, bool to_epoch)
{
	char s[240];
	const size_t n = nmea_sentence(s, sizeof(s), body);

	if (to_epoch) {
		send(s, n);

	} else {
		reply(s, n);
	}
}

void AshtechReceiverModel::on_byte(uint8_t b, uint64_t now_us)
{
	const char c = static_cast<char>(b);

	if (c == '\n') {
		if (!_line.empty() && _line.back() == '\r') {
			_line.pop_back();
		}

		handle_line(_line);
		_line.clear();

	} else if (_line.size() < 200) {
		_line += c;
	}
}

void AshtechReceiverModel::handle_line(const std::string &line)
{
	_commands.push_back(line);

	if (line == "$PASHQ,PRT") {
		// Code 0 is reported when the current rate is not in the table.
		int code = 0;

		for (const RateCode &r : kRateCodes) {
			if (r.baud == baud()) {
				code = r.code;
			}
		}

		char body[32];
		snprintf(body, sizeof(body), "PASHR,PRT,A,%d", code);
		sentence(body, false);
		return;
	}

	if (line == "$PASHQ,RID") {
		sentence(_mb_two ? "PASHR,RID,MB2,30,00,NP00,AB02,BA12" : "PASHR,RID,DG14,31,00,NP00,AB02,BA12", false);
		return;
	}

	if (line.compare(0, 7, "$PASHS,") != 0) {
		return;
	}

	if (refusing()) {
		sentence("PASHR,NAK", false);
		return;
	}

	// The acknowledgement comes before the setting is examined, so settings this model does not
	// act on are acknowledged too.
	sentence("PASHR,ACK", false);

	if (line == "$PASHS,SPD,A,9") {
		change_baud_after_reply(115200);
		return;
	}

	// $PASHS,NME,<sentence>,A,ON[,<period s>] or $PASHS,NME,ALL,A,OFF
	if (line.compare(0, 11, "$PASHS,NME,") == 0) {
		const std::string rest = line.substr(11);
		static const char *const names[kSentences] = {"POS", "GGA", "ZDA", "GST", "GSV", "HDT"};

		if (rest == "ALL,A,OFF") {
			for (uint32_t &i : _interval_ms) {
				i = 0;
			}

			return;
		}

		for (int i = 0; i < kSentences; i++) {
			const std::string on = std::string(names[i]) + ",A,ON";

			if (rest.compare(0, on.size(), on) == 0) {
				// The offset skips the comma after "ON": in "GGA,A,ON,0.2" the period starts at
				// character 9 and gives 200 ms. With no period the sentence comes once a second.
				const double period = rest.size() > on.size() + 1 ? atof(rest.c_str() + on.size() + 1) : 1.0;
				uint32_t ms = static_cast<uint32_t>(lround(period * 1000.0));
				// An interval of 0 means off, so a requested period of 0 becomes 50 ms and does
				// not silence the sentence.
				_interval_ms[i] = ms < kTickMs ? kTickMs : ms;
			}
		}
	}
}

void AshtechReceiverModel::on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us)
{
	const uint64_t ms = epoch_us / 1000;
	auto due = [this, ms](Sentence sentence) {
		// Due times follow the epoch clock, not the moment of the command: at 200 ms a sentence
		// goes out at 0, 200, 400, so sentences with equal intervals share an epoch.
		return _interval_ms[sentence] != 0 && ms % _interval_ms[sentence] == 0;
	};

	char lat[24];
	char lon[24];
	char time[16];
	char body[240];
	nmea_latitude(lat, sizeof(lat), s.latitude_deg);
	nmea_longitude(lon, sizeof(lon), s.longitude_deg);
	// The fraction is in hundredths: 250000000 ns prints as 25.
	snprintf(time, sizeof(time), "%02d%02d%02d.%02d", s.hour, s.minute, s.second, s.utc_nano / 10000000);

	if (due(POS)) {
		const int mode = s.fix_type == 6 ? 13 : s.fix_type == 5 ? 12 : s.fix_type == 4 ? 9 : 0;
		// Speed is converted from m/s to knots, and the down velocity is negated to give a climb
		// rate.
		snprintf(body, sizeof(body), "PASHR,POS,%d,%02u,%s,%s,%s,%.3f,,%.2f,%.3f,%.3f,%.2f,%.2f,%.2f,1.0,FW01", mode,
			 s.satellites, time, lat, lon, s.altitude_msl_m, static_cast<double>(s.course_deg),
			 static_cast<double>(s.ground_speed_m_s / 0.5144444f), static_cast<double>(-s.vel_d_m_s),
			 static_cast<double>(s.pdop), static_cast<double>(s.hdop), static_cast<double>(s.vdop));
		sentence(body);
	}

	if (due(GGA)) {
		// GGA quality does not rise with the fix type: RTK fixed is 4 and RTK float is 5, so types
		// 6 and 5 appear to swap.
		const int quality = s.fix_type == 6 ? 4 : s.fix_type == 5 ? 5 : s.fix_type == 4 ? 2 : 1;
		snprintf(body, sizeof(body), "GPGGA,%s,%s,%s,%d,%02u,%.2f,%.3f,M,%.3f,M,,", time, lat, lon, quality, s.satellites,
			 static_cast<double>(s.hdop), s.altitude_msl_m, static_cast<double>(World::kGeoidSeparation_m));
		sentence(body);
	}

	if (due(ZDA)) {
		snprintf(body, sizeof(body), "GPZDA,%s,%02d,%02d,%04d,00,00", time, s.day, s.month, s.year);
		sentence(body);
	}

	if (due(GST)) {
		// The horizontal error is split evenly over two axes, so their root sum square gives eph_m
		// back: 1.0 m becomes 0.707 m each.
		const double horizontal = s.eph_m / sqrt(2.0);
		snprintf(body, sizeof(body), "GPGST,%s,1.0,%.3f,%.3f,0.0,%.4f,%.4f,%.4f", time, horizontal, horizontal, horizontal,
			 horizontal, static_cast<double>(s.epv_m));
		sentence(body);
	}

	if (due(GSV)) {
		const unsigned n = s.satellites;
		// Four satellites fit a message: 9 need 3, the last holding one. With none, a single
		// message still reports the zero count.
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
	}

	if (due(HDT) && _mb_two) {
		float heading = fmodf(s.yaw_deg, 360.f);
		// fmodf() keeps the sign of its argument, so a yaw of -90 becomes 270 here.
		heading = heading < 0.f ? heading + 360.f : heading;
		snprintf(body, sizeof(body), "GPHDT,%.3f,T", static_cast<double>(heading));
		sentence(body);
	}
}

} // namespace sim
} // namespace vyr
