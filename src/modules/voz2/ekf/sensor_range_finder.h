/*
 * The downward range finder as the navigation filter sees it. Holds the sensor's valid
 * distance limits, which the estimator module takes from the sensor record; the filter's
 * control limits for terrain following are derived from them.
 */
#pragma once

namespace estimator
{
namespace sensor
{

class SensorRangeFinder
{
public:
	/* Shortest and longest distance the sensor measures, m. */
	void setLimits(float min_distance, float max_distance)
	{
		_rng_valid_min_val = min_distance;
		_rng_valid_max_val = max_distance;
	}

	float getValidMinVal() const { return _rng_valid_min_val; }
	float getValidMaxVal() const { return _rng_valid_max_val; }

private:
	float _rng_valid_min_val{0.f}; // m
	float _rng_valid_max_val{0.f}; // m
};

} // namespace sensor
} // namespace estimator
