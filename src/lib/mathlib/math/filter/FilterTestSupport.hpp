/* Helpers shared by the filter tests: measuring the steady-state gain of a filter at one frequency. */
#pragma once

#include <cmath>

namespace math
{
namespace test
{

/*
 * Feeds a unit sine of freq_hz sampled at sample_freq_hz through apply (a callable float ->
 * float), lets it settle for settle_samples, then returns the output amplitude from the
 * correlation with sine and cosine over measure_samples. Over a whole number of periods the
 * correlation is exact; otherwise the leakage error is of the order 1 / (measure_samples *
 * sin(2 pi freq / sample_freq)).
 */
template<typename Apply>
double measureGain(Apply apply, double sample_freq_hz, double freq_hz, int settle_samples, int measure_samples)
{
	const double w = 2.0 * M_PI * freq_hz / sample_freq_hz;

	for (int n = 0; n < settle_samples; n++) {
		apply(static_cast<float>(std::sin(w * n)));
	}

	double s = 0.0;
	double c = 0.0;

	for (int n = settle_samples; n < settle_samples + measure_samples; n++) {
		const double y = apply(static_cast<float>(std::sin(w * n)));
		s += y * std::sin(w * n);
		c += y * std::cos(w * n);
	}

	return 2.0 / measure_samples * std::sqrt(s * s + c * c);
}

} // namespace test
} // namespace math
