#include <gtest/gtest.h>

#include <lib/mathlib/mathlib.h>

#include <cmath>
#include <limits>

namespace
{

// The hand-computed expectations below are exact to a few float ulps; 1e-6 leaves room for the
// rounding of the cubic and the division without hiding a wrong branch (those differ by > 1e-2).
constexpr float kTol = 1e-6f;

TEST(Constrain, LimitsAtBothBoundsAndPassesNaN)
{
	struct Case {
		const char *name;
		float value, low, high, expected;
	};
	const Case cases[] = {
		{"inside", 0.5f, -1.f, 1.f, 0.5f},
		{"at lower bound", -1.f, -1.f, 1.f, -1.f},
		{"at upper bound", 1.f, -1.f, 1.f, 1.f},
		{"just below", -1.0001f, -1.f, 1.f, -1.f},
		{"far above", 1e30f, -1.f, 1.f, 1.f},
		{"minus infinity", -INFINITY, 0.f, 2.f, 0.f},
		{"empty interval point", 3.f, 2.f, 2.f, 2.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(math::constrain(c.value, c.low, c.high), c.expected);
	}

	EXPECT_TRUE(std::isnan(math::constrain(NAN, -1.f, 1.f)));
	EXPECT_EQ(math::constrain(7, 0, 5), 5);
	EXPECT_EQ(math::constrain(-7, 0, 5), 0);
}

TEST(Sign, IsMinusOneZeroOrOneAndZeroForNaN)
{
	EXPECT_EQ(math::sign(-3.5f), -1.f);
	EXPECT_EQ(math::sign(-1e-30f), -1.f);
	EXPECT_EQ(math::sign(0.f), 0.f);
	EXPECT_EQ(math::sign(-0.f), 0.f);
	EXPECT_EQ(math::sign(2.f), 1.f);
	EXPECT_EQ(math::sign(NAN), 0.f);
	EXPECT_EQ(math::sign(-4), -1);
}

TEST(AngleUnits, ConvertBetweenDegreesAndRadians)
{
	EXPECT_DOUBLE_EQ(math::radians(180.0), M_PI);
	EXPECT_DOUBLE_EQ(math::radians(-90.0), -M_PI / 2.0);
	EXPECT_DOUBLE_EQ(math::degrees(M_PI / 4.0), 45.0);
	EXPECT_FLOAT_EQ(math::radians(360.f), 2.f * static_cast<float>(M_PI));
	EXPECT_FLOAT_EQ(math::degrees(math::radians(123.4f)), 123.4f);
}

TEST(ExpoDeadzone, RemovesTheDeadZoneThenShapes)
{
	struct Case {
		const char *name;
		float value, e, dz, expected;
	};
	const Case cases[] = {
		// Full deflection stays full deflection whatever the shaping.
		{"full positive", 1.f, 0.6f, 0.1f, 1.f},
		{"full negative", -1.f, 0.6f, 0.1f, -1.f},
		{"beyond full is clamped", 3.f, 0.6f, 0.1f, 1.f},
		{"inside dead zone", 0.05f, 0.6f, 0.1f, 0.f},
		{"at dead zone edge", 0.1f, 0.6f, 0.1f, 0.f},
		// 0.55 -> (0.55 - 0.1) / 0.9 = 0.5 -> 0.4 * 0.5 + 0.6 * 0.125 = 0.275
		{"half way out", 0.55f, 0.6f, 0.1f, 0.275f},
		{"half way out negative", -0.55f, 0.6f, 0.1f, -0.275f},
		// no dead zone, no expo: identity
		{"linear", 0.3f, 0.f, 0.f, 0.3f},
		// e above 1 is clamped to 1: pure cubic, 0.5^3
		{"expo clamped", 0.5f, 2.f, 0.f, 0.125f},
		// dz above 0.99 is clamped to 0.99: (0.995 - 0.99) / 0.01 = 0.5, linear
		{"dead zone clamped", 0.995f, 0.f, 1.5f, 0.5f},
		// negative dead zone counts as none
		{"negative dead zone", 0.5f, 0.f, -0.2f, 0.5f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The dead zone clamp case divides by 0.01, which scales float rounding by 100.
		EXPECT_NEAR(math::expo_deadzone(c.value, c.e, c.dz), c.expected, 1e-4f);
	}
}

TEST(Superexpo, KeepsTheEndsAndFlattensTheCentre)
{
	struct Case {
		const char *name;
		float value, e, g, expected;
	};
	const Case cases[] = {
		{"centre", 0.f, 0.7f, 0.5f, 0.f},
		{"full positive", 1.f, 0.7f, 0.5f, 1.f},
		{"full negative", -1.f, 0.3f, 0.9f, -1.f},
		{"clamped input", -2.f, 0.3f, 0.9f, -1.f},
		// e = 0, g = 0.5: 0.5 * 0.5 / (1 - 0.25) = 1/3
		{"linear with super rate", 0.5f, 0.f, 0.5f, 1.f / 3.f},
		// e = 1, g = 0: plain cubic
		{"cubic", 0.5f, 1.f, 0.f, 0.125f},
		// g = 1 is clamped to 0.99: 0.5 * 0.01 / (1 - 0.495) = 0.00990099
		{"super rate clamped", 0.5f, 0.f, 1.f, 0.01f * 0.5f / 0.505f},
		// e and g out of range below: clamped to 0, identity
		{"negative parameters", 0.25f, -1.f, -1.f, 0.25f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_NEAR(math::superexpo(c.value, c.e, c.g), c.expected, kTol);
	}
}

TEST(Interpolate, HoldsOutsideAndIsLinearInside)
{
	struct Case {
		const char *name;
		float value, expected;
	};
	// line from (1, 10) to (3, 20)
	const Case cases[] = {
		{"below", -5.f, 10.f},
		{"at low end", 1.f, 10.f},
		{"middle", 2.f, 15.f},
		{"quarter", 1.5f, 12.5f},
		{"at high end", 3.f, 20.f},
		{"above", 100.f, 20.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_NEAR(math::interpolate(c.value, 1.f, 3.f, 10.f, 20.f), c.expected, kTol * 20.f);
	}

	// Equal ends: a step at x = 2, no division by zero.
	EXPECT_EQ(math::interpolate(2.f, 2.f, 2.f, -1.f, 1.f), -1.f);
	EXPECT_EQ(math::interpolate(2.0001f, 2.f, 2.f, -1.f, 1.f), 1.f);
	// Falling line works as well.
	EXPECT_NEAR(math::interpolate(0.5f, 0.f, 1.f, 1.f, 0.f), 0.5f, kTol);
}

TEST(InterpolateN, FollowsFiveEquallySpacedPoints)
{
	const float y[5] = {0.f, 1.f, 4.f, 9.f, 16.f}; // at x = 0, 0.25, 0.5, 0.75, 1

	struct Case {
		const char *name;
		float value, expected;
	};
	const Case cases[] = {
		{"far below", -3.f, 0.f},
		{"at zero", 0.f, 0.f},
		{"first segment middle", 0.125f, 0.5f},
		{"on a breakpoint", 0.25f, 1.f},
		{"third segment", 0.625f, 6.5f},
		{"last segment", 0.875f, 12.5f},
		{"at one", 1.f, 16.f},
		{"above", 1.5f, 16.f},
		{"huge", 1e30f, 16.f},
		{"huge negative", -1e30f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_NEAR(math::interpolateN(c.value, y), c.expected, 1e-5f);
	}

	EXPECT_TRUE(std::isnan(math::interpolateN(NAN, y)));

	const float two[2] = {2.f, 4.f};
	EXPECT_NEAR(math::interpolateN(0.5f, two), 3.f, kTol);
}

TEST(InterpolateNXY, FollowsAscendingBreakpointsAndHoldsAtTheEnds)
{
	const float x[3] = {-1.f, 2.f, 4.f};
	const float y[3] = {10.f, 40.f, 0.f};

	struct Case {
		const char *name;
		float value, expected;
	};
	const Case cases[] = {
		{"below", -10.f, 10.f},
		{"first point", -1.f, 10.f},
		{"first segment", 0.5f, 25.f},
		{"middle point", 2.f, 40.f},
		{"second segment", 3.f, 20.f},
		{"last point", 4.f, 0.f},
		{"above", 9.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_NEAR(math::interpolateNXY(c.value, x, y), c.expected, 1e-5f);
	}

	EXPECT_TRUE(std::isnan(math::interpolateNXY(NAN, x, y)));
}

} // namespace
