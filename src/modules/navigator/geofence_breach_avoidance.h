/*
 * GeofenceBreachAvoidance: the navigator's calculator for the predictive fence check.
 *
 * Before each breach check the navigator gives it the vehicle's position, speed, course and the
 * distances ahead it wants tested; it returns the multicopter braking distances, the point ahead
 * to test and, after a breach, the point and altitude at which the vehicle holds. It reads the
 * position controller's acceleration and jerk limits (MPC_ACC_HOR, MPC_ACC_HOR_MAX,
 * MPC_JERK_AUTO, MPC_ACC_UP_MAX, MPC_ACC_DOWN_MAX) once, at construction. No thread, no
 * publication, no storage; navigator task only.
 */
#pragma once

#include "geofence.h"

#include <lib/matrix/matrix/math.hpp>
#include <lib/parameters/param.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

union geofence_violation_type_u {
	struct {
		bool dist_to_home_exceeded : 1;
		bool max_altitude_exceeded : 1;
		bool fence_violation : 1;
	} flags;
	uint8_t value;
};

class GeofenceBreachAvoidance : public ModuleParams
{
public:
	explicit GeofenceBreachAvoidance(ModuleParams *parent);
	~GeofenceBreachAvoidance() override = default;

	/* Braking distance (m) of a multicopter at the set horizontal speed, plus 0.2 s of travel. */
	float computeBrakingDistanceMultirotor();

	/* Vertical braking distance (m), signed like the set climb rate (0 at climb rate 0). */
	float computeVerticalBrakingDistanceMultirotor();

	/* The point _test_point_distance ahead of the current position along the test bearing. */
	matrix::Vector2<double> getFenceViolationTestPoint();

	/* Where a fixed wing holds after a breach (latitude, longitude, degrees). */
	matrix::Vector2<double> generateLoiterPointForFixedWing(geofence_violation_type_u violation_type,
			Geofence *geofence);

	/* Where a multicopter holds after a breach (latitude, longitude, degrees). */
	matrix::Vector2<double> generateLoiterPointForMultirotor(geofence_violation_type_u violation_type,
			Geofence *geofence);

	float generateLoiterAltitudeForFixedWing(geofence_violation_type_u violation_type);
	float generateLoiterAltitudeForMulticopter(geofence_violation_type_u violation_type);

	void setTestPointBearing(float test_point_bearing) { _test_point_bearing = test_point_bearing; }
	void setTestPointDistance(float test_point_distance) { _test_point_distance = test_point_distance; }
	void setVerticalTestPointDistance(float distance) { _vertical_test_point_distance = distance; }
	void setHorizontalVelocity(float velocity_hor_abs) { _velocity_hor_abs = velocity_hor_abs; }
	void setClimbRate(float climb_rate) { _climbrate = climb_rate; }
	void setMaxHorDistHome(float dist) { _max_hor_dist_home = dist; }

	void setCurrentPosition(double lat, double lon, float alt);
	void setHomePosition(double lat, double lon, float alt);

	/* The distances kept to the fence after braking (fixed at construction). */
	float getMinHorDistToFenceMultirotor() const { return _min_hor_dist_to_fence_mc; }
	float getMinVertDistToFenceMultirotor() const { return _min_vert_dist_to_fence_mc; }

private:
	struct ParamHandles {
		param_t param_mpc_jerk_auto;
		param_t param_mpc_acc_hor;
		param_t param_mpc_acc_hor_max;
		param_t param_mpc_acc_up_max;
		param_t param_mpc_acc_down_max;
	};

	struct Params {
		float param_mpc_jerk_auto;
		float param_mpc_acc_hor;
		float param_mpc_acc_hor_max;
		float param_mpc_acc_up_max;
		float param_mpc_acc_down_max;
	};

	void updateParameters();
	void updateMinHorDistToFenceMultirotor();
	void updateMinVertDistToFenceMultirotor();

	matrix::Vector2<double> waypointFromBearingAndDistance(matrix::Vector2<double> current_pos_lat_lon,
			float test_point_bearing, float test_point_distance);
	matrix::Vector2<double> waypointFromHomeToTestPointAtDist(float distance);

	ParamHandles _paramHandle{};
	Params _params{};

	float _test_point_bearing{0.f};
	float _test_point_distance{0.f};
	float _vertical_test_point_distance{0.f};
	float _velocity_hor_abs{0.f};
	float _climbrate{0.f};
	float _current_alt_amsl{0.f};
	float _max_hor_dist_home{0.f};

	float _min_hor_dist_to_fence_mc{0.f};
	float _min_vert_dist_to_fence_mc{0.f};

	float _multirotor_braking_distance{0.f};
	float _multirotor_vertical_braking_distance{0.f};

	matrix::Vector2<double> _current_pos_lat_lon{0.0, 0.0};
	matrix::Vector2<double> _home_lat_lon{0.0, 0.0};
};
