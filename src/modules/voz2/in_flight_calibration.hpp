/*
 * In-flight calibration learning of one sensor's bias (gyroscope, accelerometer or
 * magnetometer). A bias counts as stable once it has stayed within a tenth of its limit of a
 * reference value for more than 10 s of steps in which it could be learned, with small and
 * well-conditioned variances. Steps that do not qualify clear the learned time; steps in which
 * learning is merely paused (an inhibited axis, magnetometer fusion off) keep it and add none.
 *
 * Plain data and one step function; no allocation, the owner's thread only.
 */
#pragma once

#include <cstdint>

#include <matrix/math.hpp>

struct InFlightCalibration {
	uint64_t last_us{0};        // time of the last counted step, us; 0: the next one starts a stretch
	uint64_t total_time_us{0};  // learning time since the reference was taken, us
	matrix::Vector3f bias{};    // the reference bias
	bool cal_available{false};  // a stable result

	void reset() { *this = InFlightCalibration{}; }

	/*
	 * One step at `timestamp_us` with the current bias and its three variances. `bias_valid`:
	 * the bias may be trusted now; `learning_valid`: it is being learned now.
	 */
	void update(uint64_t timestamp_us, const matrix::Vector3f &bias_now, const matrix::Vector3f &bias_variance,
		    float bias_limit, bool bias_valid, bool learning_valid);

	static constexpr uint64_t kStableTimeUs = 10000000;
	static constexpr float kVarianceMax = 0.001f;
	static constexpr float kVarianceRatioMax = 100.f;  // largest / smallest variance
	static constexpr float kBandFraction = 0.1f;       // of the bias limit
};
