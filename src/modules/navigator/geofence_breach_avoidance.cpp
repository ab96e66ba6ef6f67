/*
 * Geofence breach avoidance (see geofence_breach_avoidance.h): braking distances from a planned
 * jerk-limited stop, the predicted test point, and the hold point after a breach.
 */
#include "geofence_breach_avoidance.h"

#include <lib/geo/geo.h>
#include <lib/motion_planning/VelocitySmoothing.hpp>

#include <math.h>
#include <matrix/constants.hpp>

using matrix::Vector2;
using matrix::wrap_2pi;

namespace
{

/* Distance covered by a fresh jerk-limited trajectory planned from (accel, vel) over its whole
 * duration, with the given limits; velocity setpoint 0 (a stop). */
float planned_stop_distance(float initial_accel, float initial_vel, float max_vel, float max_accel, float max_jerk)
{
	// Position starts at 0, so the position at the end of the trajectory is the distance covered.
	VelocitySmoothing predictor(initial_accel, initial_vel, 0.f);
	predictor.setMaxJerk(max_jerk);
	predictor.setMaxAccel(max_accel);
	predictor.setMaxVel(max_vel);
	// The durations are derived from the current state and the limits, so the three limits have to
	// be set first. The trajectory is then advanced by T1 + T2 + T3 in one step, which takes it to
	// its end.
	predictor.updateDurations(0.f);
	predictor.updateTraj(predictor.getT1() + predictor.getT2() + predictor.getT3());
	return predictor.getCurrentPosition();
}

/* The time during which the vehicle keeps its speed before braking starts. */
constexpr float kReactionTimeS = 0.2f;

// An unresolved handle yields the fallback. Callers pass the value they already hold, which is 0
// on the first read because _params starts zeroed.
float read_param(param_t handle, float fallback)
{
	float value = fallback;

	if (handle != PARAM_INVALID) {
		param_get(handle, &value);
	}

	return value;
}

} // namespace

GeofenceBreachAvoidance::GeofenceBreachAvoidance(ModuleParams *parent) :
	ModuleParams(parent)
{
	_paramHandle.param_mpc_jerk_auto = param_find("MPC_JERK_AUTO");
	_paramHandle.param_mpc_acc_hor = param_find("MPC_ACC_HOR");
	_paramHandle.param_mpc_acc_hor_max = param_find("MPC_ACC_HOR_MAX");
	_paramHandle.param_mpc_acc_up_max = param_find("MPC_ACC_UP_MAX");
	_paramHandle.param_mpc_acc_down_max = param_find("MPC_ACC_DOWN_MAX");

	// Runs after the lookups because it reads through these handles and then derives both fence
	// margins.
	updateParameters();
}

void GeofenceBreachAvoidance::updateParameters()
{
	ModuleParams::updateParams();

	_params.param_mpc_jerk_auto = read_param(_paramHandle.param_mpc_jerk_auto, _params.param_mpc_jerk_auto);
	_params.param_mpc_acc_hor = read_param(_paramHandle.param_mpc_acc_hor, _params.param_mpc_acc_hor);
	_params.param_mpc_acc_hor_max = read_param(_paramHandle.param_mpc_acc_hor_max, _params.param_mpc_acc_hor_max);
	_params.param_mpc_acc_up_max = read_param(_paramHandle.param_mpc_acc_up_max, _params.param_mpc_acc_up_max);
	_params.param_mpc_acc_down_max = read_param(_paramHandle.param_mpc_acc_down_max, _params.param_mpc_acc_down_max);

	// Both margins are computed from _params, so they follow the reads above; a changed limit has
	// no effect on them until this runs again.
	updateMinHorDistToFenceMultirotor();
	updateMinVertDistToFenceMultirotor();
}

void GeofenceBreachAvoidance::setCurrentPosition(double lat, double lon, float alt)
{
	_current_pos_lat_lon = Vector2<double>(lat, lon);
	_current_alt_amsl = alt;
}

// The altitude is ignored: home serves here as the origin of a horizontal distance, and hold
// altitudes are derived from the vehicle's own altitude.
void GeofenceBreachAvoidance::setHomePosition(double lat, double lon, float alt)
{
	(void)alt;
	_home_lat_lon = Vector2<double>(lat, lon);
}

Vector2<double> GeofenceBreachAvoidance::waypointFromBearingAndDistance(Vector2<double> current_pos_lat_lon,
		float test_point_bearing, float test_point_distance)
{
	// A negative distance is the same distance along the reverse bearing.
	if (test_point_distance < 0.f) {
		// Example: -40 m at bearing pi/2 (east) becomes 40 m at 3pi/2 (west).
		test_point_bearing = wrap_2pi(test_point_bearing + static_cast<float>(matrix::kPi));
		test_point_distance = -test_point_distance;
	}

	double lat = 0.0;
	double lon = 0.0;
	waypoint_from_heading_and_distance(current_pos_lat_lon(0), current_pos_lat_lon(1), test_point_bearing,
					   test_point_distance, &lat, &lon);
	return Vector2<double>(lat, lon);
}

Vector2<double> GeofenceBreachAvoidance::getFenceViolationTestPoint()
{
	return waypointFromBearingAndDistance(_current_pos_lat_lon, _test_point_bearing, _test_point_distance);
}

// Places a point on the line from home to the predicted test point, not to the vehicle. With the
// vehicle 100 m east of home and the test point 20 m north of it, the bearing is atan2(100, 20),
// about 79 degrees.
Vector2<double> GeofenceBreachAvoidance::waypointFromHomeToTestPointAtDist(float distance)
{
	const Vector2<double> test_point = getFenceViolationTestPoint();
	const float bearing_home_current_pos = get_bearing_to_next_waypoint(_home_lat_lon(0), _home_lat_lon(1),
					       test_point(0), test_point(1));
	return waypointFromBearingAndDistance(_home_lat_lon, bearing_home_current_pos, distance);
}

Vector2<double> GeofenceBreachAvoidance::generateLoiterPointForFixedWing(geofence_violation_type_u violation_type,
		Geofence *geofence)
{
	// A fence breach takes precedence when the home distance is exceeded as well.
	if (violation_type.flags.fence_violation) {
		const float bearing_90_left = wrap_2pi(_test_point_bearing - static_cast<float>(matrix::kHalfPi));
		const float bearing_90_right = wrap_2pi(_test_point_bearing + static_cast<float>(matrix::kHalfPi));

		const Vector2<double> loiter_center_left = waypointFromBearingAndDistance(_current_pos_lat_lon, bearing_90_left,
				_test_point_distance);
		const Vector2<double> loiter_center_right = waypointFromBearingAndDistance(_current_pos_lat_lon, bearing_90_right,
				_test_point_distance);

		// Both candidate centres are tested at the current altitude. With a test distance of 50 m,
		// flying north 30 m east of the middle of a fence reaching 40 m to each side, left lies at
		// -20 m (inside) and right at 80 m (outside), so the hold goes left.
		const bool left_inside = geofence->isInsidePolygonOrCircle(loiter_center_left(0), loiter_center_left(1),
					 _current_alt_amsl);
		const bool right_inside = geofence->isInsidePolygonOrCircle(loiter_center_right(0), loiter_center_right(1),
					  _current_alt_amsl);

		float loiter_bearing;

		if (right_inside && !left_inside) {
			loiter_bearing = bearing_90_right;

		} else if (!right_inside && left_inside) {
			loiter_bearing = bearing_90_left;

		} else {
			// Both sides alike: turn back along the reverse course.
			loiter_bearing = wrap_2pi(_test_point_bearing + static_cast<float>(matrix::kPi));
		}

		return waypointFromBearingAndDistance(_current_pos_lat_lon, loiter_bearing, _test_point_distance);

	} else if (violation_type.flags.dist_to_home_exceeded) {
		// Clamped at 0 because a negative distance would be turned into a point on the far side of
		// home. Limit 60 m and test distance 20 m give 20 m from home.
		return waypointFromHomeToTestPointAtDist(fmaxf(_max_hor_dist_home - 2.f * _test_point_distance, 0.f));
	}

	return _current_pos_lat_lon;
}

Vector2<double> GeofenceBreachAvoidance::generateLoiterPointForMultirotor(geofence_violation_type_u violation_type,
		Geofence *geofence)
{
	if (violation_type.flags.fence_violation) {
		// Bisection for the distance to the fence along the course.
		float current_distance = _test_point_distance * 0.5f;
		// The bracket assumes the vehicle is inside and the test point outside; neither end is
		// tested. If every midpoint is inside, the result converges on the test distance.
		float current_min = 0.f;
		float current_max = _test_point_distance;
		Vector2<double> test_point;

		// Each pass halves the bracket at the cost of one fence test. From 50.7 m it takes 7
		// passes to reach 0.4 m; with the fence at 30 m the bracket ends near 29.7 to 30.1 m.
		while (fabsf(current_max - current_min) > 0.5f) {
			test_point = waypointFromBearingAndDistance(_current_pos_lat_lon, _test_point_bearing, current_distance);

			if (geofence->isInsidePolygonOrCircle(test_point(0), test_point(1), _current_alt_amsl)) {
				current_min = current_distance;

			} else {
				current_max = current_distance;
			}

			current_distance = (current_max + current_min) * 0.5f;
		}

		// Recomputed for the final midpoint: the loop leaves the last tested point, or none at all
		// when the test distance is 0.5 m or less.
		test_point = waypointFromBearingAndDistance(_current_pos_lat_lon, _test_point_bearing, current_distance);

		// Uses the distance stored by the last computeBrakingDistanceMultirotor() call, so that
		// must run after the speed is set. Braking 50.7 m exceeds 29.9 - 10.8 = 19.1 m, so the
		// hold is 19.1 m ahead. With a fence closer than the margin, the hold lies behind the
		// vehicle.
		if (_multirotor_braking_distance > current_distance - _min_hor_dist_to_fence_mc) {
			return waypointFromBearingAndDistance(test_point, _test_point_bearing + static_cast<float>(matrix::kPi),
							      _min_hor_dist_to_fence_mc);
		}

		return waypointFromBearingAndDistance(_current_pos_lat_lon, _test_point_bearing, _multirotor_braking_distance);

	} else if (violation_type.flags.dist_to_home_exceeded) {
		return waypointFromHomeToTestPointAtDist(fmaxf(_max_hor_dist_home - _min_hor_dist_to_fence_mc, 0.f));
	}

	// The braking distance is not 0 at rest (5.4 m with the limits used in the tests), so below
	// this speed the vehicle holds where it is instead of moving ahead.
	if (_velocity_hor_abs > 0.5f) {
		return waypointFromBearingAndDistance(_current_pos_lat_lon, _test_point_bearing, _multirotor_braking_distance);
	}

	return _current_pos_lat_lon;
}

float GeofenceBreachAvoidance::generateLoiterAltitudeForFixedWing(geofence_violation_type_u violation_type)
{
	if (violation_type.flags.max_altitude_exceeded) {
		// Example: at 500 m with a vertical test distance of 5 m the hold is at 490 m.
		return _current_alt_amsl - 2.f * _vertical_test_point_distance;
	}

	return _current_alt_amsl;
}

float GeofenceBreachAvoidance::generateLoiterAltitudeForMulticopter(geofence_violation_type_u violation_type)
{
	if (violation_type.flags.max_altitude_exceeded) {
		// The braking distance is signed and comes from the last
		// computeVerticalBrakingDistanceMultirotor() call. Climbing at 3 m/s from 500 m gives 500
		// + 10.98 - 5.50 = 505.48 m.
		return _current_alt_amsl + _multirotor_vertical_braking_distance - _min_vert_dist_to_fence_mc;
	}

	return _current_alt_amsl;
}

float GeofenceBreachAvoidance::computeBrakingDistanceMultirotor()
{
	// Planning starts with the larger acceleration limit still acting along the course, the worst
	// moment to begin a stop, while braking itself is limited to MPC_ACC_HOR. At 10 m/s this gives
	// 48.7 m, plus 2 m of reaction travel.
	const float distance = planned_stop_distance(fmaxf(_params.param_mpc_acc_hor, _params.param_mpc_acc_hor_max),
			       _velocity_hor_abs, _velocity_hor_abs, _params.param_mpc_acc_hor, _params.param_mpc_jerk_auto);
	_multirotor_braking_distance = distance + kReactionTimeS * _velocity_hor_abs;
	return _multirotor_braking_distance;
}

float GeofenceBreachAvoidance::computeVerticalBrakingDistanceMultirotor()
{
	const float climbrate = fabsf(_climbrate);
	// Stopping a climb takes downward acceleration, stopping a descent upward acceleration.
	const float max_accel = _climbrate > 0.f ? _params.param_mpc_acc_down_max : _params.param_mpc_acc_up_max;
	const float distance = planned_stop_distance(fmaxf(_params.param_mpc_acc_up_max, _params.param_mpc_acc_down_max),
			       climbrate, climbrate, max_accel, _params.param_mpc_jerk_auto);
	// The plan works on the magnitude and the sign is put back afterwards: -1.5 m/s gives about
	// -6.4 m. At climb rate 0 the factor 0 discards the planned distance, which is not 0 itself.
	const float sign = _climbrate > 0.f ? 1.f : (_climbrate < 0.f ? -1.f : 0.f);
	_multirotor_vertical_braking_distance = sign * (distance + kReactionTimeS * climbrate);
	return _multirotor_vertical_braking_distance;
}

void GeofenceBreachAvoidance::updateMinHorDistToFenceMultirotor()
{
	// Twice the stop from zero speed with full initial acceleration, so the margin does not depend
	// on the current speed: limits 3 and 5 m/s² with jerk 4 give 2 * 5.40 = 10.81 m.
	_min_hor_dist_to_fence_mc = 2.f * planned_stop_distance(fmaxf(_params.param_mpc_acc_hor,
				    _params.param_mpc_acc_hor_max), 0.f, 0.f, _params.param_mpc_acc_hor, _params.param_mpc_jerk_auto);
}

void GeofenceBreachAvoidance::updateMinVertDistToFenceMultirotor()
{
	// Braking uses the downward limit, as for a climb towards the altitude limit; up 4, down 3 and
	// jerk 4 give 5.50 m.
	_min_vert_dist_to_fence_mc = 2.f * planned_stop_distance(fmaxf(_params.param_mpc_acc_up_max,
				     _params.param_mpc_acc_down_max), 0.f, 0.f, _params.param_mpc_acc_down_max, _params.param_mpc_jerk_auto);
}
