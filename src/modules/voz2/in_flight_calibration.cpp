/*
 * Advances the learning record by one step: an unqualified step clears it, a pause only stops the
 * clock, a moved bias restarts it, and otherwise the time since the last counted step is added.
 */
#include "in_flight_calibration.hpp"

#include <cmath>

void InFlightCalibration::update(const uint64_t timestamp_us, const matrix::Vector3f &bias_now,
				 const matrix::Vector3f &bias_variance, const float bias_limit, const bool bias_valid,
				 const bool learning_valid)
{
	const float var_max = fmaxf(bias_variance(0), fmaxf(bias_variance(1), bias_variance(2)));
	const float var_min = fminf(bias_variance(0), fminf(bias_variance(1), bias_variance(2)));
	// Written as a product, so a smallest variance of zero fails the test without a division.
	const bool qualifies = bias_valid && (var_max < kVarianceMax) && (kVarianceRatioMax * var_min > var_max);

	if (!qualifies) {
		last_us = 0;

		if (total_time_us != 0) {
			total_time_us = 0;
			cal_available = false;
			bias.setZero();
		}

		return;
	}

	if (!learning_valid) {
		// paused: what was learned stays, the pause adds no time
		last_us = 0;
		return;
	}

	// Compared squared: a limit of 0.4 allows a distance of 0.04.
	if ((bias - bias_now).norm_squared() > (kBandFraction * bias_limit) * (kBandFraction * bias_limit)) {
		// moved away from the reference: start again from here
		bias = bias_now;
		total_time_us = 0;
		cal_available = false;

	} else {
		if (last_us != 0) {
			total_time_us += timestamp_us - last_us;
		}

		if (total_time_us > kStableTimeUs) {
			cal_available = true;
		}
	}

	last_us = timestamp_us;
}
