/*
 * u-blox receiver model: the messages of one epoch.
 */
#include "ublox_model.hpp"
#include "ublox_model_tables.hpp"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

// Copies a value into a payload in host byte order, which matches the little-endian UBX fields on
// a little-endian host. memcpy allows any offset without alignment trouble. Callers name T
// explicitly, because it sets how many bytes are written.
template<typename T>
void put(uint8_t *p, size_t offset, T value)
{
	memcpy(p + offset, &value, sizeof(T));
}

int32_t round_i32(double v)
{
	return static_cast<int32_t>(lround(v));
}

// A value in fine units split into a coarse part (units of `ratio` fine ones) and the fine
// remainder, as the high-precision messages carry it.
void split_hp(double fine_units, int ratio, int32_t &coarse, int8_t &fine)
{
	// The total needs 64 bits: 180 degrees in 1e-9 units is 1.8e11. Division truncates towards
	// zero, so both parts carry the same sign: 8.123456789 degrees with ratio 100 gives 81234567
	// and 89, and the negative value gives -81234567 and -89. A reader gets the value back as
	// coarse * ratio + fine.
	const long long total = llround(fine_units);
	coarse = static_cast<int32_t>(total / ratio);
	fine = static_cast<int8_t>(total % ratio);
}

uint8_t pvt_fix_type(const GnssSolution &s)
{
	// Differential and carrier solutions (4 to 6) are reported as a plain 3D fix here; the
	// messages show the difference in their flags.
	return s.fix_type == 0 ? 0 : s.fix_type == 2 ? 2 : 3;
}

} // namespace

// Builds and sends the outputs due at one epoch. Every path advances _epochs, including the silent
// and the repeated ones, so the output dividers keep their phase through a fault.
void UbloxModel::emit_epoch(uint64_t epoch_us)
{
	const ChipFault f = fault();

	if (f == ChipFault::stop) {
		_epochs++;
		return;
	}

	if (f == ChipFault::stale && _last_epoch_len > 0) {
		_out.push(_last_epoch, _last_epoch_len);
		_epochs++;
		return;
	}

	const WorldState w = world().state();
	// The solution has a fix only from _fix_at_us on; epochs before it are still sent, marked as
	// having none.
	const GnssSolution s = gnss_solution(w, epoch_us, epoch_us >= _fix_at_us, *this);
	auto due = [this](int output) {
		const uint8_t rate = _config.rate[output];
		// A rate of 0 switches the output off and is tested first, which also avoids a modulo by
		// zero. A rate of 5 sends at epochs 0, 5, 10 and so on.
		return rate != 0 && _epochs % rate == 0;
	};

	// The stored epoch is dropped before a new one is built. _capturing is set only for an epoch
	// built without a fault, and cleared again once the messages are out.
	_last_epoch_len = 0;
	_capturing = f == ChipFault::none;

	if (_config.out_ubx) {
		if (due(kOutNavPvt)) { out_nav_pvt(s); }

		if (due(kOutNavHpposllh)) { out_nav_hpposllh(s); }

		if (due(kOutNavDop)) { out_nav_dop(s); }

		if (due(kOutNavStatus)) { out_nav_status(s, epoch_us); }

		if (due(kOutMonRf)) { out_mon_rf(); }

		if (due(kOutNavSat)) { out_nav_sat(s); }

		if (due(kOutNavRelposned)) { out_nav_relposned(s, w); }

		if (due(kOutNavPosllh)) { out_nav_posllh(s); }

		if (due(kOutNavSol)) { out_nav_sol(s); }

		if (due(kOutNavVelned)) { out_nav_velned(s); }

		if (due(kOutNavTimeutc)) { out_nav_timeutc(s); }

		if (due(kOutNavSvinfo)) { out_nav_svinfo(s); }

		if (due(kOutMonHw)) { out_mon_hw(); }
	}

	// The NMEA set has no divider here: it goes out at each epoch built while the protocol is on.
	if (_config.out_nmea) {
		out_nmea(s);
	}

	if (_config.out_rtcm) {
		static const struct {
			int output;
			uint16_t message;
		} rtcm[] = {
			{kOutRtcm1005, 1005}, {kOutRtcm1077, 1077}, {kOutRtcm1087, 1087}, {kOutRtcm1097, 1097},
			{kOutRtcm1127, 1127}, {kOutRtcm1230, 1230},
		};

		for (const auto &r : rtcm) {
			if (due(r.output)) {
				out_rtcm(r.message, s);
			}
		}
	}

	_capturing = false;
	_epochs++;
}

void UbloxModel::out_nav_pvt(const GnssSolution &s)
{
	// Zeroed first, so that fields not written below read as zero; the other payloads rely on this
	// too.
	uint8_t p[92] {};
	const bool fix = s.fix_type != 0;
	put<uint32_t>(p, 0, s.gps_itow_ms);
	put<uint16_t>(p, 4, static_cast<uint16_t>(s.year));
	p[6] = static_cast<uint8_t>(s.month);
	p[7] = static_cast<uint8_t>(s.day);
	p[8] = static_cast<uint8_t>(s.hour);
	p[9] = static_cast<uint8_t>(s.minute);
	p[10] = static_cast<uint8_t>(s.second);
	p[11] = fix ? 0x07 : 0x00;                   // validDate, validTime, fullyResolved
	// All ones stands for an unknown time accuracy.
	put<uint32_t>(p, 12, fix ? 30 : 0xFFFFFFFFu); // tAcc ns
	put<int32_t>(p, 16, s.utc_nano);
	p[20] = pvt_fix_type(s);
	uint8_t flags = fix ? 0x01 : 0x00;            // gnssFixOK

	if (s.fix_type >= 4) {
		flags |= 0x02;                        // diffSoln
	}

	// The carrier state sits in bits 6 and 7, on top of the fix and differential bits: a floating
	// solution gives 0x43, a fixed one 0x83.
	if (s.fix_type == 5) {
		flags |= 1u << 6;                     // carrier solution, floating

	} else if (s.fix_type == 6) {
		flags |= 2u << 6;                     // carrier solution, fixed
	}

	p[21] = flags;
	p[22] = 0xE0;                                 // date and time confirmed
	p[23] = s.satellites;
	// Degrees are scaled by 1e7, so 47.3977419 becomes 473977419; even 180 degrees gives 1.8e9,
	// which still fits a signed 32-bit field.
	put<int32_t>(p, 24, round_i32(s.longitude_deg * 1e7));
	put<int32_t>(p, 28, round_i32(s.latitude_deg * 1e7));
	put<int32_t>(p, 32, round_i32(s.altitude_ellipsoid_m * 1e3));
	put<int32_t>(p, 36, round_i32(s.altitude_msl_m * 1e3));
	put<uint32_t>(p, 40, static_cast<uint32_t>(lroundf(s.eph_m * 1e3f)));
	put<uint32_t>(p, 44, static_cast<uint32_t>(lroundf(s.epv_m * 1e3f)));
	put<int32_t>(p, 48, round_i32(s.vel_n_m_s * 1e3));
	put<int32_t>(p, 52, round_i32(s.vel_e_m_s * 1e3));
	put<int32_t>(p, 56, round_i32(s.vel_d_m_s * 1e3));
	put<int32_t>(p, 60, round_i32(s.ground_speed_m_s * 1e3));
	put<int32_t>(p, 64, round_i32(s.course_deg * 1e5));
	put<uint32_t>(p, 68, static_cast<uint32_t>(lroundf(s.speed_accuracy_m_s * 1e3f)));
	put<uint32_t>(p, 72, static_cast<uint32_t>(lroundf(s.course_accuracy_deg * 1e5f)));
	put<uint16_t>(p, 76, static_cast<uint16_t>(lroundf(s.pdop * 100.f)));
	put<int32_t>(p, 84, round_i32(s.yaw_deg * 1e5));
	send_ubx(0x01, 0x07, p, sizeof(p));
}

void UbloxModel::out_nav_hpposllh(const GnssSolution &s)
{
	uint8_t p[36] {};
	int32_t coarse;
	int8_t fine;
	// Here the flag is inverted compared with NAV-PVT: a set bit means the position is invalid.
	p[3] = s.fix_type == 0 ? 0x01 : 0x00;        // invalidLlh
	put<uint32_t>(p, 4, s.gps_itow_ms);
	split_hp(s.longitude_deg * 1e9, 100, coarse, fine);
	put<int32_t>(p, 8, coarse);
	p[24] = static_cast<uint8_t>(fine);
	split_hp(s.latitude_deg * 1e9, 100, coarse, fine);
	put<int32_t>(p, 12, coarse);
	p[25] = static_cast<uint8_t>(fine);
	// Heights are split by 10, not 100: 488.1234 m is 4881234 tenths of a millimetre, sent as
	// 488123 mm and 4.
	split_hp(s.altitude_ellipsoid_m * 1e4, 10, coarse, fine);
	put<int32_t>(p, 16, coarse);
	p[26] = static_cast<uint8_t>(fine);
	split_hp(s.altitude_msl_m * 1e4, 10, coarse, fine);
	put<int32_t>(p, 20, coarse);
	p[27] = static_cast<uint8_t>(fine);
	// Accuracies in this message are in 0.1 mm, ten times finer than in NAV-PVT.
	put<uint32_t>(p, 28, static_cast<uint32_t>(lroundf(s.eph_m * 1e4f)));
	put<uint32_t>(p, 32, static_cast<uint32_t>(lroundf(s.epv_m * 1e4f)));
	send_ubx(0x01, 0x14, p, sizeof(p));
}

void UbloxModel::out_nav_dop(const GnssSolution &s)
{
	uint8_t p[18] {};
	put<uint32_t>(p, 0, s.gps_itow_ms);
	const uint16_t pdop = static_cast<uint16_t>(lroundf(s.pdop * 100.f));
	put<uint16_t>(p, 4, pdop);                                           // gDOP
	put<uint16_t>(p, 6, pdop);                                           // pDOP
	put<uint16_t>(p, 8, 100);                                            // tDOP
	put<uint16_t>(p, 10, static_cast<uint16_t>(lroundf(s.vdop * 100.f))); // vDOP
	put<uint16_t>(p, 12, static_cast<uint16_t>(lroundf(s.hdop * 100.f))); // hDOP
	// The horizontal value is shared equally between north and east: 70 is about 100 / sqrt(2), so
	// an hDOP of 1.0 gives 0.70 for each.
	put<uint16_t>(p, 14, static_cast<uint16_t>(lroundf(s.hdop * 70.f)));  // nDOP
	put<uint16_t>(p, 16, static_cast<uint16_t>(lroundf(s.hdop * 70.f)));  // eDOP
	send_ubx(0x01, 0x04, p, sizeof(p));
}

void UbloxModel::out_nav_status(const GnssSolution &s, uint64_t epoch_us)
{
	uint8_t p[16] {};
	put<uint32_t>(p, 0, s.gps_itow_ms);
	p[4] = pvt_fix_type(s);
	// 0x0D is fix ok plus valid week and time of week; a differential or carrier solution makes it
	// 0x0F. Without a fix 0x0C leaves only the two time bits.
	p[5] = s.fix_type != 0 ? static_cast<uint8_t>(0x0D | (s.fix_type >= 4 ? 0x02 : 0)) : 0x0C;
	p[7] = 1u << 3;                                                      // no spoofing indicated
	// Time from power-on to the first fix, then time since power-on, both in milliseconds.
	put<uint32_t>(p, 8, static_cast<uint32_t>((_fix_at_us - _power_on_us) / 1000));
	put<uint32_t>(p, 12, static_cast<uint32_t>((epoch_us - _power_on_us) / 1000));
	send_ubx(0x01, 0x03, p, sizeof(p));
}

void UbloxModel::out_mon_rf()
{
	// A 4-byte header and one 24-byte block; the 4 in the offsets below skips the header.
	uint8_t p[4 + 24] {};
	p[1] = 1;             // one block
	p[4 + 1] = 1;         // jamming: ok
	p[4 + 2] = 2;         // antenna: ok
	p[4 + 3] = 1;         // antenna power: on
	put<uint16_t>(p, 4 + 12, 88);   // noise per ms
	put<uint16_t>(p, 4 + 14, 6000); // AGC
	p[4 + 16] = 12;       // jamming indicator
	send_ubx(0x0A, 0x38, p, sizeof(p));
}

void UbloxModel::out_mon_hw()
{
	// The u-blox 6 sends the longer layout (a larger pin table before the jamming indicator).
	const bool longer = _generation == Generation::m6;
	// Sized for the longer layout; the other generations send only the first 60 bytes. The
	// indicator moves by the same 8 bytes, from 45 to 53, so the index and the length must change
	// together.
	uint8_t p[68] {};
	put<uint16_t>(p, 16, 88);   // noise per ms
	put<uint16_t>(p, 18, 6000); // AGC
	p[20] = 2;                  // antenna ok
	p[21] = 1;                  // antenna powered
	p[longer ? 53 : 45] = 12;   // jamming indicator
	send_ubx(0x0A, 0x09, p, longer ? 68 : 60);
}

void UbloxModel::out_nav_sat(const GnssSolution &s)
{
	const unsigned n = s.satellites;
	// Room for 255 blocks, the most that the one-byte count can name.
	uint8_t p[8 + 12 * 255] {};
	put<uint32_t>(p, 0, s.gps_itow_ms);
	p[4] = 1;
	p[5] = static_cast<uint8_t>(n);

	for (unsigned i = 0; i < n; i++) {
		const GnssSatellite sat = gnss_satellite(i);
		uint8_t *b = p + 8 + 12 * i;
		b[0] = 0; // GPS
		b[1] = sat.svid;
		b[2] = sat.cno_dbhz;
		b[3] = sat.elevation_deg;
		put<int16_t>(b, 4, static_cast<int16_t>(sat.azimuth_deg));
		put<uint32_t>(b, 8, 0x7u | (1u << 3) | (1u << 4)); // quality, used, healthy
	}

	// Only the filled blocks are sent: 12 satellites make 152 bytes.
	send_ubx(0x01, 0x35, p, static_cast<uint16_t>(8 + 12 * n));
}

void UbloxModel::out_nav_svinfo(const GnssSolution &s)
{
	const unsigned n = s.satellites;
	uint8_t p[8 + 12 * 255] {};
	put<uint32_t>(p, 0, s.gps_itow_ms);
	p[4] = static_cast<uint8_t>(n);
	p[5] = _generation == Generation::m6 ? 0 : 3;

	for (unsigned i = 0; i < n; i++) {
		const GnssSatellite sat = gnss_satellite(i);
		uint8_t *b = p + 8 + 12 * i;
		// The channel number is simply the satellite's index.
		b[0] = static_cast<uint8_t>(i);
		b[1] = sat.svid;
		b[2] = 0x01;   // used
		b[3] = 7;
		b[4] = sat.cno_dbhz;
		b[5] = sat.elevation_deg;
		put<int16_t>(b, 6, static_cast<int16_t>(sat.azimuth_deg));
	}

	send_ubx(0x01, 0x30, p, static_cast<uint16_t>(8 + 12 * n));
}

void UbloxModel::out_nav_relposned(const GnssSolution &s, const WorldState &w)
{
	// The rover antenna 0.50 m ahead of the base along the body's x axis.
	const matrix::Vector3f a = w.attitude_deg * static_cast<float>(M_PI / 180.0);
	// The angles must be in radians by now. Level and with a yaw of 90 degrees, the 0.5 m baseline
	// points east, so rel is (0, 0.5, 0).
	const matrix::Dcmf body_to_ned(matrix::Eulerf(a(0), a(1), a(2)));
	const matrix::Vector3f rel = body_to_ned * matrix::Vector3f(0.5f, 0.f, 0.f);

	uint8_t p[64] {};
	p[0] = 1;
	put<uint32_t>(p, 4, s.gps_itow_ms);
	int32_t coarse;
	int8_t fine;

	for (int i = 0; i < 3; i++) {
		// The coarse part is in centimetres, the fine part in 0.1 mm: 0.3536 m becomes 35 and 36.
		split_hp(rel(i) * 1e4, 100, coarse, fine);       // 0.1 mm
		put<int32_t>(p, 8 + 4 * i, coarse);
		p[32 + i] = static_cast<uint8_t>(fine);
	}

	// The length is fixed by the mounting and does not depend on the attitude: 50 cm and no
	// remainder.
	split_hp(0.5 * 1e4, 100, coarse, fine);
	put<int32_t>(p, 20, coarse);
	p[35] = static_cast<uint8_t>(fine);
	float heading = s.yaw_deg;

	// The heading is sent as 0 to 360 degrees, so -90 becomes 270; the fmod below brings values of
	// 360 and more back into the range.
	while (heading < 0.f) {
		heading += 360.f;
	}

	put<int32_t>(p, 24, round_i32(fmod(heading, 360.0) * 1e5));

	for (int i = 0; i < 3; i++) {
		put<uint32_t>(p, 36 + 4 * i, 100);          // 10 mm
	}

	put<uint32_t>(p, 48, 100);
	put<uint32_t>(p, 52, 50000);                   // 0.5 deg
	uint32_t flags = 1u << 5;                      // moving base

	if (s.fix_type != 0) {
		flags |= 1u << 0;
	}

	if (s.fix_type >= 4) {
		flags |= 1u << 1;
	}

	// Bits 3 and 4 hold the carrier state and bit 2 says the relative position is valid. A
	// floating solution gives 0x2F, a fixed one 0x137; only the fixed one marks the heading valid.
	if (s.fix_type == 5) {
		flags |= (1u << 2) | (1u << 3);

	} else if (s.fix_type == 6) {
		flags |= (1u << 2) | (1u << 4) | (1u << 8); // valid, fixed carrier, heading valid
	}

	put<uint32_t>(p, 60, flags);
	send_ubx(0x01, 0x3C, p, sizeof(p));
}

void UbloxModel::out_nav_posllh(const GnssSolution &s)
{
	uint8_t p[28] {};
	put<uint32_t>(p, 0, s.gps_itow_ms);
	put<int32_t>(p, 4, round_i32(s.longitude_deg * 1e7));
	put<int32_t>(p, 8, round_i32(s.latitude_deg * 1e7));
	put<int32_t>(p, 12, round_i32(s.altitude_ellipsoid_m * 1e3));
	put<int32_t>(p, 16, round_i32(s.altitude_msl_m * 1e3));
	put<uint32_t>(p, 20, static_cast<uint32_t>(lroundf(s.eph_m * 1e3f)));
	put<uint32_t>(p, 24, static_cast<uint32_t>(lroundf(s.epv_m * 1e3f)));
	send_ubx(0x01, 0x02, p, sizeof(p));
}

void UbloxModel::out_nav_sol(const GnssSolution &s)
{
	// Earth-centred position of the solution (WGS-84).
	const double a = 6378137.0;
	const double e2 = 0.0066943799901414;
	const double lat = s.latitude_deg * M_PI / 180.0;
	const double lon = s.longitude_deg * M_PI / 180.0;
	// Radius of curvature in the prime vertical: the semi-major axis at the equator, growing
	// towards the poles.
	const double n = a / sqrt(1.0 - e2 * sin(lat) * sin(lat));
	const double h = s.altitude_ellipsoid_m;

	uint8_t p[52] {};
	put<uint32_t>(p, 0, s.gps_itow_ms);
	put<int16_t>(p, 8, static_cast<int16_t>(s.gps_week));
	p[10] = pvt_fix_type(s);
	p[11] = s.fix_type != 0 ? 0x0D : 0x0C;
	// In centimetres. At latitude 0, longitude 0 and height 0 this is 637813700, well inside 32
	// bits.
	put<int32_t>(p, 12, round_i32((n + h) * cos(lat) * cos(lon) * 100.0));
	put<int32_t>(p, 16, round_i32((n + h) * cos(lat) * sin(lon) * 100.0));
	// The factor 1 - e2 accounts for the flattening along the polar axis; without it the height
	// would not be measured from the ellipsoid.
	put<int32_t>(p, 20, round_i32((n * (1.0 - e2) + h) * sin(lat) * 100.0));
	put<uint32_t>(p, 24, static_cast<uint32_t>(lroundf(s.eph_m * 100.f)));
	put<uint32_t>(p, 40, static_cast<uint32_t>(lroundf(s.speed_accuracy_m_s * 100.f)));
	put<uint16_t>(p, 44, static_cast<uint16_t>(lroundf(s.pdop * 100.f)));
	p[47] = s.satellites;
	send_ubx(0x01, 0x06, p, sizeof(p));
}

void UbloxModel::out_nav_velned(const GnssSolution &s)
{
	uint8_t p[36] {};
	put<uint32_t>(p, 0, s.gps_itow_ms);
	put<int32_t>(p, 4, round_i32(s.vel_n_m_s * 100.0));
	put<int32_t>(p, 8, round_i32(s.vel_e_m_s * 100.0));
	put<int32_t>(p, 12, round_i32(s.vel_d_m_s * 100.0));
	// Speed in three dimensions, unlike the ground speed sent after it: 4 m/s over ground with 3
	// m/s down gives 500 and 400 cm/s.
	const double speed = sqrt(static_cast<double>(s.ground_speed_m_s) * s.ground_speed_m_s
				  + static_cast<double>(s.vel_d_m_s) * s.vel_d_m_s);
	put<uint32_t>(p, 16, static_cast<uint32_t>(lround(speed * 100.0)));
	put<uint32_t>(p, 20, static_cast<uint32_t>(lround(s.ground_speed_m_s * 100.0)));
	put<int32_t>(p, 24, round_i32(s.course_deg * 1e5));
	put<uint32_t>(p, 28, static_cast<uint32_t>(lroundf(s.speed_accuracy_m_s * 100.f)));
	put<uint32_t>(p, 32, static_cast<uint32_t>(lroundf(s.course_accuracy_deg * 1e5f)));
	send_ubx(0x01, 0x12, p, sizeof(p));
}

void UbloxModel::out_nav_timeutc(const GnssSolution &s)
{
	uint8_t p[20] {};
	put<uint32_t>(p, 0, s.gps_itow_ms);
	put<uint32_t>(p, 4, 30);
	put<int32_t>(p, 8, s.utc_nano);
	put<uint16_t>(p, 12, static_cast<uint16_t>(s.year));
	p[14] = static_cast<uint8_t>(s.month);
	p[15] = static_cast<uint8_t>(s.day);
	p[16] = static_cast<uint8_t>(s.hour);
	p[17] = static_cast<uint8_t>(s.minute);
	p[18] = static_cast<uint8_t>(s.second);
	// Week and time of week are valid even without a fix; the third bit, valid UTC, needs one.
	p[19] = s.fix_type != 0 ? 0x07 : 0x03;
	send_ubx(0x01, 0x21, p, sizeof(p));
}

void UbloxModel::out_rtcm(uint16_t message, const GnssSolution &s)
{
	// A frame of the message's usual size; only the message number is meaningful.
	uint16_t len = 19;

	if (message == 1230) {
		len = 4;

	} else if (message != 1005) {
		// Grows with the satellites in view: 12 give 440 bytes.
		len = static_cast<uint16_t>(20 + 35 * s.satellites);
	}

	if (len > 1023) {
		// The length field has 10 bits, so 1023 is its limit, reached from 29 satellites on. The
		// buffer below holds exactly that plus 3 header and 3 checksum bytes.
		len = 1023;
	}

	uint8_t f[1029] {};
	f[0] = 0xD3;
	f[1] = static_cast<uint8_t>(len >> 8);
	f[2] = static_cast<uint8_t>(len & 0xFF);
	// The 12-bit message number fills the first payload byte and the upper half of the next: 1005
	// is 0x3ED, sent as 0x3E 0xD0.
	f[3] = static_cast<uint8_t>(message >> 4);
	f[4] = static_cast<uint8_t>((message & 0x0F) << 4);
	uint32_t crc = 0;

	for (uint16_t i = 0; i < len + 3; i++) {
		// CRC-24Q, bit by bit, over header and payload. The polynomial includes bit 24, so the XOR
		// that follows an overflow also clears that bit and keeps the value within 24 bits.
		crc ^= static_cast<uint32_t>(f[i]) << 16;

		for (int k = 0; k < 8; k++) {
			crc <<= 1;

			if (crc & 0x1000000u) {
				crc ^= 0x1864CFBu;
			}
		}
	}

	// The checksum goes out high byte first, unlike the little-endian UBX fields.
	f[len + 3] = static_cast<uint8_t>(crc >> 16);
	f[len + 4] = static_cast<uint8_t>(crc >> 8);
	f[len + 5] = static_cast<uint8_t>(crc);
	send_bytes(f, static_cast<size_t>(len) + 6);
}

void UbloxModel::out_nmea(const GnssSolution &s)
{
	char lat[24];
	char lon[24];
	char time[16];
	char body[160];
	char sentence[200];
	nmea_latitude(lat, sizeof(lat), s.latitude_deg);
	nmea_longitude(lon, sizeof(lon), s.longitude_deg);
	// Nanoseconds become hundredths of a second: 250000000 gives 25.
	snprintf(time, sizeof(time), "%02d%02d%02d.%02d", s.hour, s.minute, s.second, s.utc_nano / 10000000);
	const bool fix = s.fix_type != 0;
	// NMEA orders the carrier solutions the other way round: fixed (6) is quality 4, floating (5)
	// stays 5, differential (4) is 2 and other fixes are 1.
	const int quality = !fix ? 0 : s.fix_type == 6 ? 4 : s.fix_type == 5 ? 5 : s.fix_type == 4 ? 2 : 1;

	// Works on whatever body holds at the call, so each sentence must be formatted just before its
	// emit().
	auto emit = [&]() {
		const size_t n = nmea_sentence(sentence, sizeof(sentence), body);
		send_bytes(sentence, n);
	};

	// A position string fills two fields, the value and its hemisphere. Without a fix a lone comma
	// stands in for it, leaving both empty while later fields keep their places.
	snprintf(body, sizeof(body), "GNGGA,%s,%s,%s,%d,%02u,%.2f,%.1f,M,%.1f,M,,", time, fix ? lat : ",", fix ? lon : ",",
		 quality, s.satellites, static_cast<double>(s.hdop), s.altitude_msl_m, static_cast<double>(World::kGeoidSeparation_m));
	emit();
	snprintf(body, sizeof(body), "GNGLL,%s,%s,%s,%c,%c", fix ? lat : ",", fix ? lon : ",", time, fix ? 'A' : 'V',
		 fix ? 'A' : 'N');
	emit();
	snprintf(body, sizeof(body), "GNGSA,A,%d,01,02,03,04,05,06,07,08,09,10,11,12,%.2f,%.2f,%.2f,1",
		 !fix ? 1 : s.fix_type == 2 ? 2 : 3, static_cast<double>(s.pdop), static_cast<double>(s.hdop),
		 static_cast<double>(s.vdop));
	emit();

	const unsigned n = s.satellites;
	// Four satellites per sentence, rounded up: 9 need 3 sentences. With none in view one sentence
	// is still sent, to report the zero.
	const unsigned messages = n == 0 ? 1 : (n + 3) / 4;

	for (unsigned m = 0; m < messages; m++) {
		int len = snprintf(body, sizeof(body), "GPGSV,%u,%u,%02u", messages, m + 1, n);

		// The bound by n ends the last sentence early: of 9 satellites the third sentence lists
		// one.
		for (unsigned i = m * 4; i < n && i < m * 4 + 4; i++) {
			const GnssSatellite sat = gnss_satellite(i);
			len += snprintf(body + len, sizeof(body) - static_cast<size_t>(len), ",%02u,%02u,%03u,%02u", sat.svid,
					sat.elevation_deg, sat.azimuth_deg, sat.cno_dbhz);
		}

		emit();
	}

	// NMEA wants the speed in knots, hence the division by 0.514444 m/s, and the date as day,
	// month and two-digit year.
	snprintf(body, sizeof(body), "GNRMC,%s,%c,%s,%s,%.3f,%.2f,%02d%02d%02d,,,%c", time, fix ? 'A' : 'V', fix ? lat : ",",
		 fix ? lon : ",", static_cast<double>(s.ground_speed_m_s / 0.514444f), static_cast<double>(s.course_deg), s.day,
		 s.month, s.year % 100, fix ? 'A' : 'N');
	emit();
	// The same ground speed twice, in knots and in km/h: 10 m/s gives 19.438 and 36.000.
	snprintf(body, sizeof(body), "GNVTG,%.2f,T,,M,%.3f,N,%.3f,K,%c", static_cast<double>(s.course_deg),
		 static_cast<double>(s.ground_speed_m_s / 0.514444f), static_cast<double>(s.ground_speed_m_s * 3.6f),
		 fix ? 'A' : 'N');
	emit();
}

} // namespace sim
} // namespace vyr
