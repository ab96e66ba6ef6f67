/*
 * CollisionPrevention: limits the horizontal acceleration setpoint of a manually flown
 * multicopter so that it stops before obstacles.
 *
 * Keeps a 360 deg obstacle map in the body frame (72 bins of 5 deg, distances in cm, 65535 = no
 * obstacle known) fed by the horizontal range sensors (distance_sensor instances 0..9) and by
 * obstacle scans (obstacle_distance); a bin expires 0.5 s after its data. It turns the requested
 * acceleration away from blocked bins within CP_GUIDE_ANG, scales it down near the closest
 * obstacle and adds a braking acceleration from the velocity setpoint and a jerk-limited stopping
 * distance. Without any obstacle data the vehicle is held, and after 5 s asked to loiter.
 *
 * Reads vehicle_attitude, distance_sensor, obstacle_distance; publishes collision_constraints
 * (every modified setpoint), obstacle_distance_fused (the map) and vehicle_command (the loiter
 * request). A ModuleParams child of its owner, run in the owner's thread; fixed arrays, no
 * allocation. Time comes only from getTime()/getElapsedTime(), which a test may replace; it is
 * read once per modifySetpoint call.
 */
#pragma once

#include "ObstacleMath.hpp"

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/collision_constraints.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/obstacle_distance.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_command.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

class CollisionPrevention : public ModuleParams
{
public:
	static constexpr int BIN_SIZE = 5;                              // deg
	static constexpr int BIN_COUNT = 72;
	static constexpr uint64_t RANGE_STREAM_TIMEOUT_US = 500000;
	static constexpr uint64_t TIMEOUT_HOLD_US = 5000000;
	static constexpr uint16_t NO_OBSTACLE = UINT16_MAX;            // cm

	explicit CollisionPrevention(ModuleParams *parent);
	~CollisionPrevention() override = default;

	/* CP_DIST > 0; the first call that finds it on after it was off notes the activation time. */
	bool is_active();

	/* Replaces the horizontal acceleration setpoint (north, east; m/s^2) by the constrained one,
	 * given the velocity setpoint (m/s). Call only while is_active(). */
	void modifySetpoint(matrix::Vector2f &setpoint_accel, const matrix::Vector2f &setpoint_vel);

	const obstacle_distance_s &obstacleMap() const { return _obstacle_map_body_frame; }

protected:
	virtual hrt_abstime getTime() { return hrt_absolute_time(); }
	virtual hrt_abstime getElapsedTime(const hrt_abstime *ptr) { return getTime() - *ptr; }

	void _updateObstacleMap();
	void _updateObstacleData();
	void _addDistanceSensorData(const distance_sensor_s &distance_sensor, const matrix::Quatf &vehicle_attitude);
	void _addObstacleSensorData(const obstacle_distance_s &obstacle, float vehicle_yaw);
	bool _enterData(int map_index, float sensor_range, float sensor_reading);

	void _calculateConstrainedSetpoint(matrix::Vector2f &setpoint_accel, const matrix::Vector2f &setpoint_vel);
	void _transformSetpoint(const matrix::Vector2f &setpoint);
	void _adaptSetpointDirection(matrix::Vector2f &setpoint_dir, int &setpoint_index, float vehicle_yaw_angle_rad);
	void _getVelocityCompensationAcceleration(const matrix::Vector2f &setpoint_vel, float &vel_comp_accel,
			matrix::Vector2f &vel_comp_accel_dir);
	bool _checkSetpointDirectionFeasability();
	matrix::Vector2f _constrainAccelerationSetpoint(float setpoint_length);
	float _getObstacleDistance(const matrix::Vector2f &direction);
	float _getScale(float reference_distance);
	void _publishVehicleCmdDoLoiter();

	/* Unit vector (north, east) of map bin i with the vehicle at yaw. */
	matrix::Vector2f binDirection(int bin, float vehicle_yaw_rad) const;

	obstacle_distance_s _obstacle_map_body_frame{};
	bool _data_fov[BIN_COUNT] {};
	uint64_t _data_timestamps[BIN_COUNT] {};
	uint16_t _data_maxranges[BIN_COUNT] {};

	bool _was_active{false};
	bool _obstacle_data_present{false};

	int _setpoint_index{0};
	matrix::Vector2f _setpoint_dir{0.f, 0.f};

	float _closest_dist{0.f};
	matrix::Vector2f _closest_dist_dir{NAN, NAN};
	float _min_dist_to_keep{0.f};

	matrix::Quatf _vehicle_attitude{1.f, 0.f, 0.f, 0.f};
	float _vehicle_yaw{0.f};

	// Time of the current modifySetpoint call, and each bin's direction (north, east) in it.
	hrt_abstime _now{0};
	matrix::Vector2f _bin_direction[BIN_COUNT];

	hrt_abstime _last_timeout_warning{0};
	hrt_abstime _time_activated{0};

	vEDO::Publication<collision_constraints_s> _constraints_pub{ORB_ID(collision_constraints)};
	vEDO::Publication<obstacle_distance_s> _obstacle_distance_pub{ORB_ID(obstacle_distance_fused)};
	vEDO::Publication<vehicle_command_s> _vehicle_command_pub{ORB_ID(vehicle_command)};

	vEDO::Subscription _sub_vehicle_attitude{ORB_ID(vehicle_attitude)};
	vEDO::SubscriptionData<obstacle_distance_s> _sub_obstacle_distance{ORB_ID(obstacle_distance)};
	vEDO::Subscription _sub_distance_sensor[10] {
		vEDO::Subscription{ORB_ID(distance_sensor), 0},
		vEDO::Subscription{ORB_ID(distance_sensor), 1},
		vEDO::Subscription{ORB_ID(distance_sensor), 2},
		vEDO::Subscription{ORB_ID(distance_sensor), 3},
		vEDO::Subscription{ORB_ID(distance_sensor), 4},
		vEDO::Subscription{ORB_ID(distance_sensor), 5},
		vEDO::Subscription{ORB_ID(distance_sensor), 6},
		vEDO::Subscription{ORB_ID(distance_sensor), 7},
		vEDO::Subscription{ORB_ID(distance_sensor), 8},
		vEDO::Subscription{ORB_ID(distance_sensor), 9},
	};

	orb_advert_t _mavlink_log_pub{nullptr};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::CP_DIST>) _param_cp_dist,
		(ParamFloat<vyr::params::CP_DELAY>) _param_cp_delay,
		(ParamFloat<vyr::params::CP_GUIDE_ANG>) _param_cp_guide_ang,
		(ParamBool<vyr::params::CP_GO_NO_DATA>) _param_cp_go_nodata,
		(ParamFloat<vyr::params::MPC_XY_P>) _param_mpc_xy_p,
		(ParamFloat<vyr::params::MPC_JERK_MAX>) _param_mpc_jerk_max,
		(ParamFloat<vyr::params::MPC_ACC_HOR>) _param_mpc_acc_hor,
		(ParamFloat<vyr::params::MPC_XY_VEL_P_ACC>) _param_mpc_xy_vel_p_acc,
		(ParamFloat<vyr::params::MPC_VEL_MANUAL>) _param_mpc_vel_manual
	)
};
