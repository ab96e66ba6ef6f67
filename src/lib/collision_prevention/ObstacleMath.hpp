/*
 * Angle and bin arithmetic of the obstacle map (bins of equal width, clockwise from an offset,
 * angles in degrees unless named _rad), and the horizontal projection of a range reading.
 * Pure functions; no allocation.
 */
#pragma once

#include <matrix/math.hpp>

#include <stdint.h>

namespace ObstacleMath
{

enum SensorOrientation : uint8_t {
	ROTATION_YAW_0 = 0,
	ROTATION_FORWARD_FACING = 0,
	ROTATION_YAW_45 = 1,
	ROTATION_YAW_90 = 2,
	ROTATION_RIGHT_FACING = 2,
	ROTATION_YAW_135 = 3,
	ROTATION_YAW_180 = 4,
	ROTATION_BACKWARD_FACING = 4,
	ROTATION_YAW_225 = 5,
	ROTATION_YAW_270 = 6,
	ROTATION_LEFT_FACING = 6,
	ROTATION_YAW_315 = 7,
	ROTATION_CUSTOM = 100,
};

/* The angle in [0, 360). */
float wrap_360(float angle);

/* (bin + bin_count) mod bin_count: one wrap, for bins within +-bin_count. */
int wrap_bin(int bin, int bin_count);

/* The bin whose centre is nearest to angle. */
int get_bin_at_angle(float bin_width, float angle);

/* The lower edge of a bin, in [0, 360). */
float get_lower_bound_angle(int bin, float bin_width, float angle_offset);

/* Yaw of a sensor mounting in the body frame (rad); q gives it for ROTATION_CUSTOM (null: 0). */
float sensor_orientation_to_yaw_offset(SensorOrientation orientation, const matrix::Quatf *q = nullptr);

/* The horizontal part of a distance measured along the sensor's axis (body yaw yaw_rad) with the
 * vehicle at attitude q_world_vehicle. */
float project_distance_on_horizontal_plane(float distance, float yaw_rad, const matrix::Quatf &q_world_vehicle);

} // namespace ObstacleMath
