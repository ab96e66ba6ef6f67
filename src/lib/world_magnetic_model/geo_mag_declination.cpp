/*
 * Bilinear look-up in the world magnetic model grids (see geo_mag_declination.h).
 */
#include "geo_mag_declination.h"

#include "geo_magnetic_tables.hpp"

#include <math.h>

namespace
{

float constrain01(float v)
{
	return v < 0.f ? 0.f : (v > 1.f ? 1.f : v);
}

/* The table's value at a position, in table units. */
float get_table_data(float lat, float lon, const int16_t table[LAT_DIM][LON_DIM])
{
	if (lat < SAMPLING_MIN_LAT) {
		lat = SAMPLING_MIN_LAT;
	}

	if (lat > SAMPLING_MAX_LAT) {
		lat = SAMPLING_MAX_LAT;
	}

	if (lon > SAMPLING_MAX_LON) {
		lon -= 360.f;
	}

	if (lon < SAMPLING_MIN_LON) {
		lon += 360.f;
	}

	float min_lat = floorf(lat / SAMPLING_RES) * SAMPLING_RES;
	float min_lon = floorf(lon / SAMPLING_RES) * SAMPLING_RES;

	int lat_index = static_cast<int>((min_lat - SAMPLING_MIN_LAT) / SAMPLING_RES);
	int lon_index = static_cast<int>((min_lon - SAMPLING_MIN_LON) / SAMPLING_RES);

	// The top row and the last column have no cell above or east of them: the last cell is used,
	// at its far edge.
	if (min_lat > SAMPLING_MAX_LAT - SAMPLING_RES) {
		min_lat = SAMPLING_MAX_LAT - SAMPLING_RES;
		lat_index = LAT_DIM - 2;
	}

	if (min_lon > SAMPLING_MAX_LON - SAMPLING_RES) {
		min_lon = SAMPLING_MAX_LON - SAMPLING_RES;
		lon_index = LON_DIM - 2;
	}

	if (min_lon < SAMPLING_MIN_LON) {
		min_lon = SAMPLING_MIN_LON;
		lon_index = 0;
	}

	// Below -90 latitude cannot happen after the clamp; the index stays in range.
	if (lat_index < 0) {
		lat_index = 0;
	}

	const float data_sw = table[lat_index][lon_index];
	const float data_se = table[lat_index][lon_index + 1];
	const float data_ne = table[lat_index + 1][lon_index + 1];
	const float data_nw = table[lat_index + 1][lon_index];

	const float lat_scale = constrain01((lat - min_lat) / SAMPLING_RES);
	const float lon_scale = constrain01((lon - min_lon) / SAMPLING_RES);

	const float data_min = lon_scale * (data_se - data_sw) + data_sw;
	const float data_max = lon_scale * (data_ne - data_nw) + data_nw;

	return lat_scale * (data_max - data_min) + data_min;
}

} // namespace

float get_mag_declination_degrees(float lat, float lon)
{
	return get_table_data(lat, lon, declination_table) * WMM_DECLINATION_SCALE_TO_DEGREES;
}

float get_mag_inclination_degrees(float lat, float lon)
{
	return get_table_data(lat, lon, inclination_table) * WMM_INCLINATION_SCALE_TO_DEGREES;
}

float get_mag_strength_gauss(float lat, float lon)
{
	// nanotesla to tesla to gauss, in that order
	return get_table_data(lat, lon, totalintensity_table) * WMM_TOTALINTENSITY_SCALE_TO_NANOTESLA * 1e-9f * 1e4f;
}
