/*
 * Plays three satellite receivers on a simulated serial port. At an epoch, on_epoch() packs the
 * GnssSolution into a zeroed buffer at fixed offsets, scaled to the message's units, and framing
 * adds header and checksum before send(). Text commands go the other way: on_byte() gathers them
 * in _line, and a complete line is recorded and may change which messages later epochs send, or
 * how often. The ERB model takes no input.
 */
#include "binary_receiver_models.hpp"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace binary_receivers
{
namespace
{

// Copies exactly sizeof(T) bytes in the host's byte order, with no alignment needed at offset.
// Callers name T explicitly because it, not the argument's own type, sets the width of the field.
template<typename T>
void put(uint8_t *p, size_t offset, T value)
{
	memcpy(p + offset, &value, sizeof(T));
}

// Two sums modulo 256, where b adds up the successive values of a and so depends on the order of
// the bytes: 1, 2 gives a = 3, b = 4, while 2, 1 gives a = 3, b = 5.
void fletcher(const uint8_t *p, size_t len, uint8_t &a, uint8_t &b)
{
	a = 0;
	b = 0;

	for (size_t i = 0; i < len; i++) {
		a = static_cast<uint8_t>(a + p[i]);
		b = static_cast<uint8_t>(b + a);
	}
}

// Bitwise reflected CRC-32 that starts at 0 and is not inverted at the end, so its results differ
// from those of the common zlib crc32().
uint32_t crc32_of(const uint8_t *p, size_t len)
{
	uint32_t crc = 0;

	for (size_t i = 0; i < len; i++) {
		crc ^= p[i];

		for (int k = 0; k < 8; k++) {
			crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
		}
	}

	return crc;
}

// Reads "<command> <argument>" lines; calls handle for each complete one.
template<typename Handler>
void collect_line(std::string &line, uint8_t b, Handler handle)
{
	const char c = static_cast<char>(b);

	if (c == '\n') {
		if (!line.empty() && line.back() == '\r') {
			line.pop_back();
		}

		// The handler gets the collecting buffer itself, so it must be done with the text before
		// the clear below. Empty lines are handed over too.
		handle(line);
		line.clear();

	} else if (line.size() < 200) {
		// Characters past the 200th are dropped, which bounds the buffer; the shortened line is
		// still handed over at its line feed.
		line += c;
	}
}

} // namespace
} // namespace binary_receivers

// ---- ERB ----

ErbReceiverModel::ErbReceiverModel(uint32_t baud) : SerialReceiverModel("erb", baud, 200)
{
}

// The payload may have at most 57 bytes, as 7 bytes of framing share the 64-byte buffer; the
// longest one sent here has 44.
void ErbReceiverModel::frame(uint8_t id, const uint8_t *payload, uint16_t len)
{
	uint8_t f[64];
	f[0] = 'E';
	f[1] = 'R';
	f[2] = id;
	binary_receivers::put<uint16_t>(f, 3, len);
	memcpy(f + 5, payload, len);
	uint8_t a;
	uint8_t b;
	// The sums cover id, length and payload (len + 3 bytes from f + 2), but not the two leading
	// letters.
	binary_receivers::fletcher(f + 2, static_cast<size_t>(len) + 3, a, b);
	f[5 + len] = a;
	f[6 + len] = b;
	send(f, static_cast<size_t>(len) + 7);
}

void ErbReceiverModel::on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us)
{
	const uint32_t t = s.gps_itow_ms;
	uint8_t p[44] {};

	// True only for epochs on a whole second, so one in five when they fall on a 200 ms grid.
	if (epoch_us % 1000000 == 0) {
		binary_receivers::put<uint32_t>(p, 0, t);
		p[4] = 0;
		p[5] = 1;
		p[6] = 0;
		frame(1, p, 7);
	}

	memset(p, 0, sizeof(p));
	binary_receivers::put<uint32_t>(p, 0, t);
	binary_receivers::put<uint16_t>(p, 4, s.gps_week);
	// The two special types are tested first because the last test takes any other non-zero type:
	// 6 gives 3, 5 gives 2, 3 gives 1.
	p[6] = s.fix_type == 6 ? 3 : s.fix_type == 5 ? 2 : s.fix_type != 0 ? 1 : 0;
	p[7] = s.fix_type != 0 ? 1 : 0;
	p[8] = s.satellites;
	frame(3, p, 9);

	memset(p, 0, sizeof(p));
	binary_receivers::put<uint32_t>(p, 0, t);
	// Dilutions go out in hundredths: 1.25 becomes 125.
	binary_receivers::put<uint16_t>(p, 4, static_cast<uint16_t>(lroundf(s.pdop * 100.f)));
	binary_receivers::put<uint16_t>(p, 6, static_cast<uint16_t>(lroundf(s.pdop * 100.f)));
	binary_receivers::put<uint16_t>(p, 8, static_cast<uint16_t>(lroundf(s.vdop * 100.f)));
	binary_receivers::put<uint16_t>(p, 10, static_cast<uint16_t>(lroundf(s.hdop * 100.f)));
	frame(4, p, 12);

	memset(p, 0, sizeof(p));
	binary_receivers::put<uint32_t>(p, 0, t);
	// Longitude comes before latitude here, both as doubles in degrees; the two accuracies at the
	// end are in millimetres.
	binary_receivers::put<double>(p, 4, s.longitude_deg);
	binary_receivers::put<double>(p, 12, s.latitude_deg);
	binary_receivers::put<double>(p, 20, s.altitude_ellipsoid_m);
	binary_receivers::put<double>(p, 28, s.altitude_msl_m);
	binary_receivers::put<uint32_t>(p, 36, static_cast<uint32_t>(lroundf(s.eph_m * 1000.f)));
	binary_receivers::put<uint32_t>(p, 40, static_cast<uint32_t>(lroundf(s.epv_m * 1000.f)));
	frame(2, p, 44);

	memset(p, 0, sizeof(p));
	binary_receivers::put<uint32_t>(p, 0, t);
	binary_receivers::put<int32_t>(p, 4, static_cast<int32_t>(lroundf(s.vel_n_m_s * 100.f)));
	binary_receivers::put<int32_t>(p, 8, static_cast<int32_t>(lroundf(s.vel_e_m_s * 100.f)));
	binary_receivers::put<int32_t>(p, 12, static_cast<int32_t>(lroundf(s.vel_d_m_s * 100.f)));
	binary_receivers::put<uint32_t>(p, 16, static_cast<uint32_t>(lroundf(s.ground_speed_m_s * 100.f)));
	// Unlike the speeds in cm/s, the course is in 1e-5 degree: 90 degrees becomes 9000000. The
	// double constant keeps the product from being rounded to float precision.
	binary_receivers::put<int32_t>(p, 20, static_cast<int32_t>(lround(s.course_deg * 1e5)));
	binary_receivers::put<uint32_t>(p, 24, static_cast<uint32_t>(lroundf(s.speed_accuracy_m_s * 100.f)));
	frame(5, p, 28);
}

// ---- Femtomes ----

FemtomesReceiverModel::FemtomesReceiverModel(bool licensed_20hz) :
	SerialReceiverModel("femtomes", 115200, 50), _licensed_20hz(licensed_20hz)
{
}

void FemtomesReceiverModel::on_byte(uint8_t b, uint64_t now_us)
{
	binary_receivers::collect_line(_line, b, [this](const std::string & line) { handle_line(line); });
}

// While refusing() holds, a line is neither recorded nor answered. Otherwise it is recorded first,
// so commands() also shows lines that get an error or no reply.
void FemtomesReceiverModel::handle_line(const std::string &line)
{
	if (refusing()) {
		return;
	}

	_commands.push_back(line);

	if (line == "UNLOGALL THISPORT") {
		_solution_ms = 0;
		_status_ms = 0;
		reply_text("<UNLOGALL OK\r\n");

	} else if (line == "VERSION") {
		reply_text("<VERSION OK\r\n<VERSION FEMTOMES 2.1\r\n");

	} else if (line.compare(0, 4, "LOG ") == 0) {
		// "LOG UAVGPSB 0.05" gives the log name UAVGPSB and 50 ms. Without a second space the
		// period is 1 s; text that atof() cannot read gives 0, which the check below turns down.
		const size_t space = line.find(' ', 4);
		const std::string log = line.substr(4, space == std::string::npos ? std::string::npos : space - 4);
		const double period = space == std::string::npos ? 1.0 : atof(line.c_str() + space + 1);
		const uint32_t ms = static_cast<uint32_t>(lround(period * 1000.0));

		// No log may be faster than 50 ms, and the licence matters only for the solution log below
		// 100 ms. A request turned down leaves the earlier period in force.
		if ((log != "UAVGPSB" && log != "UAVSTATUSB") || ms < 50 || (log == "UAVGPSB" && ms < 100 && !_licensed_20hz)) {
			reply_text("<LOG ERROR\r\n");
			return;
		}

		(log == "UAVGPSB" ? _solution_ms : _status_ms) = ms;
		reply_text("<LOG OK\r\n");
	}
}

// Adds a 28-byte header and a 4-byte CRC, so the 300-byte buffer takes payloads up to 268 bytes;
// the longest, a status log of 24 satellites, has 228. Header bytes not set here stay 0.
void FemtomesReceiverModel::frame(uint16_t id, const uint8_t *payload, uint16_t len, const GnssSolution &s)
{
	uint8_t f[300] {};
	f[0] = 0xAA;
	f[1] = 0x44;
	f[2] = 0x12;
	f[3] = 28;
	binary_receivers::put<uint16_t>(f, 4, id);
	binary_receivers::put<uint16_t>(f, 8, len);
	// One counter serves both logs and wraps from 65535 to 0.
	binary_receivers::put<uint16_t>(f, 10, _sequence++);
	binary_receivers::put<uint16_t>(f, 14, s.gps_week);
	binary_receivers::put<uint32_t>(f, 16, s.gps_itow_ms);
	memcpy(f + 28, payload, len);
	binary_receivers::put<uint32_t>(f, 28u + len, binary_receivers::crc32_of(f, 28u + len));
	send(f, 32u + len);
}

void FemtomesReceiverModel::on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us)
{
	const uint64_t ms = epoch_us / 1000;

	// A log is due when the epoch time is a multiple of its period. With epochs 50 ms apart, a
	// period of 75 ms would thus be sent only every 150 ms.
	if (_solution_ms != 0 && ms % _solution_ms == 0) {
		uint8_t p[88] {};
		binary_receivers::put<uint64_t>(p, 0, static_cast<uint64_t>(s.utc_us));
		binary_receivers::put<int32_t>(p, 8, static_cast<int32_t>(lround(s.latitude_deg * 1e7)));
		binary_receivers::put<int32_t>(p, 12, static_cast<int32_t>(lround(s.longitude_deg * 1e7)));
		binary_receivers::put<int32_t>(p, 16, static_cast<int32_t>(lround(s.altitude_msl_m * 1e3)));
		binary_receivers::put<int32_t>(p, 20, static_cast<int32_t>(lround(s.altitude_ellipsoid_m * 1e3)));
		binary_receivers::put<float>(p, 24, s.speed_accuracy_m_s);
		binary_receivers::put<float>(p, 28, s.course_accuracy_deg * static_cast<float>(M_PI / 180.0));
		binary_receivers::put<float>(p, 32, s.eph_m);
		binary_receivers::put<float>(p, 36, s.epv_m);
		binary_receivers::put<float>(p, 40, s.hdop);
		binary_receivers::put<float>(p, 44, s.vdop);
		binary_receivers::put<int32_t>(p, 48, 88);
		binary_receivers::put<int32_t>(p, 52, 12);
		binary_receivers::put<float>(p, 56, s.ground_speed_m_s);
		binary_receivers::put<float>(p, 60, s.vel_n_m_s);
		binary_receivers::put<float>(p, 64, s.vel_e_m_s);
		binary_receivers::put<float>(p, 68, s.vel_d_m_s);
		binary_receivers::put<float>(p, 72, s.course_deg * static_cast<float>(M_PI / 180.0));
		binary_receivers::put<int32_t>(p, 76, 0);
		// fmodf() keeps the sign of the yaw, so negative results are moved up a turn: -90 becomes
		// 270.
		float heading = fmodf(s.yaw_deg, 360.f);
		binary_receivers::put<float>(p, 80, heading < 0.f ? heading + 360.f : heading);
		p[84] = s.fix_type;
		p[85] = s.fix_type != 0;
		p[86] = s.satellites;
		p[87] = 6; // dual-antenna heading
		frame(8001, p, sizeof(p), s);
	}

	if (_status_ms != 0 && ms % _status_ms == 0) {
		uint8_t p[36 + 8 * 24] {};
		// The payload buffer has room for 24 entries of 8 bytes. Only the used ones are sent: 10
		// satellites make 36 + 80 = 116 bytes.
		const unsigned n = s.satellites < 24 ? s.satellites : 24;
		binary_receivers::put<uint32_t>(p, 32, n);

		for (unsigned i = 0; i < n; i++) {
			const GnssSatellite sat = gnss_satellite(i);
			uint8_t *b = p + 36 + 8 * i;
			b[0] = sat.svid;
			b[1] = sat.svid;
			b[2] = sat.cno_dbhz;
			b[3] = sat.elevation_deg;
			binary_receivers::put<int16_t>(b, 4, static_cast<int16_t>(sat.azimuth_deg));
		}

		frame(8017, p, static_cast<uint16_t>(36 + 8 * n), s);
	}
}

// ---- MTK ----

MtkReceiverModel::MtkReceiverModel(uint8_t revision) : SerialReceiverModel("mtk", 38400, 1000), _revision(revision)
{
}

void MtkReceiverModel::on_byte(uint8_t b, uint64_t now_us)
{
	binary_receivers::collect_line(_line, b, [this](const std::string & line) {
		if (refusing()) {
			return;
		}

		_commands.push_back(line);

		// Only this exact sentence, checksum included, changes the rate; other lines are just
		// recorded.
		if (line == "$PMTK220,200*2C") {
			set_period_ms(200);
		}
	});
}

void MtkReceiverModel::on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us)
{
	uint8_t f[37] {};
	f[0] = _revision == 16 ? 0xD0 : 0xD1;
	f[1] = 0xDD;
	uint8_t *p = f + 2;
	// The revision selects both the first sync byte and this scale, so the two must change
	// together. At 1e7 a longitude of 180 degrees is 1.8e9, which still fits in int32_t.
	const double scale = _revision == 16 ? 1e6 : 1e7;
	p[0] = 0x20;
	binary_receivers::put<int32_t>(p, 1, static_cast<int32_t>(lround(s.latitude_deg * scale)));
	binary_receivers::put<int32_t>(p, 5, static_cast<int32_t>(lround(s.longitude_deg * scale)));
	binary_receivers::put<uint32_t>(p, 9, static_cast<uint32_t>(lround(s.altitude_msl_m * 100.0)));
	binary_receivers::put<uint32_t>(p, 13, static_cast<uint32_t>(lroundf(s.ground_speed_m_s * 100.f)));
	binary_receivers::put<int32_t>(p, 17, static_cast<int32_t>(lroundf(s.course_deg * 100.f)));
	p[21] = s.satellites;
	// 0 becomes 1 (no fix) and 2 stays 2; any other type is sent as 3.
	p[22] = s.fix_type == 0 ? 1 : (s.fix_type == 2 ? 2 : 3);
	// Decimal digits as day, month, year: 5 March 2024 is 50324. The time below is packed alike,
	// down to milliseconds: 12:34:56.789 is 123456789.
	binary_receivers::put<uint32_t>(p, 23, static_cast<uint32_t>(s.day * 10000 + s.month * 100 + s.year % 100));
	binary_receivers::put<uint32_t>(p, 27, static_cast<uint32_t>(s.hour * 10000000 + s.minute * 100000 + s.second * 1000
			+ s.utc_nano / 1000000));
	binary_receivers::put<uint16_t>(p, 31, static_cast<uint16_t>(lroundf(s.hdop * 100.f)));
	// The sums land right behind the 33 bytes they cover, so writing them does not disturb the
	// input.
	binary_receivers::fletcher(p, 33, p[33], p[34]);
	send(f, sizeof(f));
}

} // namespace sim
} // namespace vyr
