/*
 * FlightTaskAuto: the automatic modes (mission, hold, return, takeoff, land). Follows the
 * navigator's position_setpoint_triplet (previous, current, next) with a jerk-limited trajectory
 * (PositionSmoothing) through the target towards the next waypoint, keeps a heading by
 * MPC_YAW_MODE with a smoothed heading (HeadingSmoothing), climbs slowly near the ground on
 * takeoff, descends ever slower towards the ground on landing (with optional pilot nudging,
 * MPC_LAND_RC_HELP), and brakes hard when the trajectory runs faster than 1.3 x the limits.
 * Without a valid current setpoint it holds the current position.
 *
 * Reads position_setpoint_triplet, home_position and the sticks besides the base's inputs.
 */
#pragma once

#include "../FlightTask/FlightTask.hpp"
#include "../Utility/StickAccelerationXY.hpp"

#include <lib/geo/MapProjection.hpp>
#include <lib/motion_planning/HeadingSmoothing.hpp>
#include <lib/motion_planning/PositionSmoothing.hpp>
#include <lib/stick_input/Sticks.hpp>
#include <lib/stick_input/WeatherVane.hpp>
#include <lib/stick_yaw/stick_yaw.hpp>
#include <vEDO/topics/position_setpoint_triplet.h>

enum class WaypointType : int {
	position = position_setpoint_s::SETPOINT_TYPE_POSITION,
	velocity = position_setpoint_s::SETPOINT_TYPE_VELOCITY,
	loiter = position_setpoint_s::SETPOINT_TYPE_LOITER,
	takeoff = position_setpoint_s::SETPOINT_TYPE_TAKEOFF,
	land = position_setpoint_s::SETPOINT_TYPE_LAND,
	idle = position_setpoint_s::SETPOINT_TYPE_IDLE,
};

enum class yaw_mode : int32_t {
	towards_waypoint = 0,
	towards_home = 1,
	away_from_home = 2,
	along_trajectory = 3,
	towards_waypoint_yaw_first = 4,
	yaw_fixed = 5,
};

class FlightTaskAuto : public FlightTask
{
public:
	FlightTaskAuto();
	~FlightTaskAuto() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	void reActivate() override;
	bool updateInitialize() override;
	bool update() override;
	void updateParams() override;

	/* A speed-change command: the cruise speed until a newer triplet brings one. */
	void overrideCruiseSpeed(float cruise_speed_m_s) override;

protected:
	enum class State {
		offtrack = 0,
		target_behind = 1,
		previous_infront = 2,
		none = 3,
	};

	bool _checkTakeoff() override { return _want_takeoff; }

	void _ekfResetHandlerPositionXY(const matrix::Vector2f &delta_xy) override;
	void _ekfResetHandlerVelocityXY(const matrix::Vector2f &delta_vxy) override;
	void _ekfResetHandlerPositionZ(float delta_z) override;
	void _ekfResetHandlerVelocityZ(float delta_vz) override;
	void _ekfResetHandlerHeading(float delta_psi) override;

	matrix::Vector3f _prev_prev_wp;
	matrix::Vector3f _prev_wp;
	matrix::Vector3f _target;
	matrix::Vector3f _next_wp;
	bool _prev_was_valid{false};
	bool _next_was_valid{false};

	matrix::Vector3f _triplet_prev_wp;
	matrix::Vector3f _triplet_target;
	matrix::Vector3f _triplet_next_wp;
	matrix::Vector3f _closest_pt;

	WaypointType _type{WaypointType::idle};
	WaypointType _type_previous{WaypointType::idle};
	float _target_acceptance_radius{0.f};
	float _mc_cruise_speed{NAN};
	hrt_abstime _time_last_cruise_speed_override{0};

	State _current_state{State::none};

	float _yaw_setpoint_previous{NAN};
	HeadingSmoothing _heading_smoothing;
	bool _yaw_sp_aligned{false};
	bool _yaw_lock{false};

	PositionSmoothing _position_smoothing;
	matrix::Vector3f _unsmoothed_velocity_setpoint;

	Sticks _sticks{this};
	StickAccelerationXY _stick_acceleration_xy{this};
	StickYaw _stick_yaw{this};
	WeatherVane _weathervane{this};

	matrix::Vector3f _land_position;
	float _land_heading{0.f};
	matrix::Vector3f _initial_land_position;

	bool _is_emergency_braking_active{false};
	bool _want_takeoff{false};
	matrix::Vector2f _lock_position_xy{NAN, NAN};

	MapProjection _reference_position{};
	float _reference_altitude{NAN};
	double _reference_lat{NAN};
	double _reference_lon{NAN};

	vEDO::SubscriptionData<position_setpoint_triplet_s> _sub_triplet_setpoint{ORB_ID(position_setpoint_triplet)};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTask,
					(ParamFloat<vyr::params::MPC_XY_CRUISE>) _param_mpc_xy_cruise,
					(ParamFloat<vyr::params::NAV_MC_ALT_RAD>) _param_nav_mc_alt_rad,
					(ParamInt<vyr::params::MPC_YAW_MODE>) _param_mpc_yaw_mode,
					(ParamFloat<vyr::params::MPC_YAWRAUTO_ACC>) _param_mpc_yawrauto_acc,
					(ParamFloat<vyr::params::MPC_YAWRAUTO_MAX>) _param_mpc_yawrauto_max,
					(ParamFloat<vyr::params::MIS_YAW_ERR>) _param_mis_yaw_err,
					(ParamFloat<vyr::params::MPC_ACC_HOR>) _param_mpc_acc_hor,
					(ParamFloat<vyr::params::MPC_ACC_UP_MAX>) _param_mpc_acc_up_max,
					(ParamFloat<vyr::params::MPC_ACC_DOWN_MAX>) _param_mpc_acc_down_max,
					(ParamFloat<vyr::params::MPC_JERK_AUTO>) _param_mpc_jerk_auto,
					(ParamFloat<vyr::params::MPC_XY_TRAJ_P>) _param_mpc_xy_traj_p,
					(ParamFloat<vyr::params::MPC_XY_ERR_MAX>) _param_mpc_xy_err_max,
					(ParamFloat<vyr::params::MPC_LAND_SPEED>) _param_mpc_land_speed,
					(ParamFloat<vyr::params::MPC_LAND_CRWL>) _param_mpc_land_crawl_speed,
					(ParamInt<vyr::params::MPC_LAND_RC_HELP>) _param_mpc_land_rc_help,
					(ParamFloat<vyr::params::MPC_LAND_RADIUS>) _param_mpc_land_radius,
					(ParamFloat<vyr::params::MPC_LAND_ALT1>) _param_mpc_land_alt1,
					(ParamFloat<vyr::params::MPC_LAND_ALT2>) _param_mpc_land_alt2,
					(ParamFloat<vyr::params::MPC_LAND_ALT3>) _param_mpc_land_alt3,
					(ParamFloat<vyr::params::MPC_Z_V_AUTO_UP>) _param_mpc_z_v_auto_up,
					(ParamFloat<vyr::params::MPC_Z_V_AUTO_DN>) _param_mpc_z_v_auto_dn,
					(ParamFloat<vyr::params::MPC_TKO_SPEED>) _param_mpc_tko_speed,
					(ParamFloat<vyr::params::MPC_TKO_RAMP_T>) _param_mpc_tko_ramp_t
				       )

private:
	bool _evaluateGlobalReference();
	bool _evaluateTriplets();
	State _getCurrentState();
	void _updateInternalWaypoints();
	void _set_heading_from_mode();
	void _updateTrajConstraints();
	void _checkEmergencyBraking();
	bool _isTargetModified() const;
	void _prepareLandSetpoints();
	float _getLandSpeed() const;
	void rcHelpModifyYaw(float &yaw_sp);
	void _smoothYaw();
	matrix::Vector3f _projectToLocal(const position_setpoint_s &setpoint) const;

	// MPC_LAND_ALT1, raised to MPC_LAND_ALT2 at a parameter refresh when it is lower.
	float _land_alt1{0.f};
};
