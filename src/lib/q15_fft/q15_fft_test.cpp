// The q15 real FFT against a double-precision DFT divided by N (sines on and between bins, noise,
// full-scale inputs, every length), the window multiply and the float conversion.

#include "q15_fft.hpp"

#include <gtest/gtest.h>

#include <math.h>
#include <random>
#include <stdint.h>
#include <vector>

namespace
{

using q15_fft::q15_t;
using q15_fft::RealFft;

// The exact DFT of the integer samples divided by N, bins 0..N/2.
std::vector<double> reference(const std::vector<q15_t> &x)
{
	const int n = static_cast<int>(x.size());
	std::vector<double> out(n + 2);

	for (int k = 0; k <= n / 2; k++) {
		double re = 0.0;
		double im = 0.0;

		for (int i = 0; i < n; i++) {
			// The kernel repeats every n steps, so k * i is reduced modulo n first: at n = 256, k
			// = 100 and i = 200 give 20000 % 256 = 32, an eighth of a turn. The angle stays below
			// 2 pi, where cos and sin lose no precision to a large argument.
			const double angle = 2.0 * M_PI * static_cast<double>((static_cast<int64_t>(k) * i) % n) / n;
			re += x[i] * cos(angle);
			im -= x[i] * sin(angle);
		}

		out[2 * k] = re / n;
		out[2 * k + 1] = im / n;
	}

	return out;
}

q15_t clamp16(double v)
{
	// Clamped before the cast, since converting a double outside the range of int16_t is
	// undefined; gaussian samples have no bound of their own.
	return static_cast<q15_t>(fmax(fmin(round(v), 32767.0), -32768.0));
}

TEST(Q15Fft, MatchesTheExactDftOverNWithinAFewCounts)
{
	struct Case {
		const char *name;
		std::function<double(int, int)> sample; // (i, n) -> value
	};

	// The fixed seed repeats the samples from run to run with the same library. Both noise cases
	// capture this engine by reference, so every length draws fresh values and the order of the
	// cases matters.
	std::mt19937 random(7);
	std::normal_distribution<double> noise(0.0, 6000.0);
	std::uniform_int_distribution<int> any(-32768, 32767);

	// In the square wave i * 8 / n is an integer division: at n = 256, samples 0 to 31 are 32767
	// and 32 to 63 are -32768, which makes four periods.
	const Case cases[] {
		{"cosine on bin 10, amplitude 10000", [](int i, int n) { return 10000.0 * cos(2.0 * M_PI * 10.0 * i / n); }},
		{"sine between bins (37.3), amplitude 3000", [](int i, int n) { return 3000.0 * sin(2.0 * M_PI * 37.3 * i / n + 0.4); }},
		{"two sines and an offset", [](int i, int n) {
			return 500.0 + 8000.0 * sin(2.0 * M_PI * 5.0 * i / n) + 4000.0 * cos(2.0 * M_PI * 100.2 * i / n);
		}},
		{"gaussian noise", [&](int, int) { return noise(random); }},
		{"full-scale square wave", [](int i, int n) { return (i * 8 / n) % 2 == 0 ? 32767.0 : -32768.0; }},
		{"full-scale cosine on bin 1", [](int i, int n) { return 32767.0 * cos(2.0 * M_PI * i / n); }},
		{"full-scale sine near the Nyquist bin", [](int i, int n) { return 32767.0 * sin(2.0 * M_PI * (n / 2 - 3.5) * i / n); }},
		{"uniform full-scale noise", [&](int, int) { return static_cast<double>(any(random)); }},
		{"constant -32768", [](int, int) { return -32768.0; }},
	};

	for (int n : {256, 512, 1024}) {
		RealFft fft;
		ASSERT_TRUE(fft.init(n));
		EXPECT_EQ(fft.length(), n);

		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.name) + ", N = " + std::to_string(n));
			std::vector<q15_t> x(n);

			for (int i = 0; i < n; i++) {
				x[i] = clamp16(c.sample(i, n));
			}

			// The non-zero fill exposes an entry that forward() leaves unwritten; a zero would
			// pass for a weak bin.
			std::vector<q15_t> out(n + 2, 12345);
			fft.forward(x.data(), out.data());
			const std::vector<double> expected = reference(x);
			double largest = 0.0;

			for (int i = 0; i < n + 2; i++) {
				largest = fmax(largest, fabs(out[i] - expected[i]));
			}

			EXPECT_LE(largest, 2.0);
			// These two must be exactly 0, not just within the tolerance: bins 0 and N/2 of a real
			// signal have no imaginary part.
			EXPECT_EQ(out[1], 0);
			EXPECT_EQ(out[n + 1], 0);
		}
	}
}

TEST(Q15Fft, ACosineOnABinGivesHalfItsAmplitudeThereAndWeakBinsComeOutZero)
{
	RealFft fft;
	ASSERT_TRUE(fft.init(512));
	std::vector<q15_t> x(512);

	// Amplitude 20000 on bin 16 plus a weak one (amplitude 1, 0.5 after the division) on bin 40.
	for (int i = 0; i < 512; i++) {
		x[i] = clamp16(20000.0 * cos(2.0 * M_PI * 16.0 * i / 512.0) + 1.0 * cos(2.0 * M_PI * 40.0 * i / 512.0 + 0.3));
	}

	std::vector<q15_t> out(514);
	fft.forward(x.data(), out.data());
	// Bin k sits at indexes 2k and 2k + 1, so bin 16 is at 32 and 33, and bin 40 at 80 and 81.
	EXPECT_NEAR(out[32], 10000, 1);
	EXPECT_NEAR(out[33], 0, 1);
	// The sum leaves room for a rounding error of one count in one of the two parts, not in both.
	EXPECT_LE(abs(out[80]) + abs(out[81]), 1);
}

TEST(Q15Fft, OnlyTheSupportedLengthsAreAccepted)
{
	RealFft fft;

	for (int n : {0, 128, 300, 2048, -512}) {
		EXPECT_FALSE(fft.init(n)) << n;
		EXPECT_EQ(fft.length(), 0);
	}

	// A transform without a length leaves the output as it was.
	q15_t in[4] {1, 2, 3, 4};
	q15_t out[6] {7, 7, 7, 7, 7, 7};
	fft.forward(in, out);
	EXPECT_EQ(out[0], 7);

	// A failed init drops an earlier length.
	ASSERT_TRUE(fft.init(256));
	// init() releases the old buffers before it checks the length, so even a rejected length costs
	// the earlier transform.
	EXPECT_FALSE(fft.init(100));
	EXPECT_EQ(fft.length(), 0);
}

TEST(Q15Fft, MultiplySaturatesAndFloatConversionRoundsAndSaturates)
{
	struct Case {
		q15_t a, b, product;
	};

	const Case products[] {
		{16384, 16384, 8192},     // 0.5 * 0.5
		{32767, 1000, 999},       // (32767 * 1000) >> 15 = 999.97 -> 999
		{-32768, -32768, 32767},  // 1.0 would overflow: saturated
		{-32768, 32767, -32767},
		{-3, 5, -1},              // rounded toward minus infinity
		{0, -32768, 0},
	};

	for (const Case &c : products) {
		q15_t out = 0;
		q15_fft::multiply(&c.a, &c.b, &out, 1);
		EXPECT_EQ(out, c.product) << c.a << " * " << c.b;
	}

	// In place on a vector.
	q15_t v[3] {32767, 16384, -16384};
	const q15_t half[3] {16384, 16384, 16384};
	// Works in place because each element is read before its own slot is written. The first
	// product is 16383.5 before the shift drops the fraction, hence 16383.
	q15_fft::multiply(v, half, v, 3);
	EXPECT_EQ(v[0], 16383);
	EXPECT_EQ(v[1], 8192);
	EXPECT_EQ(v[2], -8192);

	struct Conversion {
		float x;
		q15_t q;
	};

	// 1/65536 scales to exactly 0.5, which roundf takes away from zero to 1. NaN fails every
	// comparison and gets its own result, 0.
	const Conversion conversions[] {
		{0.5f, 16384}, {-0.5f, -16384}, {1.f, 32767}, {2.f, 32767}, {-1.f, -32768}, {-3.f, -32768},
		{1.f / 65536.f, 1}, {0.f, 0}, {NAN, 0},
	};

	for (const Conversion &c : conversions) {
		EXPECT_EQ(q15_fft::float_to_q15(c.x), c.q) << c.x;
	}
}

} // namespace
