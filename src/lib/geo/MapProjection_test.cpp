#include <gtest/gtest.h>

#include <lib/geo/MapProjection.hpp>
#include <lib/geo/geo.h>

#include <cmath>

namespace
{

constexpr double kProjectionDeg = M_PI / 180.0;

TEST(MapProjection, StartsWithoutReferenceAndKeepsTheOneSet)
{
	MapProjection projection;
	EXPECT_FALSE(projection.isInitialized());

	projection.initReference(47.397742, 8.545594, 123456789ull);
	EXPECT_TRUE(projection.isInitialized());
	EXPECT_EQ(projection.getProjectionReferenceTimestamp(), 123456789ull);
	EXPECT_DOUBLE_EQ(projection.getProjectionReferenceLat(), 47.397742);
	EXPECT_DOUBLE_EQ(projection.getProjectionReferenceLon(), 8.545594);

	const MapProjection constructed(-12.5, 170.25, 42ull);
	EXPECT_TRUE(constructed.isInitialized());
	EXPECT_EQ(constructed.getProjectionReferenceTimestamp(), 42ull);
}

TEST(MapProjection, ReferencePointIsTheOrigin)
{
	const MapProjection projection(47.397742, 8.545594, 0);
	float x = 1.f;
	float y = 1.f;
	projection.project(47.397742, 8.545594, x, y);
	EXPECT_EQ(x, 0.f);
	EXPECT_EQ(y, 0.f);

	double lat = 0.0;
	double lon = 0.0;
	projection.reproject(0.f, 0.f, lat, lon);
	// Exactly the stored reference; degrees -> radians -> degrees may cost the last bit.
	EXPECT_DOUBLE_EQ(lat, 47.397742);
	EXPECT_DOUBLE_EQ(lon, 8.545594);
}

TEST(MapProjection, LocalVectorHasTheGreatCircleLengthAndDirection)
{
	// The azimuthal equidistant property, checked against the independently computed great
	// circle of London to Paris (343556.1 m, initial bearing 148.1156 deg) and Auckland to Santiago
	// (9670038.3 m, 130.5437 deg) on the 6371 km sphere.
	struct Case {
		const char *name;
		double ref_lat, ref_lon, lat, lon, distance_m, bearing_deg;
	};
	const Case cases[] = {
		{"London to Paris", 51.5074, -0.1278, 48.8566, 2.3522, 343556.1, 148.1156},
		{"Auckland to Santiago", -36.8485, 174.7633, -33.4489, -70.6693, 9670038.3, 130.5437},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const MapProjection projection(c.ref_lat, c.ref_lon, 0);
		float x = 0.f;
		float y = 0.f;
		projection.project(c.lat, c.lon, x, y);
		// float x and y: 1 m spacing near 1e7 m; references rounded to 0.1 m and 1e-4 deg.
		EXPECT_NEAR(std::hypot(x, y), c.distance_m, 1.5);
		EXPECT_NEAR(std::atan2(y, x), c.bearing_deg * kProjectionDeg, 5e-6);
	}
}

TEST(MapProjection, RoundTripsNearThePolesAndAcrossTheDateLine)
{
	struct Reference {
		const char *name;
		double lat, lon;
	};
	const Reference references[] = {
		{"mid latitude", 47.397742, 8.545594},
		{"near the north pole", 89.99, 45.0},
		{"at the north pole", 90.0, 0.0},
		{"near the south pole", -89.9, -120.0},
		{"on the date line", 0.0, 179.999},
		{"west of the date line", 52.0, -179.95},
		{"equator, prime meridian", 0.0, 0.0},
	};
	const float distances_m[] = {0.5f, 50.f, 1500.f, 20000.f, 100000.f};

	for (const Reference &r : references) {
		SCOPED_TRACE(r.name);
		const MapProjection projection(r.lat, r.lon, 0);

		for (float distance : distances_m) {
			for (int k = 0; k < 16; k++) {
				const float bearing = static_cast<float>(k * M_PI / 8.0 - M_PI);
				double lat = 0.0;
				double lon = 0.0;
				waypoint_from_heading_and_distance(r.lat, r.lon, bearing, distance, &lat, &lon);

				float x = 0.f;
				float y = 0.f;
				projection.project(lat, lon, x, y);

				double lat_back = NAN;
				double lon_back = NAN;
				projection.reproject(x, y, lat_back, lon_back);

				SCOPED_TRACE(::testing::Message() << "distance " << distance << " bearing " << bearing);
				ASSERT_TRUE(std::isfinite(lat_back));
				ASSERT_TRUE(std::isfinite(lon_back));
				ASSERT_GE(lon_back, -180.0);
				ASSERT_LT(lon_back, 180.0);
				ASSERT_LE(std::fabs(lat_back), 90.0);

				// x and y are float: at 100 km their spacing is 8 mm.
				EXPECT_LT(get_distance_to_next_waypoint(lat, lon, lat_back, lon_back), 0.02f);
				// And the projected length is the distance travelled.
				EXPECT_NEAR(std::hypot(x, y), distance, 0.02f);
			}
		}
	}
}

TEST(MapProjection, ReprojectingOntoThePoleGivesThePole)
{
	// Points exactly one quarter circle north of the reference: the sine of the result rounds to
	// a hair above 1 for these pairs (found by a scan of references and float distances).
	struct Case {
		double ref_lat;
		float x;
	};
	const Case cases[] = {{45.0027, 5003471.5f}, {45.02655, 5000819.5f}, {45.1217250, 4990236.5f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.ref_lat);
		const MapProjection projection(c.ref_lat, 10.0, 0);
		double lat = NAN;
		double lon = NAN;
		projection.reproject(c.x, 0.f, lat, lon);
		ASSERT_TRUE(std::isfinite(lat));
		EXPECT_NEAR(lat, 90.0, 1e-5); // float x: 0.25 m steps at 5000 km
	}
}

TEST(MapProjection, CrossingTheDateLineGivesAShortEastStep)
{
	const MapProjection projection(10.0, 179.95, 0);
	float x = 0.f;
	float y = 0.f;
	projection.project(10.0, -179.95, x, y);
	// 0.1 deg of longitude at 10 deg latitude: 10950.6 m east and 1.7 m north of the parallel
	// (great circle); certainly not the 39000 km the other way round.
	EXPECT_NEAR(y, 10950.6, 1.0);
	EXPECT_GT(x, 0.f);
	EXPECT_LT(x, 2.f);

	double lat = 0.0;
	double lon = 0.0;
	projection.reproject(x, y, lat, lon);
	EXPECT_NEAR(lat, 10.0, 1e-7);
	EXPECT_NEAR(lon, -179.95, 1e-7);
}

TEST(MapProjection, AntipodeStaysFinite)
{
	const MapProjection projection(30.0, 20.0, 0);
	float x = NAN;
	float y = NAN;
	projection.project(-30.0, -160.0, x, y);
	EXPECT_TRUE(std::isfinite(x));
	EXPECT_TRUE(std::isfinite(y));
}

} // namespace
