/*
 * Fixed-point (q15) helpers for spectral analysis: a forward real FFT of 256, 512 or 1024 points,
 * a saturating q15 multiply of two vectors (windowing) and the float to q15 conversion.
 *
 * Scaling of the FFT: input in 1.15, output in 9.7, 10.6 or 11.5 for N = 256, 512 or 1024; read
 * as plain integers, the output bins are the DFT of the integer input divided by N (a cosine of
 * amplitude A on bin k gives A/2 there), rounded, so weak bins come out as 0. The transform
 * halves its values at every radix-2 stage of the half-length complex FFT and once more when it
 * splits that into the real spectrum, in 32-bit intermediates with 8 guard bits: no stage can
 * overflow, and the result is within about one count of the exact DFT / N.
 *
 * RealFft::init() allocates the work buffers and tables (about 9 N bytes); forward() allocates
 * nothing and takes O(N log N). One object per user; not shared between threads.
 */
#pragma once

#include <stdint.h>

namespace q15_fft
{

using q15_t = int16_t;

/* Nearest q15 of a value in [-1, 1): x * 32768 rounded, saturated to [-32768, 32767]. */
q15_t float_to_q15(float x);

/* out[i] = (a[i] * b[i]) >> 15 (rounded toward minus infinity), saturated to 16 bits. out may be a
 * or b. */
void multiply(const q15_t *a, const q15_t *b, q15_t *out, int count);

class RealFft
{
public:
	RealFft() = default;
	~RealFft();

	RealFft(const RealFft &) = delete;
	RealFft &operator=(const RealFft &) = delete;

	/* Whether n is 256, 512 or 1024. */
	static bool supported_length(int n) { return n == 256 || n == 512 || n == 1024; }

	/* Prepares the transform of length n (a supported one); false when n is not supported or the
	 * buffers cannot be allocated (the object then holds nothing). */
	bool init(int n);

	int length() const { return _n; }

	/*
	 * Forward transform of length() real samples. Writes the bins 0 to N/2 in natural order as
	 * (real, imaginary) pairs: output holds N + 2 values, bin k at output[2k], output[2k + 1]
	 * (the imaginary parts of bins 0 and N/2 are 0). Nothing happens before a successful init().
	 */
	void forward(const q15_t *input, q15_t *output);

private:
	void release();

	int _n{0};
	int _half{0};              // M = N / 2, the length of the complex FFT
	int32_t *_work{nullptr};   // M complex values (re, im), 8 guard bits
	int32_t *_cos{nullptr};    // cos(2 pi k / N) in q30 (1.0 exact), k < M
	int32_t *_sin{nullptr};    // -sin(2 pi k / N) in q30
	uint16_t *_bit_reverse{nullptr}; // M indexes
};

} // namespace q15_fft
