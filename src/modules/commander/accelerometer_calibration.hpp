/*
 * Accelerometer calibration: offset and scale of up to four accelerometers (sensor_accel
 * instances 0..3), stored in their CAL_ACC slots.
 *
 * The six-side procedure has the operator hold the vehicle still on each side; the mean specific
 * force of each side gives the offset (the middle between opposite sides) and the scale (the
 * transform that makes the three up-axes read g). The quick procedure needs no handling: the
 * samples at hand against gravity from the attitude estimate (vehicle_attitude), or against a
 * normalised mean when the estimate disagrees by more than 10 degrees or is missing; offset only.
 *
 * Both run on the commander's worker thread, block for their duration, report through the
 * "[cal] " texts and announce the parameter changes once.
 */
#pragma once

#include <matrix/math.hpp>
#include <vEDO/vEDO.h>

/* 0 on success, -1 on failure or cancel. */
int do_accel_calibration(orb_advert_t *mavlink_log_pub);
int do_accel_calibration_quick(orb_advert_t *mavlink_log_pub);

/*
 * From the mean specific force of each side (indexed by detect_orientation_return), the offset
 * (middle of each pair of opposite sides) and the transform T = A^-1 * g, A's rows the three
 * up-sides minus the offset. T is zero when A cannot be inverted.
 */
void accel_calibration_values(const float accel_ref[6][3], matrix::Vector3f &offset, matrix::SquareMatrix3f &transform);

/* The quick calibration's mean of one accelerometer: the first sample starts it, a later one
 * joins only within 1 m/s^2 of the mean so far (a knock is left out). */
struct AccelQuickMean {
	matrix::Vector3f sum{};
	unsigned count{0};

	/* True when the sample joined the mean. */
	bool add(const matrix::Vector3f &sample);
	matrix::Vector3f mean() const { return count > 0 ? sum / static_cast<float>(count) : matrix::Vector3f{}; }
};
