#include <gtest/gtest.h>

#include <lib/mathlib/math/filter/LowPassFilter2p.hpp>
#include <matrix/math.hpp>

#include "FilterTestSupport.hpp"

#include <cmath>
#include <limits>

namespace
{

TEST(LowPassFilter2p, MagnitudeResponseIsTheDigitalButterworth)
{
	// A second-order Butterworth designed by the pre-warped bilinear transform has
	// |H(f)| = 1 / sqrt(1 + (tan(pi f / fs) / tan(pi fc / fs))^4): exactly 1/sqrt(2) at the cutoff,
	// 1 at DC, 0 at half the sample rate.
	struct Case {
		const char *name;
		float sample_freq, cutoff_freq, freq;
	};
	const Case cases[] = {
		{"gyro rate at cutoff", 1000.f, 30.f, 30.f},
		{"high cutoff at cutoff", 800.f, 100.f, 100.f},
		{"near Nyquist at cutoff", 250.f, 60.f, 60.f},
		{"twice the cutoff", 1000.f, 30.f, 60.f},
		{"passband", 8000.f, 1000.f, 250.f},
		{"deep stop band", 1000.f, 20.f, 300.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		math::LowPassFilter2p<float> lpf(c.sample_freq, c.cutoff_freq);
		const double ratio = std::tan(M_PI * c.freq / c.sample_freq) / std::tan(M_PI * c.cutoff_freq / c.sample_freq);
		const double expected = 1.0 / std::sqrt(1.0 + std::pow(ratio, 4.0));
		const int n = static_cast<int>(c.sample_freq); // one second: a whole number of periods
		const double gain = math::test::measureGain([&](float x) { return lpf.apply(x); }, c.sample_freq, c.freq, n, n);
		// float coefficients and states: ~1e-5 relative; the correlation over whole periods is exact.
		EXPECT_NEAR(gain, expected, 5e-4);
	}
}

TEST(LowPassFilter2p, StepResponseOvershootsLikeAButterworth)
{
	// Far below the sample rate the filter behaves like the analogue Butterworth (damping 1/sqrt(2)):
	// overshoot exp(-pi) = 4.32 %, peak at t = pi / (wc sqrt(1/2)) = sqrt(2) / (2 fc) s.
	const float fs = 2000.f;
	const float fc = 5.f;
	math::LowPassFilter2p<float> lpf(fs, fc);

	float peak = 0.f;
	int peak_index = 0;
	float out = 0.f;

	for (int n = 0; n < 2 * static_cast<int>(fs); n++) {
		out = lpf.apply(1.f);

		if (out > peak) {
			peak = out;
			peak_index = n;
		}
	}

	// The bilinear map changes the overshoot by (fc/fs)^2-order terms: 1e-3 is ample.
	EXPECT_NEAR(peak, 1.f + std::exp(-static_cast<float>(M_PI)), 1e-3f);
	// Peak time within a few samples (it is flat there).
	EXPECT_NEAR(peak_index / fs, std::sqrt(2.f) / (2.f * fc), 5e-3f);
	// Settled after 2 s (44 time constants of the envelope). The float state of direct form II
	// has a dead band there: its fixed point solves d (1 + a1 + a2) = x only to the rounding of
	// a1 d (~1e-3 at d ~ 4000), i.e. ~2e-4 relative at fc = fs/400.
	EXPECT_NEAR(out, 1.f, 5e-4f);
	EXPECT_FLOAT_EQ(lpf.get_cutoff_freq(), fc);
	EXPECT_FLOAT_EQ(lpf.get_sample_freq(), fs);
}

TEST(LowPassFilter2p, InvalidSettingsPassSamplesThrough)
{
	struct Case {
		const char *name;
		float sample_freq, cutoff_freq;
	};
	const Case cases[] = {
		{"cutoff exactly half the sample rate", 1000.f, 500.f},
		{"cutoff above half the sample rate", 1000.f, 700.f},
		{"zero cutoff", 1000.f, 0.f},
		{"negative cutoff", 1000.f, -10.f},
		{"zero sample rate", 0.f, 10.f},
		{"negative sample rate", -1000.f, 10.f},
		{"NaN cutoff", 1000.f, NAN},
		{"NaN sample rate", NAN, 10.f},
		{"infinite sample rate", INFINITY, 10.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		math::LowPassFilter2p<float> lpf(1000.f, 50.f);
		lpf.apply(3.f); // some state that must not leak into the pass-through

		lpf.set_cutoff_frequency(c.sample_freq, c.cutoff_freq);

		EXPECT_EQ(lpf.get_cutoff_freq(), 0.f);
		EXPECT_EQ(lpf.get_sample_freq(), 0.f);
		EXPECT_EQ(lpf.apply(1.5f), 1.5f);
		EXPECT_EQ(lpf.apply(-7.f), -7.f);
	}

	math::LowPassFilter2p<float> never_set;
	EXPECT_EQ(never_set.apply(2.5f), 2.5f);
}

TEST(LowPassFilter2p, RaisesAVeryLowCutoffToAThousandthOfTheSampleRate)
{
	math::LowPassFilter2p<float> lpf(1000.f, 0.1f);
	EXPECT_FLOAT_EQ(lpf.get_cutoff_freq(), 1.f);

	// Its -3 dB point is then at 1 Hz, not at 0.1 Hz.
	const double gain = math::test::measureGain([&](float x) { return lpf.apply(x); }, 1000.0, 1.0, 5000, 5000);
	// At fc = fs/1000 the poles sit 4e-3 inside the unit circle and are rounded to float
	// (~1e-7 of 2): the response shape is only good to a few tenths of a percent.
	EXPECT_NEAR(gain, M_SQRT1_2, 5e-3);
}

TEST(LowPassFilter2p, ResetToAValueOutputsThatValueAtOnce)
{
	struct Case {
		const char *name;
		float sample_freq, cutoff_freq, value;
	};
	const Case cases[] = {
		{"typical", 1000.f, 30.f, 5.f},
		{"high cutoff", 1000.f, 400.f, 5.f},
		{"lowest cutoff", 1000.f, 1.f, 5.f},
		{"negative value", 400.f, 20.f, -123.25f},
		{"large value", 8000.f, 80.f, 2.5e4f},
		{"disabled", 0.f, 0.f, 5.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		math::LowPassFilter2p<float> lpf(c.sample_freq, c.cutoff_freq);
		lpf.apply(-1000.f);

		// The steady state divides by 1 + a1 + a2, which is ~1e-5 at the lowest cutoff: float
		// rounding of the coefficients then costs a few 1e-4 relative.
		const float tol = 5e-4f * std::fabs(c.value);
		EXPECT_NEAR(lpf.reset(c.value), c.value, tol);

		for (int i = 0; i < 100; i++) {
			EXPECT_NEAR(lpf.apply(c.value), c.value, tol);
		}
	}
}

TEST(LowPassFilter2p, ResetWithNaNStartsFromZero)
{
	math::LowPassFilter2p<float> lpf(1000.f, 50.f);
	lpf.apply(NAN);
	EXPECT_TRUE(std::isnan(lpf.apply(1.f))); // NaN stays in the state until a reset

	EXPECT_EQ(lpf.reset(NAN), 0.f);
	EXPECT_EQ(lpf.apply(0.f), 0.f);

	lpf.reset(INFINITY);
	const float first = lpf.apply(1.f);
	EXPECT_TRUE(std::isfinite(first));
	EXPECT_GT(first, 0.f);
	EXPECT_LT(first, 1.f);
}

TEST(LowPassFilter2p, VectorSamplesAreFilteredElementByElement)
{
	math::LowPassFilter2p<matrix::Vector3f> vector_lpf(800.f, 40.f);
	math::LowPassFilter2p<float> scalar_lpf[3] {{800.f, 40.f}, {800.f, 40.f}, {800.f, 40.f}};

	for (int n = 0; n < 200; n++) {
		const matrix::Vector3f x(std::sin(0.1f * n), (n > 50) ? 2.f : -1.f, 0.01f * n);
		const matrix::Vector3f y = vector_lpf.apply(x);

		for (int i = 0; i < 3; i++) {
			// Same float operations in the same order: equal up to contraction differences.
			ASSERT_FLOAT_EQ(y(i), scalar_lpf[i].apply(x(i))) << n << " " << i;
		}
	}

	// A reset with one bad element restarts only that element from zero.
	const matrix::Vector3f out = vector_lpf.reset(matrix::Vector3f(4.f, NAN, -2.f));
	EXPECT_NEAR(out(0), 4.f, 1e-5f); // steady state within float rounding
	EXPECT_EQ(out(1), 0.f);
	EXPECT_NEAR(out(2), -2.f, 1e-5f);
}

} // namespace
