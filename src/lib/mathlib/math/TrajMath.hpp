/*
 * Speed limits for waypoint trajectories: the largest speed from which a jerk-limited braking
 * reaches a given speed within a distance, the speed a vehicle may carry through a waypoint
 * corner, and a horizontal length limit for 3-D vectors.
 *
 * Positions in metres (local north-east-down frame), speeds in m/s. Pure functions; no
 * allocation; any context.
 */
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <matrix/math.hpp>

#include "Functions.hpp"

namespace math
{
namespace trajectory
{

struct VehicleDynamicLimits {
	float z_accept_rad;            // m, vertical acceptance radius of a waypoint
	float xy_accept_rad;           // m, horizontal acceptance radius of a waypoint
	float max_acc_xy;              // m/s^2
	float max_jerk;                // m/s^3
	float max_speed_xy;            // m/s
	float max_acc_xy_radius_scale; // dimensionless, scales the corner acceleration
};

/*
 * The largest speed v from which braking reaches final_speed within braking_distance when the
 * deceleration accel is only reached after ramping up at jerk: v^2 - final_speed^2 =
 * 2 accel (braking_distance - 2 accel v / jerk). Never below final_speed. jerk must be > 0.
 */
inline float computeMaxSpeedFromDistance(float jerk, float accel, float braking_distance, float final_speed)
{
	const float b = 4.f * accel * accel / jerk;
	const float c = -2.f * accel * braking_distance - final_speed * final_speed;
	const float max_speed = 0.5f * (-b + std::sqrt(b * b - 4.f * c));

	return std::max(max_speed, final_speed);
}

/*
 * Limits the horizontal length of target to max_xy_norm. Unchanged when the horizontal length is
 * not above FLT_EPSILON or already within the limit. When both the limit and the horizontal
 * length are below accuracy only x and y shrink (the vertical part is kept); otherwise the whole
 * vector is scaled, keeping its direction.
 */
inline void clampToXYNorm(matrix::Vector3f &target, float max_xy_norm, float accuracy)
{
	const float xy_norm = matrix::Vector2f(target(0), target(1)).norm();

	if ((xy_norm <= FLT_EPSILON) || (max_xy_norm / xy_norm >= 1.f)) {
		return;
	}

	const float scale = max_xy_norm / xy_norm;

	if ((max_xy_norm < accuracy) && (xy_norm < accuracy)) {
		target(0) *= scale;
		target(1) *= scale;

	} else {
		target = target * scale;
	}
}

/*
 * Horizontal speed to have at start so that the vehicle can pass target (turning towards
 * next_target) at the corner speed the limits allow, exit_speed at most, and brake in time. The
 * speed at target is 0 when next_target is not a distinct point outside the acceptance radius.
 */
inline float computeStartXYSpeedFromWaypoints(const matrix::Vector3f &start, const matrix::Vector3f &target,
		const matrix::Vector3f &next_target, float exit_speed,
		const VehicleDynamicLimits &config)
{
	const matrix::Vector2f start_xy(start(0), start(1));
	const matrix::Vector2f target_xy(target(0), target(1));
	const matrix::Vector2f next_xy(next_target(0), next_target(1));

	const float distance_target_next = (target_xy - next_xy).norm();
	const bool target_next_different = distance_target_next > 0.001f;
	const bool waypoint_overlap = distance_target_next < config.xy_accept_rad;

	float speed_at_target = 0.f;

	if (target_next_different && !waypoint_overlap) {
		const matrix::Vector2f u_start_to_target = (target_xy - start_xy).unit_or_zero();
		const matrix::Vector2f u_next_to_target = (target_xy - next_xy).unit_or_zero();

		// Angle between the incoming and the outgoing leg: pi on a straight line, 0 when turning
		// straight back. The dot product of two unit vectors may round past +-1.
		const float alpha = std::acos(constrain(u_start_to_target.dot(u_next_to_target), -1.f, 1.f));
		const float safe_alpha = std::min(alpha, 3.1415925f); // tan(pi/2) must stay finite

		const float accel_tangential = config.max_acc_xy_radius_scale * config.max_acc_xy;
		const float corner_speed = std::sqrt(accel_tangential * config.xy_accept_rad * std::tan(safe_alpha / 2.f));

		speed_at_target = std::min(std::min(exit_speed, corner_speed), config.max_speed_xy);
	}

	const float start_to_target = (target_xy - start_xy).norm();

	return std::min(config.max_speed_xy,
			computeMaxSpeedFromDistance(config.max_jerk, config.max_acc_xy, start_to_target, speed_at_target));
}

} // namespace trajectory
} // namespace math
