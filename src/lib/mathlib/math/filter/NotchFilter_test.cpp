#include <gtest/gtest.h>

#include <lib/mathlib/math/filter/NotchFilter.hpp>
#include <matrix/math.hpp>

#include "FilterTestSupport.hpp"

#include <cmath>
#include <limits>

namespace
{

/* The first outputs of a notch at rest hit by a unit impulse. */
void impulseResponse(math::NotchFilter<float> &notch, float *out, int n)
{
	notch.reset(0.f);

	for (int i = 0; i < n; i++) {
		out[i] = notch.apply(i == 0 ? 1.f : 0.f);
	}
}

TEST(NotchFilter, CoefficientsMatchTheBilinearDesign)
{
	// With alpha = tan(pi bw / fs) and beta = -cos(2 pi f0 / fs) the design is
	// H(z) = (1 + 2 beta z^-1 + z^-2) / ((1 + alpha) + 2 beta z^-1 + (1 - alpha) z^-2).
	// The impulse response starts y0 = b0, y1 = b1 - a1 b0, y2 = b2 - a1 y1 - a2 y0.
	struct Case {
		const char *name;
		float sample_freq, notch_freq, bandwidth;
		float expected[4];
	};
	const Case cases[] = {
		// f0 = fs/4: beta = 0; bw = fs/4: alpha = tan(pi/4) = 1. H = (1 + z^-2) / 2, a pure FIR.
		{"quarter rate", 1000.f, 250.f, 250.f, {0.5f, 0.f, 0.5f, 0.f}},
		// f0 = fs/6: beta = -1/2; bw = fs/6: alpha = 1/sqrt(3). b0 = (3 - sqrt(3)) / 2 = 0.6339746,
		// b1 = a1 = -b0, a2 = 2 - sqrt(3) = 0.2679492. y1 = b0 (b0 - 1) = 1.5 - sqrt(3),
		// y2 = b0 (1 + y1 - a2) = b0 / 2 = 0.3169873, y3 = -a1 y2 - a2 y1 = 0.2631397.
		{"sixth rate", 600.f, 100.f, 100.f, {0.6339746f, -0.2320508f, 0.3169873f, 0.2631397f}},
		// f0 = fs/3: beta = +1/2; bw = fs/6 as above: b1 = a1 = +b0. y1 = b0 - b0^2 = 0.2320508,
		// y2 = b0 - b0 y1 - a2 b0 = 0.3169873, y3 = -b0 y2 - a2 y1 = -0.2631397.
		{"third rate", 600.f, 200.f, 100.f, {0.6339746f, 0.2320508f, 0.3169873f, -0.2631397f}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		math::NotchFilter<float> notch;
		ASSERT_TRUE(notch.setParameters(c.sample_freq, c.notch_freq, c.bandwidth));
		float y[4];
		impulseResponse(notch, y, 4);

		for (int i = 0; i < 4; i++) {
			SCOPED_TRACE(i);
			// float tan/cos of pi fractions: a few ulps of 1.
			EXPECT_NEAR(y[i], c.expected[i], 2e-6f);
		}
	}
}

TEST(NotchFilter, GainIsZeroAtTheNotchOneFarFromItAndHalfPowerAtTheBandEdges)
{
	// For this notch family the half-power points f1 < f2 satisfy f2 - f1 = bw (in the digital
	// domain: w2 - w1 = 2 pi bw / fs exactly) and cos(w0) = cos((w1 + w2) / 2) / cos((w2 - w1) / 2).
	struct Case {
		const char *name;
		double sample_freq, notch_freq, bandwidth;
	};
	const Case cases[] = {
		{"gyro static notch", 1000.0, 100.0, 20.0},
		{"ESC harmonic", 8000.0, 300.0, 15.0},
		{"low sample rate", 250.0, 60.0, 30.0},
		{"near Nyquist", 1000.0, 400.0, 40.0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		math::NotchFilter<float> notch;
		ASSERT_TRUE(notch.setParameters(c.sample_freq, c.notch_freq, c.bandwidth));
		auto apply = [&](float x) { return notch.apply(x); };
		const int n = static_cast<int>(c.sample_freq) * 2;

		// Residual at the notch: float coefficients place the zero within ~1e-4 relative of f0.
		EXPECT_LT(math::test::measureGain(apply, c.sample_freq, c.notch_freq, n, n), 2e-3);

		notch.reset(0.f);
		EXPECT_NEAR(math::test::measureGain(apply, c.sample_freq, c.sample_freq * 0.005, n, n), 1.0, 2e-3);

		const double w0 = 2.0 * M_PI * c.notch_freq / c.sample_freq;
		const double half_width = M_PI * c.bandwidth / c.sample_freq;
		const double centre = std::acos(std::cos(w0) * std::cos(half_width));
		const double f1 = (centre - half_width) * c.sample_freq / (2.0 * M_PI);
		const double f2 = (centre + half_width) * c.sample_freq / (2.0 * M_PI);

		for (double f : {f1, f2}) {
			SCOPED_TRACE(f);
			notch.reset(0.f);
			// Not a whole number of periods: leakage ~1 / (2 fs * sin(w)) < 1e-3 here.
			EXPECT_NEAR(math::test::measureGain(apply, c.sample_freq, f, n, 4 * n), M_SQRT1_2, 2e-3);
		}
	}
}

TEST(NotchFilter, RejectsInvalidSettingsAndPassesSamplesThrough)
{
	struct Case {
		const char *name;
		float sample_freq, notch_freq, bandwidth;
	};
	const Case cases[] = {
		{"notch at half the sample rate", 1000.f, 500.f, 20.f},
		{"notch above half the sample rate", 1000.f, 600.f, 20.f},
		{"zero notch", 1000.f, 0.f, 20.f},
		{"negative notch", 1000.f, -50.f, 20.f},
		{"zero bandwidth", 1000.f, 50.f, 0.f},
		{"bandwidth at half the sample rate", 1000.f, 50.f, 500.f},
		{"zero sample rate", 0.f, 50.f, 20.f},
		{"NaN notch", 1000.f, NAN, 20.f},
		{"NaN bandwidth", 1000.f, 50.f, NAN},
		{"infinite sample rate", INFINITY, 50.f, 20.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		math::NotchFilter<float> notch;
		ASSERT_TRUE(notch.setParameters(1000.f, 80.f, 10.f));
		notch.apply(4.f);
		notch.apply(-2.f);

		EXPECT_FALSE(notch.setParameters(c.sample_freq, c.notch_freq, c.bandwidth));
		EXPECT_EQ(notch.getNotchFreq(), 0.f);
		EXPECT_EQ(notch.getBandwidth(), 0.f);
		EXPECT_EQ(notch.getSampleFreq(), 0.f);
		EXPECT_FALSE(notch.initialized());

		for (float x : {1.5f, -7.f, 0.25f}) {
			EXPECT_EQ(notch.apply(x), x);
		}
	}
}

TEST(NotchFilter, RaisesVeryLowFrequenciesToAThousandthOfTheSampleRate)
{
	math::NotchFilter<float> notch;
	EXPECT_TRUE(notch.setParameters(2000.f, 0.5f, 0.1f));
	EXPECT_FLOAT_EQ(notch.getNotchFreq(), 2.f);
	EXPECT_FLOAT_EQ(notch.getBandwidth(), 2.f);
}

/* A filter that has run on a sine for a while, initialised. */
class NotchRunning : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(notch.setParameters(1000.f, 100.f, 20.f));

		for (int n = 0; n < 500; n++) {
			notch.apply(10.f + std::sin(0.3f * n));
		}

		ASSERT_TRUE(notch.initialized());
	}

	math::NotchFilter<float> notch;
};

TEST_F(NotchRunning, SmallRetunesKeepTheState)
{
	struct Case {
		const char *name;
		float sample_freq, notch_freq, bandwidth;
	};
	const Case cases[] = {
		{"unchanged", 1000.f, 100.f, 20.f},
		{"notch moves less than the bandwidth", 1000.f, 115.f, 20.f},
		{"notch moves exactly the bandwidth", 1000.f, 120.f, 20.f},
		{"sample rate drifts 0.5 %", 1005.f, 100.f, 20.f},
		{"bandwidth changes 1 %", 1000.f, 100.f, 20.2f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		EXPECT_TRUE(notch.setParameters(c.sample_freq, c.notch_freq, c.bandwidth));
		EXPECT_TRUE(notch.initialized());
	}
}

TEST_F(NotchRunning, LargeRetunesRestartFromTheNextSample)
{
	struct Case {
		const char *name;
		float sample_freq, notch_freq, bandwidth;
	};
	const Case cases[] = {
		{"notch moves more than the bandwidth", 1000.f, 121.f, 20.f},
		{"sample rate drifts 2 %", 1020.f, 100.f, 20.f},
		{"bandwidth changes 5 %", 1000.f, 100.f, 21.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		EXPECT_TRUE(notch.setParameters(c.sample_freq, c.notch_freq, c.bandwidth));
		EXPECT_FALSE(notch.initialized());

		// Restarted at the steady state of the first new sample: a constant comes out unchanged
		// (DC gain 1 up to float rounding of the coefficients).
		for (int i = 0; i < 20; i++) {
			EXPECT_NEAR(notch.apply(-3.f), -3.f, 1e-5f);
		}

		EXPECT_TRUE(notch.initialized());
	}
}

TEST_F(NotchRunning, MovedNotchRejectsItsNewFrequency)
{
	// Only b1 = a1 are recomputed on a move at the same rate and bandwidth; the result must be the
	// notch of the new centre.
	ASSERT_TRUE(notch.setParameters(1000.f, 150.f, 20.f));
	EXPECT_FLOAT_EQ(notch.getNotchFreq(), 150.f);
	auto apply = [&](float x) { return notch.apply(x); };
	EXPECT_LT(math::test::measureGain(apply, 1000.0, 150.0, 2000, 2000), 2e-3);
	EXPECT_GT(math::test::measureGain(apply, 1000.0, 100.0, 2000, 2000), 0.9);
}

TEST(NotchFilter, ResetUsesTheDcSteadyStateAndTreatsNaNAsZero)
{
	math::NotchFilter<float> notch;
	ASSERT_TRUE(notch.setParameters(1000.f, 100.f, 20.f));

	notch.reset(2.f);
	EXPECT_TRUE(notch.initialized());

	for (int i = 0; i < 10; i++) {
		EXPECT_NEAR(notch.apply(2.f), 2.f, 1e-5f); // DC gain 1, rounding of float coefficients
	}

	notch.apply(NAN);
	EXPECT_TRUE(std::isnan(notch.apply(1.f))); // NaN stays in the state until a reset

	notch.reset(NAN);

	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(notch.apply(0.f), 0.f);
	}
}

TEST(NotchFilter, ApplyArrayStartsFromTheFirstSampleOfTheBuffer)
{
	math::NotchFilter<float> notch;
	ASSERT_TRUE(notch.setParameters(800.f, 120.f, 15.f));
	ASSERT_FALSE(notch.initialized());

	float buffer[8] = {7.f, 7.f, 7.f, 7.f, 7.f, 7.f, 7.f, 7.f};
	notch.applyArray(buffer, 8);

	for (float y : buffer) {
		EXPECT_NEAR(y, 7.f, 1e-5f); // DC gain 1 within float rounding
	}

	// After the owner marks it, the next buffer restarts it: no transient from the old level.
	notch.markUninitialized();
	float next[4] = {-3.f, -3.f, -3.f, -3.f};
	notch.applyArray(next, 4);

	for (float y : next) {
		EXPECT_NEAR(y, -3.f, 1e-5f);
	}

	// An empty buffer does not count as a first sample.
	notch.markUninitialized();
	notch.applyArray(next, 0);
	EXPECT_FALSE(notch.initialized());
}

TEST(NotchFilter, BuffersGiveTheSameOutputAsSampleBySampleAcrossBufferBoundaries)
{
	math::NotchFilter<float> by_sample;
	math::NotchFilter<float> by_buffer;
	ASSERT_TRUE(by_sample.setParameters(1000.f, 80.f, 20.f));
	ASSERT_TRUE(by_buffer.setParameters(1000.f, 80.f, 20.f));
	by_sample.reset(0.3f);
	by_buffer.reset(0.3f);

	// Buffers of uneven lengths: the state carries from each one into the next.
	int k = 0;

	for (int length : {3, 1, 5, 2, 8, 4}) {
		float buffer[8];

		for (int i = 0; i < length; i++) {
			buffer[i] = sinf(0.7f * static_cast<float>(k + i)) + 0.1f * static_cast<float>(k + i);
		}

		float expected[8];

		for (int i = 0; i < length; i++) {
			expected[i] = by_sample.apply(buffer[i]);
		}

		by_buffer.applyArray(buffer, length);

		for (int i = 0; i < length; i++) {
			EXPECT_EQ(buffer[i], expected[i]) << "sample " << k + i;
		}

		k += length;
	}
}

TEST(NotchFilter, VectorSamplesAreFilteredElementByElement)
{
	math::NotchFilter<matrix::Vector2f> vector_notch;
	math::NotchFilter<float> scalar_notch[2];
	ASSERT_TRUE(vector_notch.setParameters(500.f, 60.f, 10.f));

	for (auto &n : scalar_notch) {
		ASSERT_TRUE(n.setParameters(500.f, 60.f, 10.f));
	}

	for (int n = 0; n < 200; n++) {
		const matrix::Vector2f x(std::sin(0.75f * n) + 1.f, (n > 20) ? 3.f : 0.f);
		const matrix::Vector2f y = vector_notch.apply(x);

		for (int i = 0; i < 2; i++) {
			ASSERT_FLOAT_EQ(y(i), scalar_notch[i].apply(x(i))) << n << " " << i;
		}
	}

	vector_notch.reset(matrix::Vector2f(INFINITY, 6.f));
	const matrix::Vector2f y = vector_notch.apply(matrix::Vector2f(0.f, 6.f));
	EXPECT_EQ(y(0), 0.f);
	EXPECT_NEAR(y(1), 6.f, 1e-5f); // DC gain 1 within float rounding
}

} // namespace
