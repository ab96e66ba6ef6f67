/*
 * Converts between metre offsets in the north-east-down frame and changes of latitude, longitude
 * and altitude, treating the ellipsoid as locally flat. One latitude term feeds both radii of
 * curvature, which become metres-per-radian factors: moving a position divides by them, taking a
 * difference multiplies by them. Both use the factors at the left-hand position, so subtracting
 * the start from a moved point returns nearly, not exactly, the offset applied.
 */
#include "LatLonAlt.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <cmath>

namespace
{
// WGS-84 ellipsoid.
constexpr double kSemiMajorAxis = 6378137.0;                 // a, m
constexpr double kFirstEccentricity = 0.0818191908425;       // e
constexpr double kFirstEccentricitySquared = kFirstEccentricity * kFirstEccentricity;
// Follows from the two constants above and must change with them: 6378137 * (1 - 0.00669438) is
// about 6335439.3.
constexpr double kMeridianRadiusNumerator = 6335439.327292947; // a (1 - e^2), m

/* 1 - e^2 sin^2(lat): the common term of both radii of curvature. */
double radiusTerm(double lat)
{
	// Runs from 1 at the equator to about 0.9933 at the poles, so the radii never divide by zero.
	const double sin_lat = std::sin(lat);
	return 1.0 - kFirstEccentricitySquared * sin_lat * sin_lat;
}

/* Radius of curvature in the meridian (north-south), m. */
double meridianRadius(double t)
{
	return kMeridianRadiusNumerator / std::pow(t, 1.5);
}

/* Radius of curvature in the prime vertical (east-west), m. */
double primeVerticalRadius(double t)
{
	return kSemiMajorAxis / std::sqrt(t);
}
} // namespace

LatLonAlt::LatLonAlt(double latitude_deg, double longitude_deg, float altitude_m) :
	_latitude_rad(math::radians(latitude_deg)),
	_longitude_rad(math::radians(longitude_deg)),
	_altitude(altitude_m)
{
}

void LatLonAlt::setLatLonDeg(double latitude_deg, double longitude_deg)
{
	_latitude_rad = math::radians(latitude_deg);
	_longitude_rad = math::radians(longitude_deg);
}

void LatLonAlt::setLatLonRad(double latitude_rad, double longitude_rad)
{
	_latitude_rad = latitude_rad;
	_longitude_rad = longitude_rad;
}

double LatLonAlt::latitude_deg() const
{
	return math::degrees(_latitude_rad);
}

double LatLonAlt::longitude_deg() const
{
	return math::degrees(_longitude_rad);
}

matrix::Vector2<double> LatLonAlt::deltaLatLonToDeltaXY(double lat, float alt)
{
	const double t = radiusTerm(lat);
	const double alt_d = static_cast<double>(alt);
	return matrix::Vector2<double>(meridianRadius(t) + alt_d, (primeVerticalRadius(t) + alt_d) * std::cos(lat));
}

LatLonAlt LatLonAlt::operator+(const matrix::Vector3f &delta_ned) const
{
	LatLonAlt result(*this);
	result += delta_ned;
	return result;
}

LatLonAlt &LatLonAlt::operator+=(const matrix::Vector3f &delta_ned)
{
	// Taken before any member changes, so the north and east steps both use the starting latitude
	// and altitude.
	const matrix::Vector2<double> metres_per_rad = deltaLatLonToDeltaXY(_latitude_rad, _altitude);

	_latitude_rad = matrix::wrap_pi(_latitude_rad + static_cast<double>(delta_ned(0)) / metres_per_rad(0));
	// Wrapping keeps longitude in [-pi, pi): 500 m east from 179.999 deg at latitude -16.5 ends
	// near -179.9963 deg.
	_longitude_rad = matrix::wrap_pi(_longitude_rad + static_cast<double>(delta_ned(1)) / metres_per_rad(1));
	_altitude -= delta_ned(2);

	return *this;
}

matrix::Vector3f LatLonAlt::operator-(const LatLonAlt &other) const
{
	const matrix::Vector2<double> metres_per_rad = deltaLatLonToDeltaXY(_latitude_rad, _altitude);

	const double d_lat = matrix::wrap_pi(_latitude_rad - other._latitude_rad);
	// Without the wrap, 179.999 and -179.999 deg would differ by 359.998 deg instead of 0.002.
	const double d_lon = matrix::wrap_pi(_longitude_rad - other._longitude_rad);

	return matrix::Vector3f(static_cast<float>(d_lat * metres_per_rad(0)),
				static_cast<float>(d_lon * metres_per_rad(1)),
				other._altitude - _altitude);
}

matrix::Vector3f LatLonAlt::computeAngularRateNavFrame(const matrix::Vector3f &v_ned) const
{
	const double t = radiusTerm(_latitude_rad);
	const double alt = static_cast<double>(_altitude);
	const double r_n = primeVerticalRadius(t) + alt;
	const double r_m = meridianRadius(t) + alt;

	// Moving north tips the frame about negative east: 50 m/s at 45 deg latitude and zero altitude
	// gives about -7.85e-6 rad/s.
	return matrix::Vector3f(static_cast<float>(v_ned(1) / r_n),
				static_cast<float>(-v_ned(0) / r_m),
				static_cast<float>(-v_ned(1) * std::tan(_latitude_rad) / r_n));
}
