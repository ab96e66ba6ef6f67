/*
 * Decodes a mixed stream of NMEA sentences, Unicore messages and, when asked for, RTCM frames into
 * one position record and an optional satellite record. receive offers each byte to the parsers;
 * handleMessage fills in the fields a sentence carries and sets flags for what has arrived. A
 * solution is reported once both a position and a velocity have been flagged, after which those
 * two flags start over. Unicore headings and velocities write to the same record and flags
 * directly from receive. configure finds the baud rate by running receive at each candidate rate.
 */
#include "nmea.h"

#include <math.h>
#include <new>
#include <string.h>

namespace
{

constexpr int kNmeaReadBufferSize = 150;
constexpr uint64_t kUnicoreHeadingTimeoutUs = 1000000;
// One knot is 1852 m in 3600 s.
constexpr float kNmeaKnotsToMs = 0.514444f;
constexpr unsigned kNmeaProbeRates[] = {9600, 19200, 38400, 57600, 115200, 230400};

} // namespace

GPSDriverNMEA::GPSDriverNMEA(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position,
			     satellite_info_s *satellite_info, float heading_offset) :
	GPSHelper(callback, callback_user),
	_gps_position(gps_position),
	_satellite_info(satellite_info),
	_heading_offset(heading_offset)
{
}

GPSDriverNMEA::~GPSDriverNMEA()
{
	delete _rtcm_parsing;
}

int GPSDriverNMEA::configure(unsigned &baudrate, const GPSConfig &config)
{
	_output_mode = config.output_mode;

	if (_output_mode != OutputMode::GPS) {
		GPS_WARN("RTCM output have to be configured manually");

		// Created once and kept across later calls. If the allocation fails the pointer stays null
		// and receive works without RTCM.
		if (_rtcm_parsing == nullptr) {
			_rtcm_parsing = new (std::nothrow) RTCMParsing();
		}

		if (_rtcm_parsing != nullptr) {
			_rtcm_parsing->reset();
		}
	}

	auto try_rate = [this](unsigned rate) {
		setBaudrate(rate);
		// Drops a partial sentence left over from the previous rate.
		_framing.reset();
		const int ret = receive(400);
		gps_usleep(2000);
		// A receiver that sends positions but no velocity makes receive time out with -1, so the
		// position count is accepted as proof of the rate as well.
		return _rate_count_lat_lon > 0 || ret > 0;
	};

	if (baudrate > 0 && try_rate(baudrate)) {
		return 0;
	}

	for (unsigned rate : kNmeaProbeRates) {
		if (try_rate(rate)) {
			baudrate = rate;
			return 0;
		}
	}

	// Nothing heard: keep listening at the given rate (115200 when none was given).
	if (baudrate == 0) {
		baudrate = 115200;
	}

	// Silence is not reported as a failure: the result is that of setting the rate, so a receiver
	// that starts sending later can still be heard.
	return setBaudrate(baudrate);
}

void GPSDriverNMEA::handleHeading(float heading_deg, float heading_stddev_deg)
{
	// The offset is in radians, so it is subtracted after the conversion and before the wrap.
	const float heading = gps_deg_to_rad(heading_deg) - _heading_offset;
	_gps_position->heading = gps_wrap_heading(heading);
	_gps_position->heading_accuracy = gps_deg_to_rad(heading_stddev_deg);
}

// Compares hhmmss values as plain numbers. After 235959.8 a time of 0.2 is smaller by 235959.6,
// more than 120000, and counts as newer. An equal time does not, so sentences repeating one fix
// time are not counted twice.
bool GPSDriverNMEA::isNewer(double utc_time, double last)
{
	// A time more than 12 hours earlier is of the next day.
	return utc_time > last || last - utc_time > 120000.0;
}

void GPSDriverNMEA::setUtcTime(int year, int month, int day, double utc_time)
{
	int hour = 0;
	int minute = 0;
	double seconds = 0.0;
	const bool valid = gps_split_time_of_day(utc_time, hour, minute, seconds);
	const int whole = static_cast<int>(seconds);
	// An invalid time of day becomes epoch 0, which the next test turns into "no time".
	const int64_t epoch = valid ? gps_utc_epoch(year, month, day, hour, minute, whole) : 0;

	if (!gps_epoch_usable(epoch)) {
		_gps_position->time_utc_usec = 0;

	} else {
		// The fraction is kept apart from the whole seconds: 19.25 gives 19 in the epoch and
		// 250000 us here.
		const int64_t usec = static_cast<int64_t>(lround((seconds - whole) * 1e6));

		// The clock is offered once, with the first usable time; later sentences update the record
		// alone.
		if (!_clock_set) {
			timespec ts{};
			ts.tv_sec = static_cast<time_t>(epoch);
			ts.tv_nsec = static_cast<long>(usec * 1000);
			setClock(ts);
			_clock_set = true;
		}

		_gps_position->time_utc_usec = static_cast<uint64_t>(epoch * 1000000 + usec);
	}

	// Taken even when the time was unusable; handleMessage uses it for the offset between the time
	// sentence and the position.
	_last_timestamp_time = gps_absolute_time();
	_TIME_received = true;
}

void GPSDriverNMEA::handleGsv(const char *fields, char talker0, char talker1)
{
	NMEAFields f(fields);
	const int messages = f.integer();
	const int number = f.integer();
	const int in_view = f.integer();

	// Slot numbers are computed from these two values, so a message number outside its series is
	// dropped before it changes anything.
	if (number < 1 || number > messages) {
		return;
	}

	// Each constellation keeps its own count, and BeiDou is known under two talkers. Another
	// talker leaves the pointer null: its satellites are recorded but not added to the total.
	uint8_t *counter = nullptr;

	if (talker0 == 'G' && talker1 == 'P') {
		counter = &_sat_num_gpgsv;

	} else if (talker0 == 'G' && talker1 == 'L') {
		counter = &_sat_num_glgsv;

	} else if (talker0 == 'G' && talker1 == 'A') {
		counter = &_sat_num_gagsv;

	} else if (talker0 == 'G' && talker1 == 'B') {
		counter = &_sat_num_gbgsv;

	} else if (talker0 == 'B' && talker1 == 'D') {
		counter = &_sat_num_bdgsv;
	}

	if (counter != nullptr) {
		*counter = static_cast<uint8_t>(in_view > 255 ? 255 : (in_view < 0 ? 0 : in_view));
	}

	// Rebuilt from the latest count of each constellation, so a repeated series replaces its share
	// and does not add to it.
	_sat_num_gsv = static_cast<uint8_t>(_sat_num_gpgsv + _sat_num_glgsv + _sat_num_gagsv + _sat_num_gbgsv + _sat_num_bdgsv);

	if (_satellite_info != nullptr) {
		if (number == 1) {
			// A new series: nothing of the last one is left.
			memset(_satellite_info, 0, sizeof(*_satellite_info));
		}

		int64_t in_this = 4;

		if (number == messages) {
			// The last message carries the remainder: 10 satellites in 3 messages leave 10 - 2 * 4
			// = 2.
			in_this = in_view - (static_cast<int64_t>(messages) - 1) * 4;
		}

		in_this = in_this < 0 ? 0 : (in_this > 4 ? 4 : in_this);

		for (int i = 0; i < in_this; i++) {
			const int64_t slot = (static_cast<int64_t>(number) - 1) * 4 + i;
			const int svid = f.integer();
			const int elevation = f.integer();
			const int azimuth = f.integer();
			const int snr = f.integer();

			// Satellites beyond the record's capacity are parsed but not stored.
			if (slot >= 0 && slot < GPS_SAT_INFO_MAX) {
				_satellite_info->svid[slot] = static_cast<uint8_t>(svid);
				_satellite_info->elevation[slot] = static_cast<uint8_t>(elevation);
				_satellite_info->azimuth[slot] = static_cast<uint8_t>(azimuth);
				_satellite_info->snr[slot] = static_cast<uint8_t>(snr);
				_satellite_info->used[slot] = snr > 0;
			}
		}
	}

	if (number == messages) {
		_SVNUM_received = true;
		_SVINFO_received = true;

		if (_satellite_info != nullptr) {
			_satellite_info->count = GPS_SAT_INFO_MAX;
			_satellite_info->timestamp = gps_absolute_time();
		}
	}
}

int GPSDriverNMEA::handleMessage(int len)
{
	const char *s = _rx_buffer;

	// Seven characters are the dollar sign, talker, type and first comma, so the fixed offsets
	// used below lie inside the sentence.
	if (len < 7) {
		return 0;
	}

	const int commas = NMEAFields::countCommas(s);
	const char *fields = s + 6; // the comma after "$ttXXX"
	sensor_gps_s &g = *_gps_position;
	int ret = 0;
	// Compares the type and ignores the talker, so GPGGA and GNGGA take the same branch.
	auto type_is = [s](const char *type) { return memcmp(s + 3, type, 3) == 0; };

	if (type_is("ZDA") && commas == 6) {
		NMEAFields f(fields);
		const double utc_time = f.number();
		const int day = f.integer();
		const int month = f.integer();
		const int year = f.integer();
		setUtcTime(year, month, day, utc_time);

	} else if (type_is("GLL") && commas >= 7) {
		NMEAFields f(fields);
		const double lat = f.number();
		const char ns = f.character();
		const double lon = f.number();
		const char ew = f.character();
		const double utc_time = f.number();
		const char status = f.character();
		const char mode = f.character();

		if (status == 'A' && mode == 'A') {
			g.latitude_deg = nmea_degrees(lat, ns);
			g.longitude_deg = nmea_degrees(lon, ew);

			// The first position sentence since the last completed solution sets the timestamp and
			// the count. Later ones still refresh the coordinates but do not count again.
			if (!_POS_received && isNewer(utc_time, _last_POS_timeUTC)) {
				_last_POS_timeUTC = utc_time;
				g.timestamp = gps_absolute_time();
				_POS_received = true;
				_rate_count_lat_lon++;
			}
		}

	} else if ((type_is("GGA") && commas >= 14) || (type_is("GNS") && commas >= 12)) {
		// The two share most of their layout. GNS has mode letters where GGA has the quality
		// digit, and no unit after the altitude.
		const bool gga = type_is("GGA");
		NMEAFields f(fields);
		const double utc_time = f.number();
		const double lat = f.number();
		const char ns = f.character();
		const double lon = f.number();
		const char ew = f.character();
		int quality = 0;

		if (gga) {
			quality = f.integer();

		} else {
			f.skip(); // mode letters
		}

		const int satellites = f.integer();
		const double hdop = f.number(99.9);
		const double altitude = f.number();

		if (gga) {
			f.skip(); // unit
		}

		const double separation = f.number();

		g.latitude_deg = nmea_degrees(lat, ns);
		g.longitude_deg = nmea_degrees(lon, ew);
		g.hdop = static_cast<float>(hdop);
		g.altitude_msl_m = altitude;
		// The separation is the geoid's height above the ellipsoid: 100 m above sea level with a
		// separation of 45 m is 145 m.
		g.altitude_ellipsoid_m = altitude + separation;
		const uint8_t sats = static_cast<uint8_t>(satellites < 0 ? 0 : (satellites > 255 ? 255 : satellites));

		if (gga) {
			_sat_num_gga = sats;
			// Quality 1 becomes 3 and 4 (RTK fixed) becomes 6, while 5 (RTK float) stays 5, which
			// keeps float ranked below fixed.
			g.fix_type = static_cast<uint8_t>(quality == 0 ? 0 : (quality == 5 ? 5 : quality + 2));
			_FIX_received = true;

		} else {
			_sat_num_gns = sats;
		}

		if (!_POS_received && isNewer(utc_time, _last_POS_timeUTC)) {
			_last_POS_timeUTC = utc_time;
			g.timestamp = gps_absolute_time();
			_POS_received = true;
			_rate_count_lat_lon++;
		}

		_ALT_received = true;
		_SVNUM_received = true;
		g.c_variance_rad = 0.1f;

	} else if (type_is("HDT") && commas == 2) {
		NMEAFields f(fields);
		const double heading = f.number();
		// HDT carries no accuracy, so NaN marks it as unknown.
		handleHeading(static_cast<float>(heading), NAN);
		_HEAD_received = true;

	} else if (type_is("RMC") && commas >= 11) {
		NMEAFields f(fields);
		const double utc_time = f.number();
		f.character('V');
		const double lat = f.number();
		const char ns = f.character();
		const double lon = f.number();
		const char ew = f.character();
		const double knots = f.number();
		const double course_deg = f.number();
		const int date = f.integer();

		g.latitude_deg = nmea_degrees(lat, ns);
		g.longitude_deg = nmea_degrees(lon, ew);

		if (!_POS_received && isNewer(utc_time, _last_POS_timeUTC)) {
			_last_POS_timeUTC = utc_time;
			g.timestamp = gps_absolute_time();
			_POS_received = true;
			_rate_count_lat_lon++;
		}

		const float course = gps_deg_to_rad(static_cast<float>(course_deg));
		const float speed = static_cast<float>(knots) * kNmeaKnotsToMs;
		g.cog_rad = gps_wrap_heading(course);
		g.c_variance_rad = 0.1f;
		g.vel_m_s = speed;
		// Course runs clockwise from north, so cosine gives north and sine east: 10 knots at 90
		// degrees is about 5.14 m/s east and 0 north.
		g.vel_n_m_s = speed * cosf(course);
		g.vel_e_m_s = speed * sinf(course);
		g.vel_ned_valid = true;
		g.s_variance_m_s = 0.f;

		if (!_VEL_received && isNewer(utc_time, _last_VEL_timeUTC)) {
			_last_VEL_timeUTC = utc_time;
			_VEL_received = true;
			_rate_count_vel++;
		}

		// Two-digit years: receivers count from 1980 on.
		const int yy = date % 100;
		// Taking the date apart as a number tolerates a leading zero: 050623 is read as 50623 and
		// still gives day 5, month 6, year 23.
		setUtcTime(yy < 80 ? 2000 + yy : 1900 + yy, date / 100 % 100, date / 10000, utc_time);

	} else if (type_is("GST") && commas == 8) {
		NMEAFields f(fields);
		f.skip(); // time
		f.skip(); // rms
		f.skip(); // semi-major
		f.skip(); // semi-minor
		f.skip(); // orientation
		const double lat_err = f.number();
		const double lon_err = f.number();
		const double alt_err = f.number();
		// Horizontal error combines both axes: 3 m and 4 m give 5 m.
		g.eph = static_cast<float>(sqrt(lat_err * lat_err + lon_err * lon_err));
		g.epv = static_cast<float>(alt_err);
		_EPH_received = true;

	} else if (type_is("GSA") && commas >= 17) {
		NMEAFields f(fields);
		f.skip(); // mode
		const int fix_mode = f.integer();

		for (int i = 0; i < 12; i++) {
			f.skip();
		}

		f.skip(); // PDOP
		const double hdop = f.number(99.9);
		const double vdop = f.number(99.9);

		// Mode 1 means no fix and clears the fix type. Modes 2 and 3 leave it alone, because GGA
		// supplies the finer value.
		if (fix_mode < 2) {
			g.fix_type = 0;

		} else {
			g.hdop = static_cast<float>(hdop);
			g.vdop = static_cast<float>(vdop);
		}

		_DOP_received = true;

	} else if (type_is("GSV")) {
		handleGsv(fields, s[1], s[2]);

		if (_SVINFO_received && _satellite_info != nullptr) {
			// The series position is read again because _SVINFO_received stays set after the first
			// complete series; without this test later partial series would report satellite
			// information too.
			NMEAFields f(fields);
			const int messages = f.integer();
			const int number = f.integer();

			if (number == messages) {
				ret |= 2;
			}
		}

	} else if (type_is("VTG") && commas >= 8) {
		// Once an AGRICA velocity has been decoded VTG is passed over, as it would replace that
		// velocity with one derived from speed and course.
		if (!_unicore_velocity_seen) {
			NMEAFields f(fields);
			const double course_deg = f.number();
			f.skip(); // T
			f.skip(); // magnetic course
			f.skip(); // M
			const double knots = f.number();
			const float course = gps_deg_to_rad(static_cast<float>(course_deg));
			const float speed = static_cast<float>(knots) * kNmeaKnotsToMs;
			g.cog_rad = gps_wrap_heading(course);
			g.c_variance_rad = 0.1f;
			g.vel_m_s = speed;
			g.vel_n_m_s = speed * cosf(course);
			g.vel_e_m_s = speed * sinf(course);
			g.vel_ned_valid = true;
			g.s_variance_m_s = 0.f;
			_VEL_received = true;
			_rate_count_vel++;
		}
	}

	// The GGA count wins. While it is 0, the larger of the GNS count and the satellites in view
	// stands in.
	if (_sat_num_gga > 0) {
		g.satellites_used = _sat_num_gga;

	} else if (_SVNUM_received && _SVINFO_received && _FIX_received) {
		g.satellites_used = _sat_num_gns > _sat_num_gsv ? _sat_num_gns : _sat_num_gsv;
	}

	if (_VEL_received && _POS_received) {
		// Negative when the time sentence came before the position: 900 us against 1000 us gives
		// -100.
		g.timestamp_time_relative = static_cast<int32_t>(_last_timestamp_time - g.timestamp);
		_VEL_received = false;
		_POS_received = false;
		ret |= 1;
	}

	return ret;
}

void GPSDriverNMEA::requestUnicoreMessages()
{
	static const char *const requests[] = {
		"GPGGA COM1 0.2\r\n", "UNIAGRICA COM1 0.2\r\n", "UNIHEADINGA COM1 0.2\r\n",
		"GPGST COM1 1.0\r\n", "GPGSA COM1 1.0\r\n", "GPRMC COM1 1.0\r\n",
	};

	for (const char *request : requests) {
		write(request, static_cast<int>(strlen(request)));
	}
}

int GPSDriverNMEA::receive(unsigned timeout)
{
	uint8_t buf[kNmeaReadBufferSize];
	const uint64_t start = gps_absolute_time();
	int handled = 0;

	for (;;) {
		const int n = read(buf, sizeof(buf), static_cast<int>(timeout));

		if (n < 0) {
			GPS_WARN("poll_or_read err");
			return -1;
		}

		for (int i = 0; i < n; i++) {
			const uint8_t b = buf[i];

			// A completed RTCM frame is handed on before its parser is reset. The sentence framing
			// restarts as well, since it has been fed the frame's earlier bytes.
			if (_rtcm_parsing != nullptr && _rtcm_parsing->addByte(b)) {
				gotRTCMMessage(_rtcm_parsing->message(), _rtcm_parsing->messageLength());
				_rtcm_parsing->reset();
				_framing.reset();

			} else {
				const int len = _framing.parseChar(b);

				if (len > 0) {
					// Bytes of a complete sentence cannot belong to an RTCM frame, so a frame
					// begun among them is abandoned.
					if (_rtcm_parsing != nullptr) {
						_rtcm_parsing->reset();
					}

					handled |= handleMessage(len);
				}
			}

			// This parser sees every byte, whichever branch above took it, because it keeps its
			// own framing.
			switch (_unicore_parser.parseChar(static_cast<char>(b))) {
			case UnicoreParser::Result::GotHeading: {
					_unicore_heading_received_last = gps_absolute_time();
					const UnicoreParser::Heading &h = _unicore_parser.heading();

					// A deviation of 0 or less gives no heading, yet the arrival time above is
					// still renewed, which holds back new requests.
					if (h.heading_stddev_deg > 0.f) {
						// The reported direction is turned by half a circle: 120 degrees becomes
						// 300 and, with no offset, wraps to -60.
						handleHeading(h.heading_deg + 180.f, h.heading_stddev_deg);
						_HEAD_received = true;
					}

					break;
				}

			case UnicoreParser::Result::GotAgrica: {
					if (gps_absolute_time() - _unicore_heading_received_last > kUnicoreHeadingTimeoutUs) {
						requestUnicoreMessages();
						// Restarts the interval as if a heading had come, so the requests go out
						// about once a second and not with each AGRICA message.
						_unicore_heading_received_last = gps_absolute_time();
					}

					const UnicoreParser::Agrica &a = _unicore_parser.agrica();
					sensor_gps_s &g = *_gps_position;
					g.vel_m_s = a.velocity_m_s;
					g.vel_n_m_s = a.velocity_north_m_s;
					g.vel_e_m_s = a.velocity_east_m_s;
					// The message counts upwards and the record downwards, hence the sign.
					g.vel_d_m_s = -a.velocity_up_m_s;
					// Mean of the three variances: deviations of 0.1, 0.1 and 0.2 give 0.06 / 3 =
					// 0.02.
					g.s_variance_m_s = (a.stddev_velocity_north_m_s * a.stddev_velocity_north_m_s
							    + a.stddev_velocity_east_m_s * a.stddev_velocity_east_m_s
							    + a.stddev_velocity_up_m_s * a.stddev_velocity_up_m_s) / 3.f;
					g.cog_rad = atan2f(a.velocity_east_m_s, a.velocity_north_m_s);
					g.vel_ned_valid = true;
					// Set outside handleMessage, so the solution is completed when the next
					// sentence is handled.
					_VEL_received = true;
					_unicore_velocity_seen = true;
					_rate_count_vel++;
					break;
				}

			default:
				break;
			}
		}

		// Checked after the whole read has been processed, so one call can return 3 for a solution
		// and satellite information together.
		if (handled > 0) {
			return handled;
		}

		if (gps_absolute_time() > start + static_cast<uint64_t>(timeout) * 1000) {
			return -1;
		}
	}
}
