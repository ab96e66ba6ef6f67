#include "MapProjection.hpp"

#include "geo.h"

#include <lib/mathlib/math/Functions.hpp>
#include <matrix/helper_functions.hpp>

#include <cmath>

void MapProjection::initReference(double lat_0, double lon_0, uint64_t timestamp)
{
	_ref_timestamp = timestamp;
	_ref_lat = math::radians(lat_0);
	_ref_lon = math::radians(lon_0);
	_ref_sin_lat = std::sin(_ref_lat);
	_ref_cos_lat = std::cos(_ref_lat);
	_ref_init_done = true;
}

double MapProjection::getProjectionReferenceLat() const
{
	return math::degrees(_ref_lat);
}

double MapProjection::getProjectionReferenceLon() const
{
	return math::degrees(_ref_lon);
}

void MapProjection::project(double lat, double lon, float &x, float &y) const
{
	const double lat_rad = math::radians(lat);
	const double lon_rad = math::radians(lon);

	const double sin_lat = std::sin(lat_rad);
	const double cos_lat = std::cos(lat_rad);
	const double cos_d_lon = std::cos(lon_rad - _ref_lon);

	// Angular distance from the reference; rounding may push the cosine a hair outside [-1, 1].
	const double arg = math::constrain(_ref_sin_lat * sin_lat + _ref_cos_lat * cos_lat * cos_d_lon, -1.0, 1.0);
	const double c = std::acos(arg);

	// Stretch of the direction vector to the arc length; at the antipode (c = pi) the factor is
	// huge but finite in double and the direction itself is undefined.
	double k = 1.0;

	if (std::fabs(c) > 0.0) {
		k = c / std::sin(c);
	}

	x = static_cast<float>(k * (_ref_cos_lat * sin_lat - _ref_sin_lat * cos_lat * cos_d_lon) * CONSTANTS_RADIUS_OF_EARTH);
	y = static_cast<float>(k * cos_lat * std::sin(lon_rad - _ref_lon) * CONSTANTS_RADIUS_OF_EARTH);
}

void MapProjection::reproject(float x, float y, double &lat, double &lon) const
{
	const double x_rad = static_cast<double>(x) / CONSTANTS_RADIUS_OF_EARTH;
	const double y_rad = static_cast<double>(y) / CONSTANTS_RADIUS_OF_EARTH;
	const double c = std::sqrt(x_rad * x_rad + y_rad * y_rad);

	double lat_rad = _ref_lat;
	double lon_rad = _ref_lon;

	if (std::fabs(c) > 0.0) {
		const double sin_c = std::sin(c);
		const double cos_c = std::cos(c);

		// The sine of the latitude can round past 1 next to a pole; asin would then give NaN.
		const double sin_lat = math::constrain(cos_c * _ref_sin_lat + (x_rad * sin_c * _ref_cos_lat) / c, -1.0, 1.0);
		lat_rad = std::asin(sin_lat);
		lon_rad = _ref_lon + std::atan2(y_rad * sin_c, c * _ref_cos_lat * cos_c - x_rad * _ref_sin_lat * sin_c);

		// Across the date line the sum leaves [-pi, pi); report the longitude in range.
		lon_rad = matrix::wrap_pi(lon_rad);
	}

	lat = math::degrees(lat_rad);
	lon = math::degrees(lon_rad);
}
