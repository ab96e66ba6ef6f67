/*
 * FlightTaskAutoFollowTarget: follows a moving target on a circle of radius FLW_TGT_DST around it,
 * at the angle FLW_TGT_FA from the target's course (0 = in front, clockwise positive) and
 * FLW_TGT_HT above home, the terrain or the target (FLW_TGT_ALT_M). The target is smoothed by a
 * second-order reference model; the angle on the circle moves along a jerk-limited trajectory at
 * most FLW_TGT_MAX_VEL along the circle. The nose faces the target and a gimbal is pointed at it.
 * Sticks change height (throttle), distance (pitch) and angle (roll) while the vehicle is where
 * it should be. A large height change is flown first, in place; below 1 m above ground the
 * vehicle climbs away. Without a valid estimate it holds with zero velocity; without a home
 * altitude it cannot be activated.
 *
 * Owns the TargetEstimator (started when the task is constructed, stopped when destroyed) and
 * reads its estimate from follow_target_estimator. Publishes follow_target_status every cycle,
 * gimbal_manager_set_attitude while following, and on destruction the vehicle_command that
 * releases the gimbal. No allocation.
 */
#pragma once

#include "../FlightTask/FlightTask.hpp"
#include "TargetEstimator.hpp"

#include <lib/mathlib/math/filter/SecondOrderReferenceModel.hpp>
#include <lib/motion_planning/VelocitySmoothing.hpp>
#include <lib/stick_input/Sticks.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/follow_target_estimator.h>
#include <vEDO/topics/follow_target_status.h>
#include <vEDO/topics/gimbal_manager_set_attitude.h>
#include <vEDO/topics/vehicle_command.h>

class FlightTaskAutoFollowTarget : public FlightTask
{
public:
	enum kFollowAltitudeMode {
		kFollowAltitudeModeConstant = 0,
		kFollowAltitudeModeTerrain = 1,
		kFollowAltitudeModeTrackTarget = 2,
	};

	FlightTaskAutoFollowTarget();
	~FlightTaskAutoFollowTarget() override;

	void updateParams() override;
	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool update() override;

protected:
	/* Working values that the sticks change, kept until the parameter itself changes. */
	float _follow_distance{8.f};
	float _follow_height{10.f};
	float _follow_angle_rad{0.f};

private:
	/* Advances the orbit angle towards course + follow angle; the new angle setpoint. */
	float updateOrbitAngleTrajectory(float target_course_rad, float follow_angle_rad, float deltatime);

	/* Height, distance and angle from the sticks, each only while the vehicle is close to
	 * where it should be in that respect. */
	void applyStickAdjustments(float distance_to_target, float measured_orbit_angle, float deltatime);

	/* Desired altitude (local z) by the altitude mode. */
	float desiredZ(float target_z) const;

	/* Height of the vehicle above what the gimbal should point at, by the altitude mode. */
	float gimbalHeight(float target_z) const;

	/* Publishes the gimbal attitude that looks down at the target; the pitch (rad, 0 when
	 * unknown). */
	float pointGimbalAt(float distance_xy, float height);
	void publishStatus(const matrix::Vector3f &desired_position_raw, float gimbal_pitch, bool emergency_ascent);
	void releaseGimbalControl();

	Sticks _sticks{this};
	TargetEstimator _target_estimator;
	follow_target_estimator_s _follow_target_estimator{};
	hrt_abstime _last_valid_target_estimator_timestamp{0};

	math::SecondOrderReferenceModel<matrix::Vector3f> _target_position_velocity_filter;

	float _target_course_rad{0.f};
	float _orbit_angle_setpoint_rad{0.f};
	VelocitySmoothing _orbit_angle_traj_generator;
	float _home_position_z{NAN};

	float _param_distance_seen{NAN};
	float _param_height_seen{NAN};
	float _param_angle_seen{NAN};

	vEDO::Subscription _follow_target_estimator_sub{ORB_ID(follow_target_estimator)};
	vEDO::Publication<follow_target_status_s> _follow_target_status_pub{ORB_ID(follow_target_status)};
	vEDO::Publication<gimbal_manager_set_attitude_s> _gimbal_manager_set_attitude_pub{ORB_ID(gimbal_manager_set_attitude)};
	vEDO::Publication<vehicle_command_s> _vehicle_command_pub{ORB_ID(vehicle_command)};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTask,
					(ParamInt<vyr::params::MAV_SYS_ID>) _param_mav_sys_id,
					(ParamInt<vyr::params::MAV_COMP_ID>) _param_mav_comp_id,
					(ParamFloat<vyr::params::FLW_TGT_HT>) _param_flw_tgt_ht,
					(ParamFloat<vyr::params::FLW_TGT_DST>) _param_flw_tgt_dst,
					(ParamFloat<vyr::params::FLW_TGT_FA>) _param_flw_tgt_fa,
					(ParamInt<vyr::params::FLW_TGT_ALT_M>) _param_flw_tgt_alt_m,
					(ParamFloat<vyr::params::FLW_TGT_MAX_VEL>) _param_flw_tgt_max_vel
				       )
};
