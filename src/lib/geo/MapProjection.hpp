/*
 * Local flat frame around a reference point: the azimuthal equidistant projection on a sphere of
 * radius 6371000 m. A point's local x (north) and y (east), in metres, point along the initial
 * great-circle direction from the reference and have the great-circle distance as their length,
 * so distances from the reference are exact at any range.
 *
 * Latitudes and longitudes in degrees (double) at the interface; the reference is kept in radians.
 * project() and reproject() do not check that a reference is set: callers test isInitialized().
 * No allocation; any context; one writer at a time.
 */
#pragma once

#include <stdint.h>

class MapProjection
{
public:
	MapProjection() = default;

	/* A projection around (lat_0, lon_0), degrees, stamped with timestamp (us). */
	MapProjection(double lat_0, double lon_0, uint64_t timestamp)
	{
		initReference(lat_0, lon_0, timestamp);
	}

	/* Sets the reference point (degrees) and the time it was taken (us). */
	void initReference(double lat_0, double lon_0, uint64_t timestamp);

	bool isInitialized() const { return _ref_init_done; }
	uint64_t getProjectionReferenceTimestamp() const { return _ref_timestamp; }

	/* The reference point, degrees. */
	double getProjectionReferenceLat() const;
	double getProjectionReferenceLon() const;

	/* Local north x and east y (m) of the point (lat, lon) (degrees). */
	void project(double lat, double lon, float &x, float &y) const;

	/* The point (lat, lon) (degrees) at local north x and east y (m); the inverse of project(). */
	void reproject(float x, float y, double &lat, double &lon) const;

private:
	uint64_t _ref_timestamp{0};
	double _ref_lat{0.0}; // rad
	double _ref_lon{0.0}; // rad
	double _ref_sin_lat{0.0};
	double _ref_cos_lat{0.0};
	bool _ref_init_done{false};
};
