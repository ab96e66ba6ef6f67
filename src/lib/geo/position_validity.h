/*
 * Whether a global position given from outside the vehicle (a command, an uploaded mission,
 * fence or rally item) stands for a place on the earth: finite, a latitude within +-90 degrees,
 * a longitude within +-180 degrees, an altitude above mean sea level within [-1000, 20000] m and
 * an altitude above home within +-10 km. What is not is refused where it comes in, before
 * anything is flown to it or stored.
 *
 * Pure functions, no allocation, callable from any context.
 */
#pragma once

#include <math.h>
#include <stdint.h>

namespace geo
{

// EVENT ENUM: the value of a given position that is no place on the earth
enum class position_value_t : uint8_t {
	none = 0, // none
	latitude = 1, // latitude
	longitude = 2, // longitude
	altitude = 3, // altitude
};

using PositionValue = position_value_t;

constexpr double kLatitudeMaxDeg = 90.0;
constexpr double kLongitudeMaxDeg = 180.0;
constexpr float kAltitudeAmslMinM = -1000.f;
constexpr float kAltitudeAmslMaxM = 20000.f;
constexpr float kAltitudeRelativeMaxM = 10000.f;

inline bool latitude_valid(double lat_deg)
{
	return isfinite(lat_deg) && fabs(lat_deg) <= kLatitudeMaxDeg;
}

inline bool longitude_valid(double lon_deg)
{
	return isfinite(lon_deg) && fabs(lon_deg) <= kLongitudeMaxDeg;
}

inline bool altitude_amsl_valid(float alt_m)
{
	return isfinite(alt_m) && alt_m >= kAltitudeAmslMinM && alt_m <= kAltitudeAmslMaxM;
}

inline bool altitude_relative_valid(float alt_m)
{
	return isfinite(alt_m) && fabsf(alt_m) <= kAltitudeRelativeMaxM;
}

/*
 * The first value of a command's global position (latitude and longitude in degrees, altitude
 * above mean sea level in m) that is given but no place on the earth, none when there is none.
 * NaN is the value a command leaves unset (MAVLink's marker; the command then keeps the current
 * value), so it counts as given only when the command requires the position; an infinity is
 * always a value given.
 */
inline PositionValue command_position_fault(double lat_deg, double lon_deg, float alt_m, bool required = false)
{
	if ((required || !isnan(lat_deg)) && !latitude_valid(lat_deg)) {
		return PositionValue::latitude;
	}

	if ((required || !isnan(lon_deg)) && !longitude_valid(lon_deg)) {
		return PositionValue::longitude;
	}

	if ((required || !isnan(alt_m)) && !altitude_amsl_valid(alt_m)) {
		return PositionValue::altitude;
	}

	return PositionValue::none;
}

/* The value's name in operator texts. */
inline const char *position_value_name(PositionValue value)
{
	switch (value) {
	case PositionValue::latitude: return "latitude";

	case PositionValue::longitude: return "longitude";

	case PositionValue::altitude: return "altitude";

	default: return "position";
	}
}

} // namespace geo
