#include <gtest/gtest.h>

#include <lib/geo/geo.h>
#include <matrix/helper_functions.hpp>

#include <cmath>

namespace
{

constexpr double kR = 6371000.0;
constexpr double kDeg = M_PI / 180.0;
// Arc length of one degree on the 6371 km sphere.
constexpr double kMetresPerDegree = kR * kDeg; // 111194.93 m

struct CityPair {
	const char *name;
	double lat1, lon1, lat2, lon2;
	double distance_m;  // great circle on the 6371 km sphere
	double bearing_deg; // initial bearing from the first city
};

// Distances and bearings computed independently of the haversine form, from the angle between
// the two position unit vectors (atan2(|v1 x v2|, v1 . v2)) and the projection of v2 on the local
// east and north axes at the first city, in double precision. The distances agree with the
// commonly published spherical values (London-Paris 343.6 km, New York-Los Angeles 3935.7 km).
const CityPair kCityPairs[] = {
	{"London to Paris", 51.5074, -0.1278, 48.8566, 2.3522, 343556.1, 148.1156},
	{"New York to Los Angeles", 40.7128, -74.0060, 34.0522, -118.2437, 3935746.3, -86.3129},
	{"Sydney to Tokyo", -33.8688, 151.2093, 35.6762, 139.6503, 7825818.6, -9.9510},
	{"Auckland to Santiago across the date line", -36.8485, 174.7633, -33.4489, -70.6693, 9670038.3, 130.5437},
	{"Anchorage to Tokyo across the date line", 61.2181, -149.9003, 35.6762, 139.6503, 5565987.1, -86.8188},
};

TEST(Waypoints, DistanceBetweenCitiesMatchesTheGreatCircle)
{
	for (const CityPair &c : kCityPairs) {
		SCOPED_TRACE(c.name);
		// The result is a float: 1 m spacing near 1e7 m; the reference values are rounded to 0.1 m.
		const double tol = 1.0;
		EXPECT_NEAR(get_distance_to_next_waypoint(c.lat1, c.lon1, c.lat2, c.lon2), c.distance_m, tol);
		EXPECT_NEAR(get_distance_to_next_waypoint(c.lat2, c.lon2, c.lat1, c.lon1), c.distance_m, tol);
	}

	EXPECT_EQ(get_distance_to_next_waypoint(47.1, 8.5, 47.1, 8.5), 0.f);
	// Antipodes: half the circumference, not NaN. For the second pair the haversine term rounds
	// to a hair above 1 (found by a scan of antipodal pairs).
	EXPECT_NEAR(get_distance_to_next_waypoint(30.0, 20.0, -30.0, -160.0), M_PI * kR, 1.0);
	EXPECT_NEAR(get_distance_to_next_waypoint(-88.9943867, 10.0, 88.9943867, -170.0), M_PI * kR, 1.0);
}

TEST(Waypoints, BearingBetweenCitiesMatchesTheGreatCircle)
{
	for (const CityPair &c : kCityPairs) {
		SCOPED_TRACE(c.name);
		// float result; reference rounded to 1e-4 deg (1.7e-6 rad).
		EXPECT_NEAR(get_bearing_to_next_waypoint(c.lat1, c.lon1, c.lat2, c.lon2), c.bearing_deg * kDeg, 5e-6);
	}

	struct Case {
		const char *name;
		double lat2, lon2;
		float expected;
	};
	const Case cardinal[] = {
		{"north", 1.0, 0.0, 0.f},
		{"east", 0.0, 1.0, static_cast<float>(M_PI_2)},
		{"west", 0.0, -1.0, -static_cast<float>(M_PI_2)},
		{"south is -pi, the lower end of the range", -1.0, 0.0, -static_cast<float>(M_PI)},
	};

	for (const Case &c : cardinal) {
		SCOPED_TRACE(c.name);
		const float bearing = get_bearing_to_next_waypoint(0.0, 0.0, c.lat2, c.lon2);
		EXPECT_NEAR(bearing, c.expected, 1e-6f);
		EXPECT_GE(bearing, -static_cast<float>(M_PI));
		EXPECT_LT(bearing, static_cast<float>(M_PI));
	}
}

TEST(Waypoints, DestinationFromBearingAndDistance)
{
	struct Case {
		const char *name;
		double lat, lon;
		float bearing, dist;
		double expected_lat, expected_lon;
	};
	const Case cases[] = {
		{"one degree east on the equator", 0.0, 0.0, static_cast<float>(M_PI_2), static_cast<float>(kMetresPerDegree), 0.0, 1.0},
		{"minus half pi is west", 0.0, 0.0, -static_cast<float>(M_PI_2), static_cast<float>(kMetresPerDegree), 0.0, -1.0},
		{"bearing beyond two pi", 0.0, 0.0, static_cast<float>(2.5 * M_PI), static_cast<float>(kMetresPerDegree), 0.0, 1.0},
		{"two degrees north", 10.0, 20.0, 0.f, static_cast<float>(2.0 * kMetresPerDegree), 12.0, 20.0},
		{"south", -10.0, 20.0, static_cast<float>(M_PI), static_cast<float>(kMetresPerDegree), -11.0, 20.0},
		{"east across the date line", 0.0, 179.5, static_cast<float>(M_PI_2), static_cast<float>(kMetresPerDegree), 0.0, -179.5},
		{"zero distance", 45.0, 7.0, 1.f, 0.f, 45.0, 7.0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		double lat = 0.0;
		double lon = 0.0;
		waypoint_from_heading_and_distance(c.lat, c.lon, c.bearing, c.dist, &lat, &lon);
		// Bearing and distance are float: 1e-7 rad of bearing, 0.01 m of distance; 1e-6 deg is 0.1 m.
		EXPECT_NEAR(lat, c.expected_lat, 1e-6);
		EXPECT_NEAR(lon, c.expected_lon, 1e-6);
	}

	// The city pairs: going the measured distance along the measured bearing arrives.
	for (const CityPair &c : kCityPairs) {
		SCOPED_TRACE(c.name);
		double lat = 0.0;
		double lon = 0.0;
		waypoint_from_heading_and_distance(c.lat1, c.lon1, static_cast<float>(c.bearing_deg * kDeg),
						   static_cast<float>(c.distance_m), &lat, &lon);
		// 1e-4 deg of bearing rounding over up to 9670 km: up to ~20 m sideways.
		EXPECT_LT(get_distance_to_next_waypoint(lat, lon, c.lat2, c.lon2), 30.f);
	}

	// The outputs may be the inputs.
	double lat = 0.0;
	double lon = 0.0;
	waypoint_from_heading_and_distance(lat, lon, static_cast<float>(M_PI_2), static_cast<float>(kMetresPerDegree), &lat, &lon);
	EXPECT_NEAR(lat, 0.0, 1e-6);
	EXPECT_NEAR(lon, 1.0, 1e-6);
}

TEST(Waypoints, NorthEastVectorsExactAndFlat)
{
	float n = 0.f;
	float e = 0.f;

	// Spherical form: the east component is R sin(dlon) cos(lat2), shorter than the arc.
	get_vector_to_next_waypoint(0.0, 0.0, 0.0, 1.0, &n, &e);
	EXPECT_NEAR(n, 0.f, 1e-3f);
	EXPECT_NEAR(e, kR * std::sin(kDeg), 0.01); // 111189.58 m

	get_vector_to_next_waypoint(0.0, 0.0, 1.0, 0.0, &n, &e);
	EXPECT_NEAR(n, kR * std::sin(kDeg), 0.01);
	EXPECT_NEAR(e, 0.f, 1e-3f);

	// Flat form: arc lengths along the axes.
	get_vector_to_next_waypoint_fast(0.0, 0.0, 0.5, -1.0, &n, &e);
	EXPECT_NEAR(n, 0.5 * kMetresPerDegree, 0.01);
	EXPECT_NEAR(e, -kMetresPerDegree, 0.01);

	get_vector_to_next_waypoint_fast(60.0, 10.0, 60.0, 11.0, &n, &e);
	EXPECT_NEAR(e, kMetresPerDegree * 0.5, 0.01); // cos(60 deg) = 1/2

	// Across the date line the short way: 0.2 deg east, not 359.8 deg west.
	get_vector_to_next_waypoint_fast(0.0, 179.9, 0.0, -179.9, &n, &e);
	EXPECT_NEAR(e, 0.2 * kMetresPerDegree, 0.05);
	get_vector_to_next_waypoint(0.0, 179.9, 0.0, -179.9, &n, &e);
	EXPECT_NEAR(e, kR * std::sin(0.2 * kDeg), 0.05);

	// Over a few hundred metres the two forms agree to centimetres.
	float n_fast = 0.f;
	float e_fast = 0.f;
	get_vector_to_next_waypoint(47.3977, 8.5456, 47.4001, 8.5432, &n, &e);
	get_vector_to_next_waypoint_fast(47.3977, 8.5456, 47.4001, 8.5432, &n_fast, &e_fast);
	EXPECT_NEAR(n, n_fast, 0.05f);
	EXPECT_NEAR(e, e_fast, 0.05f);
}

TEST(Waypoints, AddingAVectorToAGlobalPosition)
{
	double lat = 0.0;
	double lon = 0.0;
	// The offsets are float: 111194.93 m is stored to 4 mm, 3.5e-8 deg.
	add_vector_to_global_position(0.0, 0.0, static_cast<float>(kMetresPerDegree), 0.f, &lat, &lon);
	EXPECT_NEAR(lat, 1.0, 1e-7);
	EXPECT_NEAR(lon, 0.0, 1e-12);

	add_vector_to_global_position(60.0, 0.0, 0.f, static_cast<float>(kMetresPerDegree), &lat, &lon);
	EXPECT_NEAR(lat, 60.0, 1e-12);
	EXPECT_NEAR(lon, 2.0, 1e-7); // cos(60 deg) = 1/2

	// Across the date line the longitude stays in [-180, 180).
	add_vector_to_global_position(0.0, 179.9, 0.f, static_cast<float>(0.2 * kMetresPerDegree), &lat, &lon);
	EXPECT_NEAR(lon, -179.9, 1e-7);

	// The flat forms undo each other.
	float n = 0.f;
	float e = 0.f;
	get_vector_to_next_waypoint_fast(47.0, 8.0, 47.002, 7.997, &n, &e);
	add_vector_to_global_position(47.0, 8.0, n, e, &lat, &lon);
	EXPECT_NEAR(lat, 47.002, 1e-8); // float metres: 4 mm at 300 m
	EXPECT_NEAR(lon, 7.997, 1e-7);
}

TEST(Waypoints, CrossTrackErrorAgainstAnEastboundTrack)
{
	// Track along the equator from (0, 0) to (0, 1): bearing pi/2.
	struct Case {
		const char *name;
		double lat, lon;
		int result;
		bool past_end;
		float distance, bearing;
	};
	const float d = static_cast<float>(0.001 * kMetresPerDegree); // 111.19 m
	const Case cases[] = {
		// Left of the track: negative; the track lies south.
		{"north of the track", 0.001, 0.5, 0, false, -d, -static_cast<float>(M_PI)},
		{"south of the track", -0.001, 0.5, 0, false, d, 0.f},
		{"on the track", 0.0, 0.3, 0, false, 0.f, 0.f},
		{"beyond the end", 0.0005, 1.2, 0, true, 0.f, 0.f},
		{"within 0.1 m of the end", 0.0, 1.0 - 0.5e-6, -1, false, 0.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		crosstrack_error_s error{true, 123.f, 4.f};
		EXPECT_EQ(get_distance_to_line(&error, c.lat, c.lon, 0.0, 0.0, 0.0, 1.0), c.result);
		EXPECT_EQ(error.past_end, c.past_end);
		// sin(difference) x distance: the sphere's curvature over 55 km shifts it by < 1 cm.
		EXPECT_NEAR(error.distance, c.distance, 0.05f);
		// Compared as angles: -pi and pi are the same direction.
		EXPECT_NEAR(matrix::wrap_pi(error.bearing - c.bearing), 0.f, 1e-5f);
	}
}

TEST(Waypoints, DistancesWithAltitude)
{
	float dist_xy = 0.f;
	float dist_z = 0.f;

	// 0.001 deg north (111.19 m) and 50 m up
	const float d3 = get_distance_to_point_global_wgs84(10.0, 10.0, 100.f, 10.001, 10.0, 150.f, &dist_xy, &dist_z);
	EXPECT_NEAR(dist_xy, 0.001 * kMetresPerDegree, 0.01);
	EXPECT_FLOAT_EQ(dist_z, 50.f);
	EXPECT_NEAR(d3, std::hypot(0.001 * kMetresPerDegree, 50.0), 0.01);

	// 3-4-12: 5 horizontal, 13 in space
	EXPECT_FLOAT_EQ(mavlink_wpm_distance_to_point_local(1.f, 2.f, -3.f, 4.f, 6.f, 9.f, &dist_xy, &dist_z), 13.f);
	EXPECT_FLOAT_EQ(dist_xy, 5.f);
	EXPECT_FLOAT_EQ(dist_z, 12.f);
}

} // namespace
