/*
 * Drives a receiver over a text command link and turns its sentences into position, velocity,
 * heading, time and satellite data. Incoming bytes pass through receive(), which feeds the
 * sentence framing and, if allocated, the RTCM parser; handleMessage() then acts on each complete
 * sentence. Commands share that path: waitForReply() notes which reply is awaited and calls
 * receive(), and handleMessage() moves the command state on. configure() has to learn the port
 * letter before it sends the per-port commands, because they carry it.
 */
#include "ashtech.h"

#include <math.h>
#include <new>
#include <stdio.h>
#include <string.h>

namespace
{

constexpr unsigned kReplyTimeoutMs = 200;
constexpr float kAshtechKnotsToMs = 0.5144444f;
constexpr unsigned kAshtechProbeRates[] = {9600, 38400, 19200, 57600, 115200};

} // namespace

GPSDriverAshtech::GPSDriverAshtech(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position,
				   satellite_info_s *satellite_info, float heading_offset) :
	GPSBaseStationSupport(callback, callback_user),
	_heading_offset(heading_offset),
	_gps_position(gps_position),
	_satellite_info(satellite_info)
{
}

GPSDriverAshtech::~GPSDriverAshtech()
{
	delete _rtcm_parsing;
}

int GPSDriverAshtech::waitForReply(NMEACommand command, unsigned timeout)
{
	// One reply can be awaited at a time. Both fields are set before receive() runs, because
	// handleMessage() changes the state from inside it and ignores replies while the state is not
	// waiting.
	_waiting_for_command = command;
	_command_state = NMEACommandState::waiting;
	const uint64_t start = gps_absolute_time();

	// The timeout is in milliseconds, the clock in microseconds. The limit is tested between
	// receive() calls, and a reply does not itself make receive() return, so the wait can last
	// longer than the timeout.
	while (_command_state == NMEACommandState::waiting
	       && gps_absolute_time() < start + static_cast<uint64_t>(timeout) * 1000) {
		receive(timeout);
	}

	const bool received = _command_state == NMEACommandState::received;
	_command_state = NMEACommandState::idle;
	return received ? 0 : -1;
}

int GPSDriverAshtech::writeAckedCommand(const void *buf, int buf_length, unsigned timeout)
{
	if (write(buf, buf_length) != buf_length) {
		return -1;
	}

	return waitForReply(NMEACommand::Acked, timeout);
}

int GPSDriverAshtech::writeCommandForPort(const char *format, unsigned timeout)
{
	char command[64];
	const int n = snprintf(command, sizeof(command), format, _port);

	// snprintf returns the length it needed, so a value of 64 or more means the command was cut;
	// it is then not sent.
	if (n <= 0 || static_cast<size_t>(n) >= sizeof(command)) {
		return -1;
	}

	return writeAckedCommand(command, n, timeout);
}

bool GPSDriverAshtech::queryPort()
{
	static const char query[] = "$PASHQ,PRT\r\n";

	if (write(query, sizeof(query) - 1) != static_cast<int>(sizeof(query) - 1)) {
		return false;
	}

	// The reply handler stores the port letter in _port, so success also prepares
	// writeCommandForPort().
	return waitForReply(NMEACommand::PRT, kReplyTimeoutMs) == 0;
}

int GPSDriverAshtech::configure(unsigned &baudrate, const GPSConfig &config)
{
	_output_mode = config.output_mode;
	_configure_done = false;
	unsigned found = 0;

	for (unsigned rate : kAshtechProbeRates) {
		// A non-zero baudrate limits the search to that rate; a rate missing from the table is
		// never tried and configure() fails.
		if (baudrate > 0 && baudrate != rate) {
			continue;
		}

		setBaudrate(rate);
		// Drops a partial sentence collected at the previous rate.
		_framing.reset();

		// A receiver may miss the first query: ask twice.
		if (queryPort() || queryPort()) {
			found = rate;
			break;
		}
	}

	if (found == 0) {
		return -1;
	}

	if (found != 115200) {
		char speed[32];
		const int n = snprintf(speed, sizeof(speed), "$PASHS,SPD,%c,9\r\n", _port);
		// Sent at the old rate, and the port follows afterwards. No acknowledgement is awaited, as
		// the receiver changes rate on this command; the queries at 115200 below show whether it
		// worked.
		write(speed, n);
		_framing.reset();
		receive(kReplyTimeoutMs);
		setBaudrate(115200);
		bool answered = false;

		for (int i = 0; i < 10 && !answered; i++) {
			answered = queryPort();
		}

		if (!answered) {
			return -1;
		}
	}

	baudrate = 115200;

	static const char rid[] = "$PASHQ,RID\r\n";
	write(rid, sizeof(rid) - 1);

	// Unlike the settings below, this reply is required: the board type it stores selects the
	// commands that follow.
	if (waitForReply(NMEACommand::RID, kReplyTimeoutMs) != 0) {
		return -1;
	}

	// A missing acknowledgement leaves a setting as the receiver had it; the set-up goes on.
	static const char pop[] = "$PASHS,POP,20\r\n";
	writeAckedCommand(pop, sizeof(pop) - 1, kReplyTimeoutMs);

	if (_board == AshtechBoard::trimble_mb_two) {
		static const char duo[] = "$PASHS,SNS,DUO,2\r\n";
		writeAckedCommand(duo, sizeof(duo) - 1, kReplyTimeoutMs);

	} else {
		static const char sol[] = "$PASHS,SNS,SOL\r\n";
		writeAckedCommand(sol, sizeof(sol) - 1, kReplyTimeoutMs);
	}

	// Order matters: the first entry switches all NMEA sentences off on this port, so it must
	// precede those that switch single ones on.
	static const char *const per_port[] = {
		"$PASHS,NME,ALL,%c,OFF\r\n", "$PASHS,ATM,ALL,%c,OFF\r\n", "$PASHS,OUT,%c,ON\r\n",
		"$PASHS,NME,ZDA,%c,ON,3\r\n", "$PASHS,NME,GST,%c,ON,3\r\n", "$PASHS,NME,POS,%c,ON,0.05\r\n",
		"$PASHS,NME,GSV,%c,ON,1\r\n",
	};

	for (const char *format : per_port) {
		writeCommandForPort(format, kReplyTimeoutMs);
	}

	if (_board == AshtechBoard::trimble_mb_two) {
		writeCommandForPort("$PASHS,NME,HDT,%c,ON,0.05\r\n", kReplyTimeoutMs);
	}

	if (_output_mode == OutputMode::GPSAndRTCM) {
		// Kept across repeated configure() calls and freed in the destructor. If the allocation
		// fails the pointer stays null and receive() handles sentences alone.
		if (_rtcm_parsing == nullptr) {
			_rtcm_parsing = new (std::nothrow) RTCMParsing();
		}

		if (_rtcm_parsing != nullptr) {
			_rtcm_parsing->reset();
		}

		if (_board == AshtechBoard::trimble_mb_two) {
			activateRTCMOutput(false);
		}
	}

	_configure_done = true;
	return 0;
}

void GPSDriverAshtech::activateRTCMOutput(bool reduce_rate)
{
	// Lengthens the position interval from 0.05 s to 0.2 s, that is from 20 Hz to 5 Hz.
	if (reduce_rate) {
		writeCommandForPort("$PASHS,NME,POS,%c,ON,0.2\r\n", kReplyTimeoutMs);
	}

	static const char *const commands[] = {
		"$PASHS,RT3,1074,%c,ON,1\r\n", "$PASHS,RT3,1084,%c,ON,1\r\n", "$PASHS,RT3,1094,%c,ON,1\r\n",
		"$PASHS,RT3,1114,%c,ON,1\r\n", "$PASHS,RT3,1124,%c,ON,1\r\n", "$PASHS,RT3,1006,%c,ON,1\r\n",
		"$PASHS,RT3,1033,%c,ON,31\r\n", "$PASHS,RT3,1013,%c,ON,1\r\n", "$PASHS,RT3,1029,%c,ON,1\r\n",
		"$PASHS,RT3,1230,%c,ON\r\n", "$PASHS,RT3,1005,%c,ON,1\r\n", "$PASHS,RT3,1077,%c,ON,1\r\n",
		"$PASHS,RT3,1087,%c,ON,1\r\n",
	};

	for (const char *format : commands) {
		writeCommandForPort(format, kReplyTimeoutMs);
	}

	_correction_output_activated = true;
}

void GPSDriverAshtech::handleGsv(const char *fields)
{
	NMEAFields f(fields);
	const int messages = f.integer();
	const int number = f.integer();
	const int in_view = f.integer();

	// Rejected before the table is cleared, so a sentence with a bad number leaves the previous
	// satellites in place.
	if (number < 1 || number > messages || _satellite_info == nullptr) {
		return;
	}

	// The first sentence of a cycle clears the table, including its count, which stays zero until
	// handleMessage() sees the last sentence.
	if (number == 1) {
		memset(_satellite_info, 0, sizeof(*_satellite_info));
	}

	// A sentence holds four satellites and the last one the remainder: with 10 in view over 3
	// sentences, the third has 10 - 2 * 4 = 2, which go to slots 8 and 9. The 64-bit arithmetic
	// keeps large received numbers from overflowing, and the clamp bounds the loop.
	int64_t in_this = number == messages ? in_view - (static_cast<int64_t>(messages) - 1) * 4 : 4;
	in_this = in_this < 0 ? 0 : (in_this > 4 ? 4 : in_this);

	for (int i = 0; i < in_this; i++) {
		const int64_t slot = (static_cast<int64_t>(number) - 1) * 4 + i;
		const int svid = f.integer();
		const int elevation = f.integer();
		const int azimuth = f.integer();
		const int snr = f.integer();

		if (slot >= 0 && slot < GPS_SAT_INFO_MAX) {
			_satellite_info->svid[slot] = static_cast<uint8_t>(svid);
			_satellite_info->prn[slot] = 0;
			_satellite_info->elevation[slot] = static_cast<uint8_t>(elevation);
			_satellite_info->azimuth[slot] = static_cast<uint8_t>(azimuth);
			_satellite_info->snr[slot] = static_cast<uint8_t>(snr);
			_satellite_info->used[slot] = snr > 0;
		}
	}
}

// Returns 1 when a position was stored, 2 when a satellite cycle was completed and 0 otherwise.
// Command replies give 0 and report through _command_state instead.
int GPSDriverAshtech::handleMessage(int len)
{
	const char *s = _rx_buffer;

	// Guarantees the characters that type_is compares at positions 3 to 5 and the start of the
	// fields at position 6.
	if (len < 7) {
		return 0;
	}

	sensor_gps_s &g = *_gps_position;
	const int commas = NMEAFields::countCommas(s);
	auto starts = [s](const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; };
	// Skips the two-letter talker, so "$GPZDA" and "$GNZDA" both match; a 'P' right after the '$'
	// marks a proprietary sentence and is excluded.
	auto type_is = [s](const char *type) { return s[1] != 'P' && memcmp(s + 3, type, 3) == 0; };
	int ret = 0;

	if (type_is("ZDA") && commas == 6) {
		NMEAFields f(s + 6);
		const double utc_time = f.number();
		const int day = f.integer();
		const int month = f.integer();
		const int year = f.integer();
		int hour = 0;
		int minute = 0;
		double seconds = 0.0;
		const bool valid = gps_split_time_of_day(utc_time, hour, minute, seconds);
		const int64_t epoch = valid ? gps_utc_epoch(year, month, day, hour, minute, static_cast<int>(seconds)) : 0;

		// An unusable date clears the reported time instead of leaving the old one, and the clock
		// is not set.
		if (!gps_epoch_usable(epoch)) {
			g.time_utc_usec = 0;

		} else {
			// Whole seconds are already in the epoch, so just the fraction is added: 59.25 s
			// contributes 250000 microseconds here.
			const int64_t usec = static_cast<int64_t>(lround((seconds - static_cast<int>(seconds)) * 1e6));
			timespec ts{};
			ts.tv_sec = static_cast<time_t>(epoch);
			ts.tv_nsec = static_cast<long>(usec * 1000);
			setClock(ts);
			g.time_utc_usec = static_cast<uint64_t>(epoch * 1000000 + usec);
		}

		_last_timestamp_time = gps_absolute_time();

	} else if (type_is("GGA") && commas == 14 && !_got_pashr_pos_message) {
		NMEAFields f(s + 6);
		f.skip(); // time
		const double lat = f.number();
		const char ns = f.character();
		const double lon = f.number();
		const char ew = f.character();
		const int quality = f.integer();
		f.skip(); // satellites
		f.skip(); // HDOP
		const double altitude = f.number();
		g.latitude_deg = nmea_degrees(lat, ns);
		g.longitude_deg = nmea_degrees(lon, ew);
		g.altitude_msl_m = altitude;
		// Quality 1 becomes fix type 3, 2 becomes 4 and 4 (RTK fixed) becomes 6. Quality 5 (RTK
		// float) stays 5, as adding 2 would rank it above fixed.
		g.fix_type = static_cast<uint8_t>(quality == 0 ? 0 : (quality == 5 ? 5 : quality + 2));
		g.timestamp = gps_absolute_time();
		g.vel_m_s = 0.f;
		g.vel_n_m_s = 0.f;
		g.vel_e_m_s = 0.f;
		g.vel_d_m_s = 0.f;
		g.vel_ned_valid = true;
		g.c_variance_rad = 0.1f;
		_rate_count_lat_lon++;
		ret = 1;

	} else if (starts("$GPHDT,") && commas == 2) {
		NMEAFields f(s + 6);
		const double heading = f.number();
		// The offset is in radians, so it is subtracted after the conversion and before the wrap.
		g.heading = gps_wrap_heading(gps_deg_to_rad(static_cast<float>(heading)) - _heading_offset);

	} else if (starts("$PASHR,POS,") && commas == 18) {
		// Nothing in this class clears this flag, so GGA stays ignored for the rest of the
		// object's life, even after another configure().
		_got_pashr_pos_message = true;
		NMEAFields f(s + 10);
		const int mode = f.integer();
		const int satellites = f.integer();
		f.skip(); // time
		// Emptiness has to be tested before number() consumes the field.
		const bool have_lat = !f.nextEmpty();
		const double lat = f.number();
		const char ns = f.character();
		const bool have_lon = !f.nextEmpty();
		const double lon = f.number();
		const char ew = f.character();
		const bool have_alt = !f.nextEmpty();
		const double altitude = f.number();
		f.skip(); // age of corrections
		const double course_deg = f.number();
		const double knots = f.number();
		const double vertical = f.number();
		f.skip(); // PDOP
		const double hdop = f.number();
		const double vdop = f.number();

		g.latitude_deg = nmea_degrees(lat, ns);
		g.longitude_deg = nmea_degrees(lon, ew);
		g.altitude_msl_m = altitude;
		g.hdop = static_cast<float>(hdop);
		g.vdop = static_cast<float>(vdop);
		g.satellites_used = static_cast<uint8_t>(satellites < 0 ? 0 : (satellites > 255 ? 255 : satellites));

		if (have_lat && have_lon && have_alt) {
			switch (mode) {
			case 9:
			case 10: g.fix_type = 4; break;     // differential

			case 12:
			case 22: g.fix_type = 5; break;     // RTK float

			case 13:
			case 23: g.fix_type = 6; break;     // RTK fixed

			// Mode 0 gives fix type 3 and mode 1 gives 4.
			default: g.fix_type = static_cast<uint8_t>(mode + 3); break;
			}

		} else {
			g.fix_type = 0;
		}

		g.timestamp = gps_absolute_time();
		const float course = gps_deg_to_rad(static_cast<float>(course_deg));
		// For example, 1.9438 knots at a course of 90 degrees is about 1 m/s east and 0 north.
		const float speed = static_cast<float>(knots) * kAshtechKnotsToMs;
		g.vel_m_s = speed;
		g.vel_n_m_s = speed * cosf(course);
		g.vel_e_m_s = speed * sinf(course);
		// The sentence counts upwards as positive, the field downwards: 0.5 becomes -0.5.
		g.vel_d_m_s = -static_cast<float>(vertical);
		g.cog_rad = course;
		g.vel_ned_valid = true;
		g.c_variance_rad = 0.1f;
		_rate_count_lat_lon++;
		_rate_count_vel++;
		// Zero or negative once a ZDA has come: a position 40 ms after it gives -40000.
		g.timestamp_time_relative = static_cast<int32_t>(_last_timestamp_time - g.timestamp);
		ret = 1;

	} else if (type_is("GST") && commas == 8) {
		NMEAFields f(s + 6);

		// Time, RMS and the three error ellipse fields come before the latitude, longitude and
		// altitude errors.
		for (int i = 0; i < 5; i++) {
			f.skip();
		}

		const double lat_err = f.number();
		const double lon_err = f.number();
		const double alt_err = f.number();
		// Errors of 0.3 and 0.4 combine to 0.5.
		g.eph = static_cast<float>(sqrt(lat_err * lat_err + lon_err * lon_err));
		g.epv = static_cast<float>(alt_err);
		g.s_variance_m_s = 0.f;

	} else if (starts("$GPGSV,")) {
		handleGsv(s + 6);
		NMEAFields f(s + 6);
		const int messages = f.integer();
		const int number = f.integer();
		const int in_view = f.integer();

		// The totals are taken from the last sentence of a cycle, so the caller hears of
		// satellites once per cycle.
		if (number >= 1 && number == messages) {
			g.satellites_used = static_cast<uint8_t>(in_view < 0 ? 0 : (in_view > 255 ? 255 : in_view));

			if (_satellite_info != nullptr) {
				_satellite_info->count = static_cast<uint8_t>(in_view < GPS_SAT_INFO_MAX ? (in_view < 0 ? 0 : in_view)
							 : GPS_SAT_INFO_MAX);
				_satellite_info->timestamp = gps_absolute_time();
				ret = 2;
			}
		}

	} else if (starts("$PASHR,NAK")) {
		// A refusal ends whichever wait is running, while the replies below must match the awaited
		// command.
		if (_command_state == NMEACommandState::waiting) {
			_command_state = NMEACommandState::nack;
		}

	} else if (starts("$PASHR,ACK")) {
		if (_command_state == NMEACommandState::waiting && _waiting_for_command == NMEACommand::Acked) {
			_command_state = NMEACommandState::received;
		}

	} else if (starts("$PASHR,PRT,") && commas == 3) {
		if (_command_state == NMEACommandState::waiting && _waiting_for_command == NMEACommand::PRT) {
			// "$PASHR,PRT," is 11 characters long, so index 11 is the port letter.
			_port = s[11];
			_command_state = NMEACommandState::received;
		}

	} else if (starts("$PASHR,RID,")) {
		if (_command_state == NMEACommandState::waiting && _waiting_for_command == NMEACommand::RID) {
			_board = strncmp(s + 11, "MB2", 3) == 0 ? AshtechBoard::trimble_mb_two : AshtechBoard::other;
			_command_state = NMEACommandState::received;
		}

	} else if (starts("$PASHR,RECEIPT,")) {
		if (_command_state == NMEACommandState::waiting && _waiting_for_command == NMEACommand::RECEIPT) {
			_command_state = NMEACommandState::received;
		}
	}

	return ret;
}

int GPSDriverAshtech::receive(unsigned timeout)
{
	const uint64_t start = gps_absolute_time();

	for (;;) {
		while (_read_pos < _read_len) {
			const uint8_t b = _read_buf[_read_pos++];

			// The RTCM parser sees each byte first. When a frame completes, the framing is reset
			// too, so binary bytes do not linger as the start of a sentence.
			if (_rtcm_parsing != nullptr && _rtcm_parsing->addByte(b)) {
				gotRTCMMessage(_rtcm_parsing->message(), _rtcm_parsing->messageLength());
				_rtcm_parsing->reset();
				_framing.reset();
				continue;
			}

			const int len = _framing.parseChar(b);

			if (len > 0) {
				// Discards what the RTCM parser collected from the bytes of this sentence.
				if (_rtcm_parsing != nullptr) {
					_rtcm_parsing->reset();
				}

				const int ret = handleMessage(len);

				if (ret > 0) {
					return ret;
				}
			}
		}

		// The timeout is doubled both here and in the limit below: 100 allows 200 ms.
		const int n = read(_read_buf, sizeof(_read_buf), static_cast<int>(timeout) * 2);

		if (n < 0) {
			_read_len = 0;
			_read_pos = 0;
			return -1;
		}

		_read_len = n;
		_read_pos = 0;

		// Tested after the new bytes are recorded, so those that arrive too late are parsed by the
		// next call.
		if (gps_absolute_time() > start + static_cast<uint64_t>(timeout) * 2000) {
			return -1;
		}
	}
}
