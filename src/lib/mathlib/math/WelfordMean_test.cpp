#include <gtest/gtest.h>

#include <lib/mathlib/math/WelfordMean.hpp>

#include <cmath>
#include <limits>
#include <stdint.h>

namespace
{

TEST(WelfordMean, MeanAndSampleVarianceOfKnownData)
{
	struct Case {
		const char *name;
		float samples[8];
		float mean, variance;
	};
	const Case cases[] = {
		// deviations -3 -1 -1 -1 0 0 2 4: squares sum to 32, 32 / 7
		{"textbook set", {2, 4, 4, 4, 5, 5, 7, 9}, 5.f, 32.f / 7.f},
		{"constant", {3, 3, 3, 3, 3, 3, 3, 3}, 3.f, 0.f},
		// +-1 around 1e4: sum of squares 8, 8 / 7
		{"large offset", {1e4f + 1, 1e4f - 1, 1e4f + 1, 1e4f - 1, 1e4f + 1, 1e4f - 1, 1e4f + 1, 1e4f - 1}, 1e4f, 8.f / 7.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		math::WelfordMean<float> welford;

		for (float s : c.samples) {
			EXPECT_TRUE(welford.update(s));
		}

		EXPECT_EQ(welford.count(), 8);
		// A handful of float operations on values up to 1e4: 1e-5 relative.
		EXPECT_NEAR(welford.mean(), c.mean, 1e-5f * std::fabs(c.mean));
		EXPECT_NEAR(welford.variance(), c.variance, 1e-5f);
	}
}

TEST(WelfordMean, OneSampleGivesItsValueAndNoVarianceYet)
{
	math::WelfordMean<float> welford;
	welford.update(-2.5f);
	EXPECT_EQ(welford.count(), 1);
	EXPECT_EQ(welford.mean(), -2.5f);
	EXPECT_TRUE(std::isnan(welford.variance())); // 0 / 0: callers wait for two samples
}

TEST(WelfordMean, NonFiniteSampleRestartsFromEmpty)
{
	for (float bad : {NAN, INFINITY, -INFINITY}) {
		SCOPED_TRACE(bad);
		math::WelfordMean<float> welford;
		welford.update(1.f);
		welford.update(2.f);

		EXPECT_FALSE(welford.update(bad));
		EXPECT_EQ(welford.count(), 0);
		EXPECT_EQ(welford.mean(), 0.f);

		// A non-finite first sample leaves it empty too.
		EXPECT_FALSE(welford.update(bad));
		EXPECT_EQ(welford.count(), 0);

		EXPECT_TRUE(welford.update(4.f));
		EXPECT_TRUE(welford.update(6.f));
		EXPECT_FLOAT_EQ(welford.mean(), 5.f);
		EXPECT_FLOAT_EQ(welford.variance(), 2.f);
	}
}

TEST(WelfordMean, ResetClearsEverything)
{
	math::WelfordMean<float> welford;
	welford.update(1.f);
	welford.update(3.f);
	welford.reset();
	EXPECT_EQ(welford.count(), 0);
	EXPECT_EQ(welford.mean(), 0.f);
	welford.update(10.f);
	EXPECT_EQ(welford.mean(), 10.f);
}

TEST(WelfordMean, KeepsPrecisionOverAFullCountOfSamples)
{
	// 60000 samples of 1000, then 5000 of 1001. Late in the run each sample moves the mean by
	// 1/65000 = 1.5e-5, below half the float spacing at 1000 (3e-5): an uncompensated update
	// would not move the mean at all. Exact: mean 1000 + 1/13, variance p (1 - p) n / (n - 1)
	// with p = 1/13.
	math::WelfordMean<float> welford;

	for (int i = 0; i < 65000; i++) {
		welford.update(i < 60000 ? 1000.f : 1001.f);
	}

	EXPECT_EQ(welford.count(), 65000);
	EXPECT_NEAR(welford.mean(), 1000.f + 1.f / 13.f, 2e-4f); // a few float spacings at 1000
	const float p = 1.f / 13.f;
	EXPECT_NEAR(welford.variance(), p * (1.f - p) * 65000.f / 64999.f, 1e-3f);
}

TEST(WelfordMean, StaysMeaningfulPastTheLargestCount)
{
	// An owner that never resets (a loop-interval mean over a whole flight) must be able to read
	// mean and variance at any time, before, at and after the 16-bit count saturates.
	math::WelfordMean<float> welford;
	auto sample = [](int i) { return (i % 2) ? 11.f : 9.f; }; // mean 10, variance ~1

	int i = 0;

	for (; i < UINT16_MAX + 5000; i++) {
		welford.update(sample(i));

		if (i > 20) {
			ASSERT_NEAR(welford.mean(), 10.f, 0.1f) << i;
			ASSERT_NEAR(welford.variance(), 1.f, 0.1f) << i;
		}
	}

	EXPECT_EQ(welford.count(), UINT16_MAX);
	EXPECT_NEAR(welford.mean(), 10.f, 1e-3f);
	EXPECT_NEAR(welford.variance(), 1.f, 1e-3f);

	// After saturation each sample weighs 1/65535: 6554 samples of 20 move the mean by
	// 10 (1 - (1 - 1/65535)^6554) = 0.9517 and stay far from jumping to the new value.
	for (int n = 0; n < 6554; n++) {
		welford.update(20.f);
	}

	EXPECT_NEAR(welford.mean(), 10.9517f, 5e-3f); // compensated float sums over 6554 steps
	EXPECT_EQ(welford.count(), UINT16_MAX);
	EXPECT_TRUE(std::isfinite(welford.variance()));
	EXPECT_GT(welford.variance(), 1.f); // the step adds spread
}

} // namespace
