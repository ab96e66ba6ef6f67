/*
 * The q15 real FFT (see q15_fft.hpp).
 *
 * Real input x of N points is read as M = N/2 complex points z[n] = x[2n] + j x[2n+1], whose
 * DFT Z (radix 2, decimation in time, input in bit-reversed order) gives the real spectrum by
 *   X[k] = (Z[k] + Z*[M-k]) / 2 - j W^k (Z[k] - Z*[M-k]) / 2,   W = exp(-2 pi j / N).
 */
#include "q15_fft.hpp"

#include <math.h>
#include <new>
#include <matrix/constants.hpp>

namespace q15_fft
{

namespace
{
constexpr int kGuardBits = 8;
// Twiddle factors in q30: 1.0 is exact, so the many multiplications by W^0 lose nothing.
constexpr int kTwiddleBits = 30;
constexpr double kTwiddleOne = 1073741824.0;

int16_t saturate16(int64_t v)
{
	return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// x >> shift rounded to nearest (halves up).
int64_t round_shift(int64_t x, int shift)
{
	return (x + (int64_t{1} << (shift - 1))) >> shift;
}
} // namespace

q15_t float_to_q15(float x)
{
	const float scaled = roundf(x * 32768.f);

	if (!(scaled > -32768.f)) { // also NaN
		return (scaled == scaled) ? -32768 : 0;
	}

	return scaled >= 32767.f ? 32767 : static_cast<q15_t>(scaled);
}

void multiply(const q15_t *a, const q15_t *b, q15_t *out, int count)
{
	for (int i = 0; i < count; i++) {
		const int32_t product = static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
		out[i] = saturate16(product >> 15);
	}
}

RealFft::~RealFft()
{
	release();
}

void RealFft::release()
{
	delete[] _work;
	delete[] _cos;
	delete[] _sin;
	delete[] _bit_reverse;
	_work = nullptr;
	_cos = nullptr;
	_sin = nullptr;
	_bit_reverse = nullptr;
	_n = 0;
	_half = 0;
}

bool RealFft::init(int n)
{
	release();

	if (!supported_length(n)) {
		return false;
	}

	const int half = n / 2;
	_work = new (std::nothrow) int32_t[2 * half];
	_cos = new (std::nothrow) int32_t[half];
	_sin = new (std::nothrow) int32_t[half];
	_bit_reverse = new (std::nothrow) uint16_t[half];

	if (_work == nullptr || _cos == nullptr || _sin == nullptr || _bit_reverse == nullptr) {
		release();
		return false;
	}

	for (int k = 0; k < half; k++) {
		const double angle = 2.0 * matrix::kPi * k / n;
		_cos[k] = static_cast<int32_t>(llround(cos(angle) * kTwiddleOne));
		_sin[k] = static_cast<int32_t>(llround(-sin(angle) * kTwiddleOne));
	}

	int bits = 0;

	while ((1 << bits) < half) {
		bits++;
	}

	for (int i = 0; i < half; i++) {
		int r = 0;

		for (int b = 0; b < bits; b++) {
			r |= ((i >> b) & 1) << (bits - 1 - b);
		}

		_bit_reverse[i] = static_cast<uint16_t>(r);
	}

	_n = n;
	_half = half;
	return true;
}

void RealFft::forward(const q15_t *input, q15_t *output)
{
	if (_n == 0) {
		return;
	}

	const int m = _half;
	int32_t *z = _work;

	// Pairs of samples as complex points, in bit-reversed order, with the guard bits.
	for (int i = 0; i < m; i++) {
		const int r = _bit_reverse[i];
		z[2 * r] = static_cast<int32_t>(input[2 * i]) * (1 << kGuardBits);
		z[2 * r + 1] = static_cast<int32_t>(input[2 * i + 1]) * (1 << kGuardBits);
	}

	// Radix-2 stages, each halving: |z| never grows.
	for (int size = 2; size <= m; size *= 2) {
		const int span = size / 2;
		const int stride = _n / size; // W_size^j = W_N^(j N / size)

		for (int start = 0; start < m; start += size) {
			for (int j = 0; j < span; j++) {
				int32_t *a = &z[2 * (start + j)];
				int32_t *b = &z[2 * (start + j + span)];
				const int64_t wr = _cos[j * stride];
				const int64_t wi = _sin[j * stride];
				const int64_t tr = round_shift(b[0] * wr - b[1] * wi, kTwiddleBits);
				const int64_t ti = round_shift(b[0] * wi + b[1] * wr, kTwiddleBits);
				const int64_t ar = a[0];
				const int64_t ai = a[1];
				a[0] = static_cast<int32_t>(round_shift(ar + tr, 1));
				a[1] = static_cast<int32_t>(round_shift(ai + ti, 1));
				b[0] = static_cast<int32_t>(round_shift(ar - tr, 1));
				b[1] = static_cast<int32_t>(round_shift(ai - ti, 1));
			}
		}
	}

	// z holds Z / M; the real spectrum then needs another half: X / N = (E - j W O) / 4 with
	// E = Z[k] + Z*[M-k] and O = Z[k] - Z*[M-k].
	constexpr int kOutShift = kGuardBits + 2;
	output[0] = saturate16(round_shift(static_cast<int64_t>(z[0]) + z[1], kOutShift - 1));
	output[1] = 0;
	output[2 * m] = saturate16(round_shift(static_cast<int64_t>(z[0]) - z[1], kOutShift - 1));
	output[2 * m + 1] = 0;

	for (int k = 1; k < m; k++) {
		const int64_t ar = z[2 * k];
		const int64_t ai = z[2 * k + 1];
		const int64_t br = z[2 * (m - k)];
		const int64_t bi = -static_cast<int64_t>(z[2 * (m - k) + 1]);
		const int64_t er = ar + br;
		const int64_t ei = ai + bi;
		const int64_t odd_r = ar - br;
		const int64_t odd_i = ai - bi;
		const int64_t wr = _cos[k];
		const int64_t wi = _sin[k];
		// W O (30 bits up), then - j W O = (Im(W O), -Re(W O)).
		const int64_t wo_r = wr * odd_r - wi * odd_i;
		const int64_t wo_i = wr * odd_i + wi * odd_r;
		output[2 * k] = saturate16(round_shift(er * (int64_t{1} << kTwiddleBits) + wo_i, kTwiddleBits + kOutShift));
		output[2 * k + 1] = saturate16(round_shift(ei * (int64_t{1} << kTwiddleBits) - wo_r, kTwiddleBits + kOutShift));
	}
}

} // namespace q15_fft
