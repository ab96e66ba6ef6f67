/*
 * Heading smoothing (see HeadingSmoothing.hpp).
 */
#include "HeadingSmoothing.hpp"

#include <matrix/math.hpp>

#include <math.h>

HeadingSmoothing::HeadingSmoothing()
{
	// A wrapped heading plus a wrapped error stays within 2 pi, so the limit cuts neither the
	// state nor the target.
	_velocity_smoothing.setMaxVel(kMaxHeading);
}

void HeadingSmoothing::reset(float heading, float heading_rate)
{
	_velocity_smoothing.setCurrentVelocity(matrix::wrap_pi(heading));

	// A non-finite rate leaves the previous rate in place.
	if (isfinite(heading_rate)) {
		_velocity_smoothing.setCurrentAcceleration(heading_rate);
	}
}

void HeadingSmoothing::update(float heading_setpoint, float time_elapsed)
{
	const float heading_current = _velocity_smoothing.getCurrentVelocity();
	// From 3.0 to -3.0 rad the raw difference of -6.0 wraps to about 0.28, so the target becomes
	// 3.28: past pi, but continuous with the current heading.
	const float error = matrix::wrap_pi(heading_setpoint - heading_current);

	_velocity_smoothing.updateDurations(heading_current + error);
	_velocity_smoothing.updateTraj(time_elapsed);

	// Keep the state wrapped; the plan continues from the wrapped value.
	_velocity_smoothing.setCurrentVelocity(matrix::wrap_pi(_velocity_smoothing.getCurrentVelocity()));
}
