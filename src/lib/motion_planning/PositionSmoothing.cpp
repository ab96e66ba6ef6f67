/*
 * Waypoint position smoothing (see PositionSmoothing.hpp).
 */
#include "PositionSmoothing.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <lib/mathlib/math/TrajMath.hpp>

#include <float.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
// Lower bound of the look-ahead in _getL1Point, used when the acceptance radius is smaller.
constexpr float kMinLookAheadDistance = 5.f; // m
constexpr float kTurningSpeedSquared = 0.04f; // (0.2 m/s)^2
// Cosine of about 11.5 degrees: a larger angle between the velocity and the direction to the
// target counts as turning.
constexpr float kTurningCosine = 0.98f;
constexpr float kSpeedLimitAccuracy = 0.5f; // m/s

// A finite feed-forward component gets the computed value added; a NaN one is replaced by it.
void add_to_feedforward(float &feedforward, float addition)
{
	feedforward = isfinite(feedforward) ? feedforward + addition : addition;
}
} // namespace

// Stores the wanted velocity before smoothing, then lets the trajectory follow it. Forcing zero
// skips both waypoints and feed-forward, so the trajectory is planned towards a stop instead of
// being reset to one.
void PositionSmoothing::_generateSetpoints(const Vector3f &position, const Vector3f (&waypoints)[3],
		bool is_single_waypoint, const Vector3f &feedforward_velocity, float delta_time,
		bool force_zero_velocity_setpoint, PositionSmoothingSetpoints &out_setpoints)
{
	const Vector3f velocity_setpoint = force_zero_velocity_setpoint ? Vector3f(0.f, 0.f, 0.f) :
					   _generateVelocitySetpoint(position, waypoints, is_single_waypoint, feedforward_velocity);

	out_setpoints.unsmoothed_velocity = velocity_setpoint;
	_generateTrajectory(position, velocity_setpoint, delta_time, out_setpoints);
}

// The waypoints are previous, target and next. Directions start from the trajectory's own
// position, not the measured one. The finite axes of the target choose the branch; an axis without
// a target keeps its feed-forward value, and if that is NaN, _generateTrajectory does nothing in
// this cycle.
Vector3f PositionSmoothing::_generateVelocitySetpoint(const Vector3f &position, const Vector3f (&waypoints)[3],
		bool is_single_waypoint, const Vector3f &feedforward_velocity)
{
	(void)position;
	Vector3f velocity_setpoint = feedforward_velocity;
	const Vector3f &target = waypoints[1];
	const Vector3f pos_traj = getCurrentPosition();

	const bool xy_target = isfinite(target(0)) && isfinite(target(1));
	const bool z_target = isfinite(target(2));

	if (xy_target && !z_target) {
		const Vector3f crossing = is_single_waypoint ? target : _getCrossingPoint(pos_traj, waypoints);
		const Vector2f u = Vector2f(crossing(0) - pos_traj(0), crossing(1) - pos_traj(1)).unit_or_zero();
		float speed = _getMaxXYSpeed(waypoints);

		// _max_speed_previous is stored only while not turning, so during a turn the speed may
		// fall below the last aligned value but not rise above it.
		if (_isTurning(target)) {
			speed = fminf(_max_speed_previous, speed);

		} else {
			_max_speed_previous = speed;
		}

		add_to_feedforward(velocity_setpoint(0), u(0) * speed);
		add_to_feedforward(velocity_setpoint(1), u(1) * speed);

	} else if (xy_target && z_target) {
		const Vector3f crossing = is_single_waypoint ? target : _getCrossingPoint(pos_traj, waypoints);
		const Vector3f u = (crossing - pos_traj).unit_or_zero();
		float xy_speed = _getMaxXYSpeed(waypoints);
		const float z_speed = _getMaxZSpeed(waypoints);

		if (is_single_waypoint || !_isTurning(target)) {
			_max_speed_previous = xy_speed;

		} else {
			xy_speed = fminf(_max_speed_previous, xy_speed);
		}

		// The length combines both limits and is then cut back per axis group. With limits of 3
		// horizontally and 4 vertically it is 5; on a purely vertical path the scale below is 4 /
		// 5 = 0.8, which brings it back to 4.
		Vector3f v = u * sqrtf(xy_speed * xy_speed + z_speed * z_speed);
		math::trajectory::clampToXYNorm(v, xy_speed, kSpeedLimitAccuracy);

		// The same limit on the vertical part.
		const float z_norm = fabsf(v(2));

		// The epsilon test keeps a level path from dividing by zero.
		if (z_norm > FLT_EPSILON && z_speed / z_norm < 1.f) {
			const float scale = z_speed / z_norm;

			// When both the vertical limit and the vertical part are under 0.5 m/s, only the
			// vertical part shrinks, so a tiny vertical limit does not stall horizontal motion.
			// Otherwise the whole vector shrinks and keeps its direction.
			if (z_speed < kSpeedLimitAccuracy && z_norm < kSpeedLimitAccuracy) {
				v(2) *= scale;

			} else {
				v = v * scale;
			}
		}

		for (int i = 0; i < 3; i++) {
			add_to_feedforward(velocity_setpoint(i), v(i));
		}

	} else if (z_target) {
		add_to_feedforward(velocity_setpoint(2), math::sign(target(2) - pos_traj(2)) * _getMaxZSpeed(waypoints));
	}

	return velocity_setpoint;
}

void PositionSmoothing::_generateTrajectory(const Vector3f &position, const Vector3f &velocity_setpoint,
		float delta_time, PositionSmoothingSetpoints &out_setpoints)
{
	// One non-finite component stops all three axes: the trajectory does not advance, and
	// out_setpoints keeps its earlier values apart from unsmoothed_velocity.
	if (!velocity_setpoint.isAllFinite()) {
		return;
	}

	// Slow the trajectory's own time while it runs ahead of the vehicle.
	const Vector2f position_xy(position(0), position(1));
	const Vector2f drone_to_trajectory_xy = getCurrentPositionXY() - position_xy;
	const float position_error = drone_to_trajectory_xy.norm();
	float time_stretch = 1.f;

	// A dot product of zero or more means the trajectory is not behind the vehicle in its
	// direction of motion. With an allowed error of 2 m, an error of 0.5 m gives a factor of 0.75,
	// and 2 m or more gives 0. A limit of zero turns the stretching off.
	if (_max_allowed_horizontal_error > FLT_EPSILON && drone_to_trajectory_xy.dot(getCurrentVelocityXY()) >= 0.f) {
		time_stretch = 1.f - fminf(position_error / _max_allowed_horizontal_error, 1.f);
	}

	// Advances along the plan of the previous call and reads the setpoints out before re-planning,
	// so the new velocity setpoint first shows in the output of the next call.
	for (int i = 0; i < 3; i++) {
		_trajectory[i].updateTraj(delta_time, time_stretch);
		out_setpoints.jerk(i) = _trajectory[i].getCurrentJerk();
		out_setpoints.acceleration(i) = _trajectory[i].getCurrentAcceleration();
		out_setpoints.velocity(i) = _trajectory[i].getCurrentVelocity();
		out_setpoints.position(i) = _trajectory[i].getCurrentPosition();
	}

	for (int i = 0; i < 3; i++) {
		_trajectory[i].updateDurations(velocity_setpoint(i));
	}

	// Needs the durations of all three axes, hence after the loop.
	VelocitySmoothing::timeSynchronization(_trajectory, 3);
}

bool PositionSmoothing::_isTurning(const Vector3f &target) const
{
	const Vector2f vel_traj_xy = getCurrentVelocityXY();
	const Vector2f pos_to_target = Vector2f(target(0), target(1)) - getCurrentPositionXY();
	const float cos_align = vel_traj_xy.unit_or_zero().dot(pos_to_target.unit_or_zero());

	// Below 0.2 m/s the direction of motion says little, and inside the acceptance radius the
	// target counts as reached, so neither is a turn. A NaN target makes the comparisons false,
	// which also means not turning.
	return vel_traj_xy.norm_squared() > kTurningSpeedSquared && cos_align < kTurningCosine
	       && pos_to_target.norm_squared() > _target_acceptance_radius * _target_acceptance_radius;
}

Vector3f PositionSmoothing::_getCrossingPoint(const Vector3f &position, const Vector3f (&waypoints)[3]) const
{
	return _isTurning(waypoints[1]) ? _getL1Point(position, waypoints) : waypoints[1];
}

// Picks a point on the line from previous to target that lies l1 away from the given position.
// With a radius of 2 m, l1 is 5; a cross-track error of 3 m then gives sqrt(25 - 9) = 4 m beyond
// the closest point. At an error of l1 or more, the closest point itself is returned.
Vector3f PositionSmoothing::_getL1Point(const Vector3f &position, const Vector3f (&waypoints)[3]) const
{
	const Vector3f u_prev_to_target = (waypoints[1] - waypoints[0]).unit_or_zero();
	const Vector3f prev_to_pos = position - waypoints[0];
	const Vector3f closest_pt = waypoints[0] + u_prev_to_target * prev_to_pos.dot(u_prev_to_target);
	const float cross_track_error = (closest_pt - position).norm();
	const float l1 = fmaxf(_target_acceptance_radius, kMinLookAheadDistance);
	const float along_track = (cross_track_error < l1) ? sqrtf(l1 * l1 - cross_track_error * cross_track_error) : 0.f;

	return closest_pt + u_prev_to_target * along_track;
}

float PositionSmoothing::_getMaxXYSpeed(const Vector3f (&waypoints)[3]) const
{
	math::trajectory::VehicleDynamicLimits config;
	config.z_accept_rad = _vertical_acceptance_radius;
	config.xy_accept_rad = _target_acceptance_radius;
	// The x axis limits stand for both horizontal axes.
	config.max_acc_xy = _trajectory[0].getMaxAccel();
	config.max_jerk = _trajectory[0].getMaxJerk();
	config.max_speed_xy = _cruise_speed;
	config.max_acc_xy_radius_scale = _horizontal_trajectory_gain;

	const Vector3f pos_traj = getCurrentPosition();
	// Worked backwards: first the speed allowed at the target if the vehicle has to stop at the
	// next waypoint, then the speed allowed now so that it can arrive with that speed. The next
	// waypoint is passed twice because no point beyond it is known.
	const float speed_at_target = math::trajectory::computeStartXYSpeedFromWaypoints(waypoints[1], waypoints[2],
				      waypoints[2], 0.f, config);

	return math::trajectory::computeStartXYSpeedFromWaypoints(pos_traj, waypoints[1], waypoints[2], speed_at_target,
			config);
}

float PositionSmoothing::_getMaxZSpeed(const Vector3f (&waypoints)[3]) const
{
	const Vector3f pos_traj = getCurrentPosition();
	const Vector3f &target = waypoints[1];
	const Vector3f &next = waypoints[2];

	// Each point as (horizontal distance from the origin, height).
	const Vector2f start_xy_z(Vector2f(pos_traj(0), pos_traj(1)).norm(), pos_traj(2));
	const Vector2f target_xy_z(Vector2f(target(0), target(1)).norm(), target(2));
	const Vector2f next_xy_z(Vector2f(next(0), next(1)).norm(), next(2));

	const float max_vel_z = _trajectory[2].getMaxVel();
	const float max_acc_z = _trajectory[2].getMaxAccel();
	float arrival_z_speed = 0.f;

	if (fabsf(target(2) - next(2)) > 0.001f) {
		const Vector2f u_start_to_target = (target_xy_z - start_xy_z).unit_or_zero();
		const Vector2f u_next_to_target = (target_xy_z - next_xy_z).unit_or_zero();
		// Rounding can push the dot product of two unit vectors just past 1, where acosf returns
		// NaN.
		const float alpha = acosf(math::constrain(u_start_to_target.dot(u_next_to_target), -1.f, 1.f));
		// Stays just below pi, so that half the angle stays below pi / 2, where the tangent would
		// change sign and the root become NaN.
		const float safe_alpha = fminf(alpha, 3.1415925f);
		// An angle of 0, a reversal, gives an arrival speed of 0. At 90 degrees the tangent is 1,
		// so 4 m/s^2 and a radius of 1 m give 2 m/s.
		arrival_z_speed = fminf(max_vel_z, sqrtf(max_acc_z * _vertical_acceptance_radius * tanf(safe_alpha / 2.f)));
	}

	const float distance_start_target = fabsf(target(2) - pos_traj(2));

	return fminf(max_vel_z, math::trajectory::computeMaxSpeedFromDistance(_trajectory[2].getMaxJerk(), max_acc_z,
			distance_start_target, arrival_z_speed));
}
