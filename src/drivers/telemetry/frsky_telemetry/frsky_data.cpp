/*
 * D-type frames (see frsky_data.h).
 */
#include "frsky_data.h"

#include <math.h>
#include <matrix/constants.hpp>

namespace frsky
{
namespace
{

// D-type ids.
constexpr uint8_t ID_GPS_ALT_BP = 0x01;
constexpr uint8_t ID_TEMP1 = 0x02;
constexpr uint8_t ID_FUEL = 0x04;
constexpr uint8_t ID_TEMP2 = 0x05;
// Ids ending in _BP carry the whole part of a quantity and those ending in _AP its fraction, sent
// as two separate values.
constexpr uint8_t ID_GPS_ALT_AP = 0x09;
constexpr uint8_t ID_BARO_ALT_BP = 0x10;
constexpr uint8_t ID_GPS_SPEED_BP = 0x11;
constexpr uint8_t ID_GPS_LONG_BP = 0x13;
constexpr uint8_t ID_GPS_LAT_BP = 0x12;
constexpr uint8_t ID_GPS_COURS_BP = 0x14;
constexpr uint8_t ID_GPS_DAY_MONTH = 0x15;
constexpr uint8_t ID_GPS_YEAR = 0x16;
constexpr uint8_t ID_GPS_HOUR_MIN = 0x17;
constexpr uint8_t ID_GPS_SEC = 0x18;
constexpr uint8_t ID_GPS_SPEED_AP = 0x19;
constexpr uint8_t ID_GPS_LAT_AP = 0x1A;
constexpr uint8_t ID_GPS_LONG_AP = 0x1B;
constexpr uint8_t ID_GPS_COURS_AP = 0x1C;
constexpr uint8_t ID_BARO_ALT_AP = 0x21;
constexpr uint8_t ID_GPS_LAT_NS = 0x22;
constexpr uint8_t ID_GPS_LONG_EW = 0x23;
constexpr uint8_t ID_ACC_X = 0x24;
constexpr uint8_t ID_ACC_Y = 0x25;
constexpr uint8_t ID_ACC_Z = 0x26;
constexpr uint8_t ID_CURRENT = 0x28;
constexpr uint8_t ID_VFAS = 0x39;

// Cuts towards zero. The step through int32_t gives negative values their two's complement form,
// since converting a negative float straight to an unsigned type is undefined: -3.7 becomes -3,
// sent as 0xFFFD.
uint16_t u16(float v)
{
	return static_cast<uint16_t>(static_cast<int32_t>(v));
}

// As u16(), but to the nearest integer, with halves away from zero: 12.5 gives 13.
uint16_t rounded(float v)
{
	return static_cast<uint16_t>(static_cast<int32_t>(roundf(v)));
}

// Degrees as degrees x 100 + whole minutes, and the fraction of the minute x 10000.
void coordinate(double degrees, uint16_t &whole, uint16_t &fraction)
{
	// The sign is dropped here; frame2() sends the hemisphere as a letter of its own.
	const double magnitude = fabs(degrees);
	const double deg = floor(magnitude);
	const double minutes = (magnitude - deg) * 60.0;
	const double whole_minutes = floor(minutes);
	// 47.375 degrees is 47 degrees and 22.5 minutes, giving 4722 and a fraction of 5000. The
	// largest longitude, 180 degrees, gives 18000 and fits 16 bits.
	whole = static_cast<uint16_t>(deg * 100.0 + whole_minutes);
	fraction = static_cast<uint16_t>((minutes - whole_minutes) * 10000.0);
}

bool recent(uint64_t timestamp, uint64_t now_us)
{
	// A timestamp of 0 means never published. The order check comes before the subtraction, which
	// would wrap to a huge age for a timestamp later than now_us. An age of exactly the limit
	// still counts as recent.
	return timestamp != 0 && now_us >= timestamp && now_us - timestamp <= FRAME2_MAX_AGE_US;
}

} // namespace

float ground_speed(const vehicle_local_position_s &local_position)
{
	return sqrtf(local_position.vx * local_position.vx + local_position.vy * local_position.vy);
}

void frame1(const FrameInputs &in, DtypeFrame &frame)
{
	frame.value(ID_ACC_X, rounded(in.acceleration.xyz[0] * 1000.f));
	frame.value(ID_ACC_Y, rounded(in.acceleration.xyz[1] * 1000.f));
	frame.value(ID_ACC_Z, rounded(in.acceleration.xyz[2] * 1000.f));

	const float altitude = in.air_data.baro_alt_meter;
	// Truncation gives both parts the sign of the altitude: -3.25 m is sent as -3 and -25.
	const float whole = truncf(altitude);
	frame.value(ID_BARO_ALT_BP, u16(whole));
	frame.value(ID_BARO_ALT_AP, rounded((altitude - whole) * 100.f));

	frame.value(ID_VFAS, rounded(in.battery.voltage_v * 10.f));
	// A negative current, or one that is not a number, fails the comparison and is sent as 0.
	frame.value(ID_CURRENT, in.battery.current_a > 0.f ? rounded(in.battery.current_a * 10.f) : 0);

	frame.value(ID_TEMP1, get_telemetry_flight_mode(in.status.nav_state));
	// Two figures share one value: the last decimal digit is the fix type and the digits before it
	// the satellites, so fix 3 with 10 satellites is 103.
	frame.value(ID_TEMP2, static_cast<uint16_t>(in.gps.fix_type + 10 * in.gps.satellites_used));
}

void frame2(const FrameInputs &in, uint64_t now_us, DtypeFrame &frame)
{
	// These zeros are what goes out when the global position is missing or old; the ids sent stay
	// the same either way.
	float course = 0.f, speed = 0.f, altitude = 0.f;
	uint16_t lat = 0, lat_fraction = 0, lon = 0, lon_fraction = 0;
	uint16_t ns = 0, ew = 0;

	// The age of the global position decides for the whole group, including the course and speed
	// taken from the local position.
	if (recent(in.global_position.timestamp, now_us)) {
		course = in.local_position.heading * 180.f / static_cast<float>(matrix::kPi);
		// Brings a negative heading into the range of a compass course: -90 degrees becomes 270.
		course = course < 0.f ? course + 360.f : course;
		coordinate(in.global_position.lat, lat, lat_fraction);
		coordinate(in.global_position.lon, lon, lon_fraction);
		// The letter's character code is the value, and 0 means no position. Zero latitude counts
		// as north and zero longitude as east.
		ns = in.global_position.lat < 0.0 ? 'S' : 'N';
		ew = in.global_position.lon < 0.0 ? 'W' : 'E';
		speed = ground_speed(in.local_position) * 25.f * 0.02173913f;
		altitude = in.global_position.alt;
	}

	const float course_whole = truncf(course);
	frame.value(ID_GPS_COURS_BP, u16(course_whole));
	// The course fraction is in thousandths, while those of speed and altitude below are in
	// hundredths: 270.5 degrees goes out as 270 and 500.
	frame.value(ID_GPS_COURS_AP, u16((course - course_whole) * 1000.f));
	frame.value(ID_GPS_LONG_BP, lon);
	frame.value(ID_GPS_LONG_AP, lon_fraction);
	frame.value(ID_GPS_LONG_EW, ew);
	frame.value(ID_GPS_LAT_BP, lat);
	frame.value(ID_GPS_LAT_AP, lat_fraction);
	frame.value(ID_GPS_LAT_NS, ns);

	const float speed_whole = truncf(speed);
	frame.value(ID_GPS_SPEED_BP, u16(speed_whole));
	frame.value(ID_GPS_SPEED_AP, u16((speed - speed_whole) * 100.f));

	const float altitude_whole = truncf(altitude);
	frame.value(ID_GPS_ALT_BP, u16(altitude_whole));
	frame.value(ID_GPS_ALT_AP, u16((altitude - altitude_whole) * 100.f));

	// The remaining charge is a fraction of 1 and is sent in percent: 0.75 gives 75.
	frame.value(ID_FUEL, rounded(in.battery.remaining * 100.f));

	// The seconds do not depend on the global position: they need a recent GPS record that also
	// carries a UTC time.
	const bool gps_recent = recent(in.gps.timestamp, now_us) && in.gps.time_utc_usec != 0;
	frame.value(ID_GPS_SEC, gps_recent ? static_cast<uint16_t>(utc_time(in.gps.time_utc_usec).tm_sec) : 0);
}

void frame3(const FrameInputs &in, DtypeFrame &frame)
{
	// One conversion feeds the values below, so they all belong to the same instant.
	const tm t = utc_time(in.gps.time_utc_usec);
	frame.value(ID_GPS_DAY_MONTH, static_cast<uint16_t>(t.tm_mday));
	frame.value(ID_GPS_YEAR, static_cast<uint16_t>(t.tm_year));
	// value() sends the low byte first, so the hour goes out before the minute: 14:05 is 0x050E,
	// sent as 0E 05.
	frame.value(ID_GPS_HOUR_MIN, static_cast<uint16_t>((t.tm_min << 8) | t.tm_hour));
	frame.value(ID_GPS_SEC, static_cast<uint16_t>(t.tm_sec));
}

} // namespace frsky
