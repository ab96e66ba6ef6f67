/*
 * A global position on the WGS-84 ellipsoid: latitude and longitude in radians (double, so that
 * millimetre steps are not lost), altitude in metres, positive up (float). It moves by
 * north-east-down offsets in metres and gives the offset between two positions, using the local
 * radii of curvature, which is accurate for the short steps of a navigation filter.
 *
 * No allocation; any context; one writer at a time.
 */
#pragma once

#include <matrix/math.hpp>

class LatLonAlt
{
public:
	LatLonAlt() = default;

	/* Latitude and longitude in degrees, altitude in m. */
	LatLonAlt(double latitude_deg, double longitude_deg, float altitude_m);

	void setLatLonDeg(double latitude_deg, double longitude_deg);
	void setLatLonRad(double latitude_rad, double longitude_rad);
	void setAltitude(float altitude_m) { _altitude = altitude_m; }

	double latitude_deg() const;
	double longitude_deg() const;
	double latitude_rad() const { return _latitude_rad; }
	double longitude_rad() const { return _longitude_rad; }
	float altitude() const { return _altitude; }

	/* This position moved by (north, east, down) metres. */
	LatLonAlt operator+(const matrix::Vector3f &delta_ned) const;
	LatLonAlt &operator+=(const matrix::Vector3f &delta_ned);

	/* (north, east, down) metres of this position relative to other. */
	matrix::Vector3f operator-(const LatLonAlt &other) const;

	/*
	 * Rotation rate (rad/s, north-east-down axes) of the local north-east-down frame carried along
	 * at velocity v_ned (m/s) over the ellipsoid at this position (the transport rate).
	 */
	matrix::Vector3f computeAngularRateNavFrame(const matrix::Vector3f &v_ned) const;

	/*
	 * Metres per radian of latitude (north) and of longitude (east) at latitude lat (rad) and
	 * altitude alt (m): the meridian and the prime-vertical radius of curvature plus the altitude,
	 * the latter times cos(lat).
	 */
	static matrix::Vector2<double> deltaLatLonToDeltaXY(double lat, float alt);

private:
	double _latitude_rad{0.0};
	double _longitude_rad{0.0};
	float _altitude{0.f};
};
