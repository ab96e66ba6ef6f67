/*
 * What every satellite receiver model reports of the world at one epoch: its solution (position,
 * velocity, accuracies, time) and the satellites it sees. Shared by the receiver models of every
 * protocol so they all tell the same world.
 *
 * The solution follows the world (sim/world.hpp) with the receiver's own noise while the world's
 * noise is on: about a fifth of eph / epv on the position, 2 cm/s on the velocity. A dynamic
 * world's moving body is reported as it was 0.11 s before (a real receiver's solution is that old
 * when it leaves it); a scripted world's state as it is. Without a fix
 * (world fix type below 2, or a receiver still acquiring after a restart) the position and
 * velocity are zero and the accuracies large.
 */
#pragma once

#include "../world.hpp"

#include <stddef.h>
#include <stdint.h>

namespace vyr
{
namespace sim
{

class ChipModel;

struct GnssSolution {
	uint8_t fix_type;            // world's type; 0 when there is no fix
	uint8_t satellites;          // satellites used
	double latitude_deg;
	double longitude_deg;
	double altitude_msl_m;
	double altitude_ellipsoid_m;
	float vel_n_m_s;
	float vel_e_m_s;
	float vel_d_m_s;
	float ground_speed_m_s;
	float course_deg;            // course over ground, 0..360
	float eph_m;
	float epv_m;
	float speed_accuracy_m_s;
	float course_accuracy_deg;
	float hdop;
	float vdop;
	float pdop;
	float yaw_deg;               // the vehicle's heading (for dual-antenna receivers)
	int64_t utc_us;              // microseconds since 1970
	// UTC calendar of utc_us
	int year, month, day, hour, minute, second;
	int32_t utc_nano;            // nanoseconds within the second
	uint32_t gps_itow_ms;        // GPS time of week
	uint16_t gps_week;
};

struct GnssSatellite {
	uint8_t svid;                // 1..32, GPS
	uint8_t elevation_deg;
	uint16_t azimuth_deg;
	uint8_t cno_dbhz;
};

/* The solution at platform-clock time clock_us; has_fix false forces "no fix" (acquiring). The
 * noise comes from the model's own stream. */
GnssSolution gnss_solution(const WorldState &w, uint64_t clock_us, bool has_fix, ChipModel &model);

/* Satellite i (0-based) of the world's sky: the same for every receiver. */
GnssSatellite gnss_satellite(unsigned i);

/* "$" + body + "*hh\r\n" (upper-case hexadecimal XOR checksum); the sentence's length. */
size_t nmea_sentence(char *out, size_t size, const char *body);

/* ddmm.mmmmm / dddmm.mmmmm fields with their hemisphere letters, for sentences. */
void nmea_latitude(char *out, size_t size, double latitude_deg);
void nmea_longitude(char *out, size_t size, double longitude_deg);

} // namespace sim
} // namespace vyr
