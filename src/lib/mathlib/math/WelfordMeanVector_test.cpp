/*
 * Feeds three-element samples into the running estimator and checks its count, mean and per-axis
 * variance. The known data differs per axis, so mixed-up elements would show. The cases follow the
 * accumulator from its first sample through a non-finite restart to a saturated count.
 */
#include <gtest/gtest.h>

#include <lib/mathlib/math/WelfordMeanVector.hpp>

#include <cmath>
#include <limits>
#include <stdint.h>

namespace
{

using matrix::Vector3f;

TEST(WelfordMeanVector, MeanAndVarianceOfKnownDataPerAxis)
{
	// x: the textbook set (mean 5, variance 32/7); y: its negative (same variance);
	// z: constant (variance 0).
	const float x[8] = {2, 4, 4, 4, 5, 5, 7, 9};
	math::WelfordMeanVector<float, 3> welford;

	for (float v : x) {
		EXPECT_TRUE(welford.update(Vector3f(v, -v, 1.5f)));
	}

	EXPECT_EQ(welford.count(), 8);
	const Vector3f mean = welford.mean();
	const Vector3f var = welford.variance();
	// A handful of float operations on small integers: 1e-5.
	EXPECT_NEAR(mean(0), 5.f, 1e-5f);
	EXPECT_NEAR(mean(1), -5.f, 1e-5f);
	EXPECT_NEAR(mean(2), 1.5f, 1e-5f);
	EXPECT_NEAR(var(0), 32.f / 7.f, 1e-5f);
	EXPECT_NEAR(var(1), 32.f / 7.f, 1e-5f);
	EXPECT_NEAR(var(2), 0.f, 1e-5f);
}

TEST(WelfordMeanVector, OneSampleGivesItsValue)
{
	math::WelfordMeanVector<float, 3> welford;
	welford.update(Vector3f(1.f, 2.f, 3.f));
	EXPECT_EQ(welford.count(), 1);
	EXPECT_EQ(welford.mean()(0), 1.f);
	EXPECT_EQ(welford.mean()(2), 3.f);
	EXPECT_TRUE(std::isnan(welford.variance()(0))); // 0 / 0 until a second sample
}

TEST(WelfordMeanVector, NonFiniteElementRestartsFromEmpty)
{
	math::WelfordMeanVector<float, 3> welford;
	welford.update(Vector3f(1.f, 1.f, 1.f));
	welford.update(Vector3f(2.f, 2.f, 2.f));

	// One NaN in y clears all three axes, because they share a single count; the finite x and z
	// values are dropped with it.
	EXPECT_FALSE(welford.update(Vector3f(0.f, std::numeric_limits<float>::quiet_NaN(), 0.f)));
	EXPECT_EQ(welford.count(), 0);
	EXPECT_EQ(welford.mean()(0), 0.f);

	welford.update(Vector3f(4.f, 0.f, -1.f));
	welford.update(Vector3f(6.f, 0.f, 1.f));
	// 4 and 6 give mean 5 and variance (1 + 1) / 1 = 2; leftovers from before the NaN would shift
	// both.
	EXPECT_FLOAT_EQ(welford.mean()(0), 5.f);
	EXPECT_FLOAT_EQ(welford.variance()(0), 2.f);
	EXPECT_FLOAT_EQ(welford.variance()(2), 2.f);

	welford.reset();
	EXPECT_EQ(welford.count(), 0);
}

TEST(WelfordMeanVector, StaysMeaningfulPastTheLargestCount)
{
	math::WelfordMeanVector<float, 3> welford;

	// The last 3000 samples arrive with the count already at 65535, so each one runs the branch
	// that rescales M2.
	for (int i = 0; i < UINT16_MAX + 3000; i++) {
		const float s = (i % 2) ? 1.f : -1.f;
		welford.update(Vector3f(10.f + s, -3.f + 2.f * s, 0.f));

		if (i > 20) {
			const Vector3f var = welford.variance();
			// deviations +-1 and +-2: variances ~1 and ~4 (n/(n-1) above 20 samples < 5 %)
			ASSERT_NEAR(var(0), 1.f, 0.05f) << i;
			ASSERT_NEAR(var(1), 4.f, 0.2f) << i;
			// After an odd number of samples one -1 is unpaired, so the mean is low by 1/n: about
			// 0.043 at n = 23.
			ASSERT_NEAR(welford.mean()(0), 10.f, 0.1f) << i;
		}
	}

	EXPECT_EQ(welford.count(), UINT16_MAX);
	EXPECT_NEAR(welford.mean()(1), -3.f, 1e-3f);
	EXPECT_NEAR(welford.variance()(1), 4.f, 4e-3f);
}

} // namespace
