/*
 * HeadingSmoothing: moves a heading towards a target the short way round, with bounded heading
 * rate and heading acceleration. It runs a VelocitySmoothing one derivative down: the inner
 * velocity is the heading (rad), the inner acceleration the heading rate, the inner jerk the
 * heading acceleration. The inner velocity limit is 2 pi, so a wrapped heading is never clamped.
 *
 * Plain value class; the output heading stays within [-pi, pi).
 */
#pragma once

#include "VelocitySmoothing.hpp"

class HeadingSmoothing
{
public:
	HeadingSmoothing();

	/* Heading (wrapped) and, when finite, heading rate become the current state. */
	void reset(float heading, float heading_rate);

	/* One step of time_elapsed towards heading_setpoint, the short way round. */
	void update(float heading_setpoint, float time_elapsed);

	void setMaxHeadingRate(float max_heading_rate) { _velocity_smoothing.setMaxAccel(max_heading_rate); }
	void setMaxHeadingAccel(float max_heading_accel) { _velocity_smoothing.setMaxJerk(max_heading_accel); }

	float getSmoothedHeading() const { return _velocity_smoothing.getCurrentVelocity(); }
	float getSmoothedHeadingRate() const { return _velocity_smoothing.getCurrentAcceleration(); }

private:
	static constexpr float kMaxHeading = 6.2831855f; // 2 pi

	VelocitySmoothing _velocity_smoothing;
};
