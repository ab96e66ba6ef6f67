// The world magnetic model grids and their look-up: known grid values of the data set, the scale
// of each table, exact grid points, bilinear interpolation between them, and the handling of
// latitudes beyond the poles and longitudes outside -180..180.

#include "geo_mag_declination.h"
#include "geo_magnetic_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <math.h>
#include <stdlib.h>

namespace
{

struct Table {
	const char *name;
	const int16_t (*table)[LON_DIM];
	float scale;
	float (*lookup)(float, float);
	float unit; // look-up result per scaled table unit
};

const Table kTables[] {
	{"declination", declination_table, WMM_DECLINATION_SCALE_TO_DEGREES, get_mag_declination_degrees, 1.f},
	{"inclination", inclination_table, WMM_INCLINATION_SCALE_TO_DEGREES, get_mag_inclination_degrees, 1.f},
	{"total intensity", totalintensity_table, WMM_TOTALINTENSITY_SCALE_TO_NANOTESLA, get_mag_strength_gauss, 1e-5f},
};

int lat_row(int lat) { return (lat + 90) / 10; }
int lon_column(int lon) { return (lon + 180) / 10; }

TEST(WorldMagneticModel, KnownGridPointsHoldTheDataSetsIntegers)
{
	struct Case {
		int lat, lon;
		int16_t declination, inclination, intensity;
	};
	const Case cases[] {
		{0, 0, -724, -11228, 15645},
		{50, 10, 719, 24404, 24073},
		{40, -100, 876, 24746, 25411},
		{-90, -180, 27264, -26663, 26644},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon);
		const int r = lat_row(c.lat);
		const int col = lon_column(c.lon);
		EXPECT_EQ(declination_table[r][col], c.declination);
		EXPECT_EQ(inclination_table[r][col], c.inclination);
		EXPECT_EQ(totalintensity_table[r][col], c.intensity);
	}

	// The values they stand for.
	EXPECT_NEAR(get_mag_declination_degrees(0.f, 0.f), -3.947f, 0.001f);
	EXPECT_NEAR(get_mag_inclination_degrees(50.f, 10.f), 65.865f, 0.001f);
	EXPECT_NEAR(get_mag_declination_degrees(40.f, -100.f), 4.775f, 0.001f);
	EXPECT_NEAR(get_mag_inclination_degrees(-90.f, -180.f), -71.961f, 0.001f);
}

TEST(WorldMagneticModel, EachTableUsesTheFullRangeAndRepeatsItsFirstMeridian)
{
	for (const Table &t : kTables) {
		SCOPED_TRACE(t.name);
		int largest = 0;

		for (int r = 0; r < LAT_DIM; r++) {
			for (int c = 0; c < LON_DIM; c++) {
				largest = std::max(largest, abs(t.table[r][c]));
			}

			// Columns 0 and 36 are the same meridian (-180 and 180).
			EXPECT_EQ(t.table[r][0], t.table[r][LON_DIM - 1]) << "row " << r;
		}

		EXPECT_EQ(largest, 32767);
	}
}

TEST(WorldMagneticModel, GridPointsReturnTheirScaledValueAndCellsInterpolate)
{
	for (const Table &t : kTables) {
		SCOPED_TRACE(t.name);

		for (int r = 0; r < LAT_DIM; r += 3) {
			for (int c = 0; c < LON_DIM; c += 5) {
				const float lat = -90.f + 10.f * r;
				const float lon = -180.f + 10.f * c;
				const float expected = t.table[r][c] * t.scale * t.unit;
				EXPECT_NEAR(t.lookup(lat, lon), expected, fabsf(expected) * 1e-6f + 1e-6f) << lat << ", " << lon;
			}
		}

		// Inside a cell: the bilinear mean of its corners at the centre, the linear mean on an edge.
		const int r = 13, c = 8; // 40 N, 100 W
		const float sw = t.table[r][c], se = t.table[r][c + 1], nw = t.table[r + 1][c], ne = t.table[r + 1][c + 1];
		EXPECT_NEAR(t.lookup(45.f, -95.f), (sw + se + nw + ne) / 4.f * t.scale * t.unit,
			    fabsf(sw) * t.scale * t.unit * 1e-5f);
		EXPECT_NEAR(t.lookup(40.f, -97.5f), (0.75f * sw + 0.25f * se) * t.scale * t.unit,
			    fabsf(sw) * t.scale * t.unit * 1e-5f);
		EXPECT_NEAR(t.lookup(42.5f, -100.f), (0.75f * sw + 0.25f * nw) * t.scale * t.unit,
			    fabsf(sw) * t.scale * t.unit * 1e-5f);
	}
}

TEST(WorldMagneticModel, PolesAndTheDateLineWrap)
{
	for (const Table &t : kTables) {
		SCOPED_TRACE(t.name);
		// Latitude 90 is the last row, interpolated in longitude; beyond the poles is the pole.
		EXPECT_NEAR(t.lookup(90.f, 15.f), (t.table[18][19] + t.table[18][20]) / 2.f * t.scale * t.unit,
			    fabsf(t.table[18][19] * t.scale * t.unit) * 1e-5f + 1e-6f);
		EXPECT_EQ(t.lookup(95.f, 15.f), t.lookup(90.f, 15.f));
		EXPECT_EQ(t.lookup(-95.f, 15.f), t.lookup(-90.f, 15.f));
		// 180 and -180 are one meridian; 190 is -170, -190 is 170.
		EXPECT_EQ(t.lookup(12.f, 180.f), t.lookup(12.f, -180.f));
		EXPECT_EQ(t.lookup(12.f, 190.f), t.lookup(12.f, -170.f));
		EXPECT_EQ(t.lookup(-33.f, -190.f), t.lookup(-33.f, 170.f));
		EXPECT_NE(t.lookup(12.f, 190.f), t.lookup(12.f, 180.f));
	}
}

TEST(WorldMagneticModel, StrengthIsInGauss)
{
	// 25411 * 2.0418348 nT = 51884 nT = 0.51884 G at 40 N, 100 W.
	EXPECT_NEAR(get_mag_strength_gauss(40.f, -100.f), 0.51884f, 1e-4f);
}

} // namespace
