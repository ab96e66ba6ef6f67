#include <gtest/gtest.h>

#include <lib/geo/LatLonAlt.hpp>

#include <cmath>

namespace
{

constexpr double kLatLonAltDeg = M_PI / 180.0;

TEST(LatLonAlt, MetresPerDegreeMatchThePublishedEllipsoidValues)
{
	// Length of one degree of latitude and of longitude on the WGS-84 ellipsoid at sea level, as
	// tabulated (to the metre): 110574 / 111320 m at the equator, 111132 / 78847 m at 45 deg,
	// 111694 / 0 m at the pole.
	struct Case {
		const char *name;
		double lat_deg, north_m_per_deg, east_m_per_deg;
	};
	const Case cases[] = {
		{"equator", 0.0, 110574.3, 111319.5},
		{"45 deg", 45.0, 111131.8, 78846.8},
		{"-45 deg", -45.0, 111131.8, 78846.8},
		{"pole", 90.0, 111694.0, 0.0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const matrix::Vector2<double> per_rad = LatLonAlt::deltaLatLonToDeltaXY(c.lat_deg * kLatLonAltDeg, 0.f);
		EXPECT_NEAR(per_rad(0) * kLatLonAltDeg, c.north_m_per_deg, 0.5);
		EXPECT_NEAR(per_rad(1) * kLatLonAltDeg, c.east_m_per_deg, 0.5);
	}

	// Altitude adds to both radii: 1000 m up, a degree is 1000 * pi / 180 = 17.45 m longer.
	const matrix::Vector2<double> high = LatLonAlt::deltaLatLonToDeltaXY(0.0, 1000.f);
	EXPECT_NEAR(high(0) * kLatLonAltDeg, 110574.3 + 17.45, 0.5);
	EXPECT_NEAR(high(1) * kLatLonAltDeg, 111319.5 + 17.45, 0.5);
}

TEST(LatLonAlt, DifferenceWithItselfIsZeroAndDownLowersTheAltitude)
{
	const LatLonAlt position(47.397742, 8.545594, 488.f);
	const matrix::Vector3f zero = position - position;
	EXPECT_EQ(zero(0), 0.f);
	EXPECT_EQ(zero(1), 0.f);
	EXPECT_EQ(zero(2), 0.f);

	const LatLonAlt lower = position + matrix::Vector3f(0.f, 0.f, 10.f);
	EXPECT_FLOAT_EQ(lower.altitude(), 478.f);
	EXPECT_DOUBLE_EQ(lower.latitude_deg(), 47.397742);
	EXPECT_DOUBLE_EQ(lower.longitude_deg(), 8.545594);

	const matrix::Vector3f d = lower - position;
	EXPECT_FLOAT_EQ(d(2), 10.f); // lower lies 10 m down from position
}

TEST(LatLonAlt, OffsetsComeBackAsTheirDifference)
{
	struct Case {
		const char *name;
		double lat, lon;
		float n, e, d;
	};
	const Case cases[] = {
		{"mid latitude", 47.397742, 8.545594, 120.f, -35.5f, 2.f},
		{"equator", 0.0, 0.0, -800.f, 950.f, -40.f},
		{"southern high latitude", -77.85, 166.67, 300.f, 300.f, 0.f},
		{"east across the date line", -16.5, 179.999, 10.f, 500.f, 0.f},
		{"west across the date line", 65.0, -179.9995, 0.f, -250.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const LatLonAlt start(c.lat, c.lon, 100.f);
		LatLonAlt moved = start;
		moved += matrix::Vector3f(c.n, c.e, c.d);

		EXPECT_GE(moved.longitude_rad(), -M_PI);
		EXPECT_LT(moved.longitude_rad(), M_PI);

		const matrix::Vector3f back = moved - start;
		// The difference uses the factors at the moved point. Metres per radian of longitude go
		// with cos(lat), so the east offset comes back scaled by about 1 + tan(lat) n / R
		// (2.2e-4 at 78 deg S after 300 m north); the meridian radius changes far less. Float
		// metres add < 1e-4 m.
		const double east_scale_error = std::fabs(std::tan(c.lat * kLatLonAltDeg) * c.n / 6.3e6);
		EXPECT_NEAR(back(0), c.n, 0.01f);
		EXPECT_NEAR(back(1), c.e, 0.01 + 1.2 * east_scale_error * std::fabs(c.e));
		EXPECT_FLOAT_EQ(back(2), c.d);

		// operator+ and operator+= agree.
		const LatLonAlt moved_copy = start + matrix::Vector3f(c.n, c.e, c.d);
		EXPECT_EQ(moved_copy.latitude_rad(), moved.latitude_rad());
		EXPECT_EQ(moved_copy.longitude_rad(), moved.longitude_rad());
	}

	// 1 km north on the equator is 1000 / 6335439.3 rad (the meridian radius there).
	LatLonAlt p(0.0, 0.0, 0.f);
	p += matrix::Vector3f(1000.f, 0.f, 0.f);
	EXPECT_NEAR(p.latitude_rad(), 1000.0 / 6335439.327292947, 1e-12);
}

TEST(LatLonAlt, TransportRateOfTheNavigationFrame)
{
	// Radii of curvature of WGS-84 at 45 deg: prime vertical 6388838.29 m, meridian 6367381.82 m.
	const LatLonAlt at45(45.0, 0.0, 0.f);
	const matrix::Vector3f east = at45.computeAngularRateNavFrame(matrix::Vector3f(0.f, 100.f, 0.f));
	EXPECT_NEAR(east(0), 100.0 / 6388838.29, 1e-11);
	EXPECT_NEAR(east(1), 0.0, 1e-11);
	EXPECT_NEAR(east(2), -100.0 / 6388838.29, 1e-11); // tan(45 deg) = 1

	const matrix::Vector3f north = at45.computeAngularRateNavFrame(matrix::Vector3f(50.f, 0.f, 0.f));
	EXPECT_NEAR(north(0), 0.0, 1e-11);
	EXPECT_NEAR(north(1), -50.0 / 6367381.82, 1e-11);
	EXPECT_NEAR(north(2), 0.0, 1e-11);

	// On the equator moving east the frame only turns about north, by v / a; 10 km up adds to a.
	const LatLonAlt equator(0.0, 0.0, 10000.f);
	const matrix::Vector3f eq = equator.computeAngularRateNavFrame(matrix::Vector3f(0.f, 200.f, 5.f));
	EXPECT_NEAR(eq(0), 200.0 / (6378137.0 + 10000.0), 1e-11);
	EXPECT_NEAR(eq(2), 0.0, 1e-11);
}

} // namespace
