// What stands for a place on the earth, and what a command's unset value is.
#include "position_validity.h"

#include <gtest/gtest.h>

namespace
{

using geo::PositionValue;

// Feeds whole positions to command_position_fault, which checks latitude, longitude and altitude
// in that order and stops at the first fault.
TEST(PositionValidity, TheFirstValueGivenThatIsNoPlaceIsNamed)
{
	// To reach a later check, a row must keep the earlier values valid or, when not required, NaN;
	// otherwise the earlier fault is reported instead.
	const struct {
		const char *name;
		double lat, lon;
		float alt;
		// Decides what NaN means: with true it is a fault, with false an unset value that is
		// skipped.
		bool required;
		PositionValue expected;
	} cases[] = {
		{"a place", 46.5, 6.6, 400.f, false, PositionValue::none},
		{"the corners of the map and the altitude limits", -90.0, 180.0, -1000.f, true, PositionValue::none},
		{"the other corner", 90.0, -180.0, 20000.f, true, PositionValue::none},
		{"0, 0 is a place", 0.0, 0.0, 0.f, true, PositionValue::none},
		{"nothing given", NAN, NAN, NAN, false, PositionValue::none},
		{"only an altitude given", NAN, NAN, 500.f, false, PositionValue::none},
		{"nothing given where it is required", NAN, 6.6, 400.f, true, PositionValue::latitude},
		{"latitude 91", 91.0, 6.6, NAN, false, PositionValue::latitude},
		{"latitude -90.0001", -90.0001, 6.6, NAN, false, PositionValue::latitude},
		{"an infinite latitude is given", INFINITY, NAN, NAN, false, PositionValue::latitude},
		{"longitude 200, latitude unset", NAN, 200.0, NAN, false, PositionValue::longitude},
		{"longitude -Inf", 46.5, -INFINITY, NAN, false, PositionValue::longitude},
		{"both bad: the latitude first", 91.0, 500.0, 1e9f, false, PositionValue::latitude},
		{"1e9 m", 46.5, 6.6, 1e9f, false, PositionValue::altitude},
		{"20000.1 m", NAN, NAN, 20000.1f, false, PositionValue::altitude},
		{"1000.1 m below sea level", NAN, NAN, -1000.1f, false, PositionValue::altitude},
		{"an infinite altitude", NAN, NAN, -INFINITY, false, PositionValue::altitude},
		{"no altitude where it is required", 46.5, 6.6, NAN, true, PositionValue::altitude},
	};

	for (const auto &c : cases) {
		// All rows share one expectation, so the trace tells which row failed.
		SCOPED_TRACE(c.name);
		EXPECT_EQ(geo::command_position_fault(c.lat, c.lon, c.alt, c.required), c.expected);
	}

	EXPECT_STREQ(geo::position_value_name(PositionValue::longitude), "longitude");
}

TEST(PositionValidity, RelativeAltitudesWithinTenKilometresOfHome)
{
	// The limits themselves are valid, in both directions.
	EXPECT_TRUE(geo::altitude_relative_valid(10000.f));
	EXPECT_TRUE(geo::altitude_relative_valid(-10000.f));
	// Floats near 10000 are about 0.001 apart, so the extra half metre survives and really lies
	// outside.
	EXPECT_FALSE(geo::altitude_relative_valid(10000.5f));
	EXPECT_FALSE(geo::altitude_relative_valid(-10001.f));
	// The range check has no notion of an unset value: NaN is refused here.
	EXPECT_FALSE(geo::altitude_relative_valid(NAN));
}

} // namespace
