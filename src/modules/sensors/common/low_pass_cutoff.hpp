/*
 * The cutoff a second-order low-pass ends up with for a sample rate and a wanted cutoff: 0 when
 * the filter cannot take it (it becomes a pass-through), else the cutoff raised to a thousandth
 * of the sample rate. The owners of filters compare this with the filter's own cutoff to decide
 * whether a parameter change needs a reconfiguration; a pass-through filter then matches every
 * cutoff that also gives a pass-through.
 */
#pragma once

#include <cmath>

namespace sensors
{

inline float LowPassCutoffInEffect(float sample_rate_hz, float cutoff_hz)
{
	if (!std::isfinite(sample_rate_hz) || !std::isfinite(cutoff_hz) || (sample_rate_hz <= 0.f) || (cutoff_hz <= 0.f)
	    || (cutoff_hz >= sample_rate_hz / 2.f)) {
		return 0.f;
	}

	return std::fmax(cutoff_hz, sample_rate_hz * 0.001f);
}

} // namespace sensors
