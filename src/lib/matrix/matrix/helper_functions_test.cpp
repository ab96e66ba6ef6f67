#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <matrix/math.hpp>

using namespace matrix;

namespace
{

constexpr float kHelperPi = float(M_PI);
constexpr float kHelperNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kHelperInf = std::numeric_limits<float>::infinity();

struct WrapCase {
	const char *name;
	float in;
	float expected;
};

// Wrapping subtracts a multiple of the period, so the result is exact up to the rounding of
// that one subtraction: a few ulp of the input's magnitude.
constexpr double kWrapTol = 4e-6;

// Distance between two angles around the circle (an angle a hair below -pi is the same as one
// a hair below pi).
double angularDistance(float a, float b)
{
	return std::fabs(std::remainder(double(a) - double(b), 2.0 * M_PI));
}

TEST(Wrap, WrapPiMapsIntoTheHalfOpenInterval)
{
	const WrapCase cases[] = {
		{"zero", 0.f, 0.f},
		{"inside stays unchanged", 1.234f, 1.234f},
		{"lower boundary is inside", -kHelperPi, -kHelperPi},
		{"upper boundary maps to the lower one", kHelperPi, -kHelperPi},
		{"just past pi", kHelperPi + 0.5f, -kHelperPi + 0.5f},
		{"just below -pi", -kHelperPi - 0.5f, kHelperPi - 0.5f},
		{"three pi", 3.f * kHelperPi, -kHelperPi},
		{"several turns", 0.25f + 8.f * kHelperPi, 0.25f},
		{"several turns negative", 0.25f - 8.f * kHelperPi, 0.25f},
	};

	for (const WrapCase &c : cases) {
		SCOPED_TRACE(c.name);
		const float got = wrap_pi(c.in);
		EXPECT_LT(angularDistance(got, c.expected), kWrapTol);
		EXPECT_GE(got, -kHelperPi);
		EXPECT_LT(got, kHelperPi);
	}

	// Inside the interval the input comes back bit for bit.
	EXPECT_EQ(wrap_pi(1.234f), 1.234f);
	EXPECT_EQ(wrap_pi(kHelperPi), -kHelperPi);
	EXPECT_EQ(wrap_pi(-kHelperPi), -kHelperPi);
}

TEST(Wrap, Wrap2PiMapsIntoTheHalfOpenInterval)
{
	const WrapCase cases[] = {
		{"zero", 0.f, 0.f},
		{"inside stays unchanged", 4.f, 4.f},
		{"two pi maps to zero", 2.f * kHelperPi, 0.f},
		{"negative", -0.5f, 2.f * kHelperPi - 0.5f},
		{"several turns", 1.f + 6.f * kHelperPi, 1.f},
	};

	for (const WrapCase &c : cases) {
		SCOPED_TRACE(c.name);
		const float got = wrap_2pi(c.in);
		EXPECT_LT(angularDistance(got, c.expected), kWrapTol);
		EXPECT_GE(got, 0.f);
		EXPECT_LT(got, 2.f * kHelperPi);
	}

	EXPECT_EQ(wrap_2pi(2.f * kHelperPi), 0.f);
}

TEST(Wrap, ResultsNeverLandOnTheExcludedBoundary)
{
	// -1e-8 + 2 pi rounds to 2 pi itself in float; the same angle inside the interval is 0.
	EXPECT_EQ(wrap_2pi(-1e-8f), 0.f);

	// Sweep values a hair either side of many multiples of the period: every result must stay
	// inside [low, high) even where the subtraction rounds onto a boundary.
	for (int k = -200; k <= 200; k++) {
		const float base = float(k) * 2.f * kHelperPi;

		for (float x : {std::nextafter(base, -kHelperInf), base, std::nextafter(base, kHelperInf),
				std::nextafter(base + kHelperPi, -kHelperInf), base + kHelperPi, std::nextafter(base + kHelperPi, kHelperInf)}) {
			SCOPED_TRACE(x);
			const float w2 = wrap_2pi(x);
			EXPECT_GE(w2, 0.f);
			EXPECT_LT(w2, 2.f * kHelperPi);
			const float w1 = wrap_pi(x);
			EXPECT_GE(w1, -kHelperPi);
			EXPECT_LT(w1, kHelperPi);
		}
	}
}

TEST(Wrap, NanAndInfinityGiveNan)
{
	EXPECT_TRUE(std::isnan(wrap_pi(kHelperNaN)));
	EXPECT_TRUE(std::isnan(wrap_2pi(kHelperNaN)));
	EXPECT_TRUE(std::isnan(wrap_pi(kHelperInf)));
	EXPECT_TRUE(std::isnan(detail::wrap_floating(-kHelperInf, 0.f, 1.f)));
}

TEST(Wrap, GenericIntervalAndDoublePrecision)
{
	const struct {
		const char *name;
		double in, low, high, expected;
	} cases[] = {
		{"inside", 2.5, 1.0, 5.0, 2.5},
		{"high maps to low", 5.0, 1.0, 5.0, 1.0},
		{"below", 0.0, 1.0, 5.0, 4.0},
		{"far above", 21.5, 1.0, 5.0, 1.5},
		{"degrees", 370.0, -180.0, 180.0, 10.0},
		{"degrees lower edge", -180.0, -180.0, 180.0, -180.0},
		{"degrees upper edge", 180.0, -180.0, 180.0, -180.0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// All values are exact in binary; only the final subtraction rounds.
		EXPECT_NEAR(detail::wrap_floating(c.in, c.low, c.high), c.expected, 1e-12);
		EXPECT_NEAR(double(detail::wrap_floating(float(c.in), float(c.low), float(c.high))), c.expected, 1e-5);
	}

	EXPECT_EQ(wrap_pi(M_PI), -M_PI);
	EXPECT_NEAR(wrap_pi(7.0 * M_PI + 0.1), -M_PI + 0.1, 1e-12);
	EXPECT_EQ(wrap_2pi(2.0 * M_PI), 0.0);
}

TEST(IsEqualF, ToleranceNanAndInfinity)
{
	const struct {
		const char *name;
		float x, y, eps;
		bool expected;
	} cases[] = {
		{"equal", 1.f, 1.f, 0.f, true},
		{"difference at eps", 1.f, 1.5f, 0.5f, true},
		{"difference above eps", 1.f, 1.5f, 0.25f, false},
		{"both NaN", kHelperNaN, kHelperNaN, 0.1f, true},
		{"one NaN", kHelperNaN, 1.f, 0.1f, false},
		{"same infinity", kHelperInf, kHelperInf, 0.1f, true},
		{"opposite infinities", kHelperInf, -kHelperInf, 0.1f, false},
		{"infinity and a number", kHelperInf, 1e30f, 1e30f, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(isEqualF(c.x, c.y, c.eps), c.expected);
		EXPECT_EQ(isEqualF(c.y, c.x, c.eps), c.expected);
	}
}

TEST(MatrixSign, ThreeWay)
{
	EXPECT_EQ(sign(-2.f), -1);
	EXPECT_EQ(sign(0.f), 0);
	EXPECT_EQ(sign(3.0), 1);
}

} // namespace
