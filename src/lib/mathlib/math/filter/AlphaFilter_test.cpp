#include <gtest/gtest.h>

#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <matrix/math.hpp>

#include <cmath>
#include <limits>

namespace
{

TEST(AlphaFilter, DefaultFilterHoldsItsZeroState)
{
	AlphaFilter<float> filter;
	EXPECT_EQ(filter.getTimeConstant(), 0.f);
	EXPECT_EQ(filter.getAlpha(), 0.f);
	EXPECT_EQ(filter.getState(), 0.f);
	EXPECT_EQ(filter.update(5.f), 0.f);
}

TEST(AlphaFilter, StepResponseReachesOneMinusOneOverEAfterOneTimeConstant)
{
	struct Case {
		const char *name;
		float sample_freq, cutoff_freq;
	};
	const Case cases[] = {
		{"1 kHz, 1 Hz", 1000.f, 1.f},
		{"250 Hz, 0.5 Hz", 250.f, 0.5f},
		{"8 kHz, 5 Hz", 8000.f, 5.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AlphaFilter<float> filter;
		ASSERT_TRUE(filter.setCutoffFreq(c.sample_freq, c.cutoff_freq));
		const float tau = 1.f / (2.f * static_cast<float>(M_PI) * c.cutoff_freq);
		EXPECT_FLOAT_EQ(filter.getTimeConstant(), tau);
		EXPECT_FLOAT_EQ(filter.getCutoffFreq(), c.cutoff_freq);

		const int samples_per_tau = static_cast<int>(std::lround(tau * c.sample_freq));
		float out = 0.f;

		for (int n = 0; n < samples_per_tau; n++) {
			out = filter.update(1.f);
		}

		// The exact first-order lag after those samples is 1 - exp(-n dt / tau); alpha =
		// dt/(dt + tau) instead of 1 - exp(-dt/tau) shifts that by about dt/(2 tau) relative,
		// times e^-1 at most 2.4e-3 for these rates.
		const float t = samples_per_tau / c.sample_freq;
		EXPECT_NEAR(out, 1.f - std::exp(-t / tau), 3e-3f);
	}
}

TEST(AlphaFilter, InvalidCutoffLeavesTheFilterAsItWas)
{
	struct Case {
		const char *name;
		float sample_freq, cutoff_freq;
	};
	const Case cases[] = {
		{"cutoff at half the sample rate", 100.f, 50.f},
		{"zero cutoff", 100.f, 0.f},
		{"negative sample rate", -100.f, 5.f},
		{"NaN cutoff", 100.f, NAN},
		{"infinite sample rate", INFINITY, 5.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AlphaFilter<float> filter;
		ASSERT_TRUE(filter.setCutoffFreq(100.f, 10.f));
		const float tau = filter.getTimeConstant();
		const float alpha = filter.getAlpha();

		EXPECT_FALSE(filter.setCutoffFreq(c.sample_freq, c.cutoff_freq));
		EXPECT_EQ(filter.getTimeConstant(), tau);
		EXPECT_EQ(filter.getAlpha(), alpha);
	}
}

TEST(AlphaFilter, AlphaFollowsTheTimeStepWhenGivenOne)
{
	AlphaFilter<float> filter;
	filter.setCutoffFreq(1.f / (2.f * static_cast<float>(M_PI))); // time constant 1 s
	EXPECT_FLOAT_EQ(filter.getTimeConstant(), 1.f);
	EXPECT_EQ(filter.getAlpha(), 0.f); // only the time constant changed

	// dt = 1 s with tau = 1 s: half way; dt = 3 s: three quarters of the rest.
	EXPECT_FLOAT_EQ(filter.update(2.f, 1.f), 1.f);
	EXPECT_FLOAT_EQ(filter.update(2.f, 3.f), 1.75f);
	// alpha stays from the last update
	EXPECT_FLOAT_EQ(filter.update(2.f), 1.9375f);

	// Zero time constant and zero dt: dt + tau not above FLT_EPSILON, alpha kept.
	filter.setCutoffFreq(0.f);
	EXPECT_EQ(filter.getTimeConstant(), 0.f);
	EXPECT_EQ(filter.getCutoffFreq(), 0.f);
	filter.update(2.f, 0.f);
	EXPECT_FLOAT_EQ(filter.getAlpha(), 0.75f);
	// Zero time constant with a real dt: no smoothing.
	EXPECT_EQ(filter.update(-4.f, 0.01f), -4.f);
}

TEST(AlphaFilter, ParametersResetAndAlphaAreSetDirectly)
{
	AlphaFilter<float> filter;
	filter.setParameters(0.1f, 0.3f);
	EXPECT_FLOAT_EQ(filter.getTimeConstant(), 0.3f);
	EXPECT_FLOAT_EQ(filter.getAlpha(), 0.25f);

	filter.reset(8.f);
	EXPECT_EQ(filter.getState(), 8.f);
	EXPECT_FLOAT_EQ(filter.update(0.f), 6.f);

	filter.setAlpha(1.f); // pass-through
	EXPECT_EQ(filter.update(-3.f), -3.f);

	// NaN propagates until the owner resets the state.
	filter.setAlpha(0.5f);
	filter.update(NAN);
	EXPECT_TRUE(std::isnan(filter.update(1.f)));
	filter.reset(1.f);
	EXPECT_EQ(filter.update(1.f), 1.f);
}

TEST(AlphaFilter, VectorSamplesShareOneAlpha)
{
	AlphaFilter<matrix::Vector2f> filter;
	filter.setParameters(0.5f, 1.5f); // alpha 0.25
	filter.reset(matrix::Vector2f(4.f, -4.f));
	const matrix::Vector2f out = filter.update(matrix::Vector2f(8.f, 0.f));
	EXPECT_FLOAT_EQ(out(0), 5.f);
	EXPECT_FLOAT_EQ(out(1), -3.f);
}

} // namespace
