/*
 * MovingDiff: the rate of change of a stick axis, low-pass filtered (time constant 0.1 s).
 *
 * update(value, dt_s) returns the filtered rate in units per second; a non-finite value or a
 * step below float epsilon changes nothing and returns NaN. The first value after a reset only
 * becomes the reference. No allocation; owned by one module.
 */
#pragma once

#include <float.h>
#include <math.h>

class MovingDiff
{
public:
	float update(float value, float dt_s)
	{
		if (!isfinite(value) || !(dt_s >= FLT_EPSILON)) {
			return NAN;
		}

		const float alpha = dt_s / (dt_s + kTimeConstantS);

		if (isfinite(_last_value)) {
			_difference_filter += alpha * ((value - _last_value) / dt_s - _difference_filter);
		}

		_last_value = value;
		return _difference_filter;
	}

	void reset()
	{
		_difference_filter = 0.f;
		_last_value = NAN;
	}

private:
	static constexpr float kTimeConstantS = 0.1f;

	float _difference_filter{0.f};
	float _last_value{NAN};
};
