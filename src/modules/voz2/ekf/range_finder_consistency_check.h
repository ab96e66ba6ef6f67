/*
 * Kinematic consistency of the range finder: the rate of change of the vertical distance to the
 * ground must agree with the filter's vertical velocity. A range that changes while the vehicle
 * holds its height (or the reverse) means the sensor sees something other than the ground, or
 * the ground itself moves. Consistency is proven only by vertical motion; it is lost when the
 * low-passed signed test ratio leaves [-1, 1] while the vehicle does not move horizontally
 * (moving over uneven ground explains a mismatch).
 */
#pragma once

#include <cstdint>

#include <lib/mathlib/math/filter/AlphaFilter.hpp>

namespace estimator
{

class RangeFinderConsistencyCheck
{
public:
	void setGate(float gate) { _gate = gate; }

	/*
	 * One range sample: vertical distance (m) and its variance, the filter's down velocity (m/s)
	 * and its variance, whether the vehicle moves horizontally, and the sample time (us).
	 */
	void update(float dist_bottom, float dist_bottom_var, float vz, float vz_var, bool horizontal_motion,
		    uint64_t time_us);

	bool isKinematicallyConsistent() const { return _is_kinematically_consistent; }
	float getInnov() const { return _innov; }
	float getInnovVar() const { return _innov_var; }
	float getTestRatio() const { return _test_ratio; }
	float getSignedTestRatioLpf() const { return _signed_test_ratio_lpf.getState(); }

private:
	void updateConsistency(float vz, uint64_t time_us);

	static constexpr float _signed_test_ratio_tau = 2.f;              // s
	static constexpr float _min_vz_for_valid_consistency = 0.5f;      // m/s
	static constexpr uint64_t _consistency_hyst_time_us = 1000000;

	uint64_t _time_last_update_us{0};
	float _dist_bottom_prev{0.f};
	float _test_ratio{0.f};
	AlphaFilter<float> _signed_test_ratio_lpf{};
	float _gate{1.f};
	float _innov{0.f};        // m/s
	float _innov_var{0.f};    // (m/s)^2
	bool _is_kinematically_consistent{false};
	uint64_t _time_last_inconsistent_us{0};
	uint64_t _time_last_horizontal_motion{0};
};

} // namespace estimator
