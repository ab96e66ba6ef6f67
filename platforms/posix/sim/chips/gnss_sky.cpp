/*
 * Turns a world state and a clock time into the solution a satellite receiver would report, and
 * formats pieces of NMEA sentences. gnss_solution() fills in time and heading first, returns early
 * with large accuracies when there is no fix, and otherwise derives position and velocity with
 * noise drawn from the calling model. The satellites come from arithmetic on their index, so they
 * need no stored state. The NMEA helpers write into buffers the caller owns.
 */
#include "gnss_sky.hpp"

#include "../chip_model.hpp"

#include <math.h>
#include <stdio.h>

namespace vyr
{
namespace sim
{
namespace gnss_sky
{
namespace
{

constexpr double kEarthRadius_m = 6378137.0;
constexpr int64_t kGpsEpochUnix_s = 315964800;  // 1980-01-06
constexpr int64_t kLeapSeconds = 18;            // GPS - UTC
constexpr float kSolutionLatency_s = 0.11f;     // age of a solution when it leaves the receiver

// Converts days since 1970-01-01 to a calendar date. Years are counted from 1 March, which puts
// the leap day last, in eras of 400 years (146097 days). Day 0 becomes 719468: era 4, year of era
// 369, day of year 306, month index 10, hence 1 January 1970.
void civil_from_days(int64_t z, int &year, int &month, int &day)
{
	z += 719468;
	// Division truncates towards zero, so negative values are shifted first to round down.
	const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	const int64_t doe = z - era * 146097;
	const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	const int64_t mp = (5 * doy + 2) / 153;
	day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
	month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
	// January and February close the March-based year and so belong to the next calendar year.
	year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

} // namespace
} // namespace gnss_sky

GnssSolution gnss_solution(const WorldState &w, uint64_t clock_us, bool has_fix, ChipModel &model)
{
	GnssSolution s{};
	const bool fix = has_fix && w.gnss_fix_type >= 2;

	s.utc_us = World::utc_at(w, clock_us);
	// Rounds down before 1970 too: -1 us gives second -1 and 999,999,000 ns, so utc_nano is never
	// negative.
	const int64_t secs = s.utc_us >= 0 ? s.utc_us / 1000000 : (s.utc_us - 999999) / 1000000;
	s.utc_nano = static_cast<int32_t>((s.utc_us - secs * 1000000) * 1000);
	const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
	const int64_t in_day = secs - days * 86400;
	gnss_sky::civil_from_days(days, s.year, s.month, s.day);
	s.hour = static_cast<int>(in_day / 3600);
	s.minute = static_cast<int>(in_day / 60 % 60);
	s.second = static_cast<int>(in_day % 60);

	// GPS time does not follow leap seconds, hence the added 18. At the GPS epoch in UTC this
	// gives 18000 ms, week 0.
	const int64_t gps_ms = (secs - gnss_sky::kGpsEpochUnix_s + gnss_sky::kLeapSeconds) * 1000 + (s.utc_us - secs * 1000000) / 1000;
	s.gps_week = static_cast<uint16_t>(gps_ms / (604800LL * 1000));
	s.gps_itow_ms = static_cast<uint32_t>(gps_ms % (604800LL * 1000));
	s.yaw_deg = w.attitude_deg(2);

	// Position and velocity stay at the zeros from the initialisation; time and heading are
	// already filled in and are reported without a fix as well.
	if (!fix) {
		s.fix_type = 0;
		s.satellites = w.gnss_satellites < 3 ? w.gnss_satellites : 3;
		s.eph_m = 1000.f;
		s.epv_m = 1000.f;
		s.speed_accuracy_m_s = 20.f;
		s.course_accuracy_deg = 180.f;
		s.hdop = 99.99f;
		s.vdop = 99.99f;
		s.pdop = 99.99f;
		return s;
	}

	s.fix_type = w.gnss_fix_type;
	s.satellites = w.gnss_satellites;
	s.eph_m = w.gnss_eph_m;
	s.epv_m = w.gnss_epv_m;
	s.speed_accuracy_m_s = World::kGnssSpeedAccuracy_m_s;
	s.course_accuracy_deg = 1.f;
	s.hdop = 0.9f;
	s.vdop = 1.3f;
	s.pdop = 1.6f;

	// A moving body is reported where it was kSolutionLatency_s ago, with the velocity it had then
	// (the acceleration taken as constant over that time): a real receiver's solution is that old
	// when it leaves, and the estimator takes it so. Reported as fresh, a hard acceleration (a
	// catapult's 3 g) looked to it like an accelerometer offset. A scripted world holds what was
	// set: nothing moved there.
	matrix::Vector3f back_m;
	matrix::Vector3f velocity = w.velocity_ned_m_s;

	if (w.dynamic) {
		const float t = gnss_sky::kSolutionLatency_s;
		// An accelerometer at rest measures the reaction to gravity, so adding gravity in the down
		// axis leaves the true acceleration, zero at rest.
		const matrix::Vector3f accel = w.attitude.rotateVector(w.specific_force_m_s2)
					       + matrix::Vector3f(0.f, 0.f, World::kGravity_m_s2);
		// At 30 m/s with 10 m/s2 forwards, the position goes back 3.3 - 0.06 = 3.24 m and the
		// velocity becomes 28.9 m/s.
		back_m = -w.velocity_ned_m_s * t + accel * (0.5f * t * t);
		velocity = w.velocity_ned_m_s - accel * t;
	}

	// Noise: a fifth of the stated accuracy on the position, 2 cm/s on the velocity.
	const float north_m = model.sensor_noise(w, 0.2f * w.gnss_eph_m) + w.gnss_offset_ned_m(0) + back_m(0);
	const float east_m = model.sensor_noise(w, 0.2f * w.gnss_eph_m) + w.gnss_offset_ned_m(1) + back_m(1);
	// Offset and setback are in north-east-down, so their third component is subtracted to get a
	// height.
	const float up_m = model.sensor_noise(w, 0.2f * w.gnss_epv_m) - w.gnss_offset_ned_m(2) - back_m(2);
	s.latitude_deg = w.latitude_deg + static_cast<double>(north_m) / gnss_sky::kEarthRadius_m * 180.0 / M_PI;
	// Meridians converge towards the poles: at 60 degrees latitude a metre east is twice as many
	// degrees as at the equator.
	s.longitude_deg = w.longitude_deg + static_cast<double>(east_m) / (gnss_sky::kEarthRadius_m * cos(w.latitude_deg * M_PI / 180.0))
			  * 180.0 / M_PI;
	s.altitude_msl_m = static_cast<double>(w.altitude_m) + up_m;
	s.altitude_ellipsoid_m = s.altitude_msl_m + World::kGeoidSeparation_m;

	s.vel_n_m_s = velocity(0) + model.sensor_noise(w, 0.02f);
	s.vel_e_m_s = velocity(1) + model.sensor_noise(w, 0.02f);
	s.vel_d_m_s = velocity(2) + model.sensor_noise(w, 0.02f);
	// Speed and course come from the noisy components, so all velocity fields of one solution
	// agree.
	s.ground_speed_m_s = sqrtf(s.vel_n_m_s * s.vel_n_m_s + s.vel_e_m_s * s.vel_e_m_s);
	float course = atan2f(s.vel_e_m_s, s.vel_n_m_s) * 180.f / static_cast<float>(M_PI);
	// atan2 gives -180 to 180; due west, -90, becomes 270.
	s.course_deg = course < 0.f ? course + 360.f : course;
	return s;
}

// Elevations stay within 15 to 84 degrees and signal strengths within 30 to 49. Satellite 1 gets
// svid 2, elevation 52, azimuth 57 and 37 dBHz; svids repeat from index 32.
GnssSatellite gnss_satellite(unsigned i)
{
	GnssSatellite sat{};
	sat.svid = static_cast<uint8_t>(i % 32 + 1);
	sat.elevation_deg = static_cast<uint8_t>(15 + (i * 37) % 70);
	sat.azimuth_deg = static_cast<uint16_t>((i * 47 + 10) % 360);
	sat.cno_dbhz = static_cast<uint8_t>(30 + (i * 7) % 20);
	return sat;
}

size_t nmea_sentence(char *out, size_t size, const char *body)
{
	uint8_t cs = 0;

	for (const char *c = body; *c != '\0'; c++) {
		cs ^= static_cast<uint8_t>(*c);
	}

	const int n = snprintf(out, size, "$%s*%02X\r\n", body, cs);
	// snprintf returns the length it wanted, without the terminator, so a result of size or more
	// means a cut sentence and gives 0.
	return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

// 47.5 becomes "4730.00000,N": whole degrees, then minutes padded to two digits before the point.
void nmea_latitude(char *out, size_t size, double latitude_deg)
{
	const double a = fabs(latitude_deg);
	const int deg = static_cast<int>(a);
	snprintf(out, size, "%02d%08.5f,%c", deg, (a - deg) * 60.0, latitude_deg < 0 ? 'S' : 'N');
}

// Degrees take three digits here: -8.25 becomes "00815.00000,W".
void nmea_longitude(char *out, size_t size, double longitude_deg)
{
	const double a = fabs(longitude_deg);
	const int deg = static_cast<int>(a);
	snprintf(out, size, "%03d%08.5f,%c", deg, (a - deg) * 60.0, longitude_deg < 0 ? 'W' : 'E');
}

} // namespace sim
} // namespace vyr
