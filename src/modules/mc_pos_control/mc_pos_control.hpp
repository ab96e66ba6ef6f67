/*
 * mc_pos_control: the outer loop of the multicopter cascade, once per local position estimate.
 *
 * Woken on wq:nav_and_controllers by vehicle_local_position (instance 0), and as a backup 100 ms
 * after each cycle start. Takes the flight tasks' trajectory_setpoint (NaN = not controlled), or
 * the go-to setpoint through GotoControl, adapts it to estimator resets, runs the takeoff state
 * machine (TakeoffHandling) and the position/velocity/acceleration controller (PositionControl),
 * and publishes vehicle_attitude_setpoint (mc_virtual_attitude_setpoint when started for a VTOL),
 * vehicle_local_position_setpoint and takeoff_status. Guards against invalid setpoints with
 * failsafe setpoints. Owns the parameters of the multicopter position control chain, keeps them
 * consistent (correcting them with operator messages) and filters the estimated velocity.
 * Also reads trajectory_setpoint, vehicle_constraints, vehicle_control_mode,
 * vehicle_land_detected, hover_thrust_estimate, goto_setpoint and parameter_update.
 * No allocation in the cycle.
 */
#pragma once

#include "goto_control.hpp"
#include "position_control.hpp"
#include "takeoff_handling.hpp"

#include <lib/mathlib/math/SlewRate.hpp>
#include <lib/mathlib/math/WelfordMean.hpp>
#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <lib/mathlib/math/filter/NotchFilter.hpp>
#include <lib/perf/perf_counter.h>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/hover_thrust_estimate.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/takeoff_status.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_constraints.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_local_position_setpoint.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

class MulticopterPositionControl : public ModuleBase<MulticopterPositionControl>, public ModuleParams,
	public vyr::ScheduledWorkItem
{
public:
	/* vtol: publish the attitude setpoint on mc_virtual_attitude_setpoint. */
	explicit MulticopterPositionControl(bool vtol = false);
	~MulticopterPositionControl() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the callback on vehicle_local_position and schedules the first cycle; false when
	 * the registration fails. */
	bool init();

	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	static constexpr float MAX_SAFE_TILT_DEG = 89.f;

private:
	void Run() override;

	/* Does nothing unless parameter_update has a new record or force is set. */
	void parameters_update(bool force);

	/* Controller state from the estimate, through the velocity filters. */
	PositionControlStates set_vehicle_states(const vehicle_local_position_s &local_pos, float dt_s);

	/* Moves a setpoint computed before an estimator reset by the reset's deltas, and the
	 * velocity filters with them. */
	void adjustSetpointForEKFResets(const vehicle_local_position_s &vehicle_local_position,
					trajectory_setpoint_s &setpoint);

	/* Stop and wait where the velocity is known; blind land or descent where it is not. warn
	 * asks for the operator warning, at most every 2 s. */
	trajectory_setpoint_s generateFailsafeSetpoint(const hrt_abstime &now, const PositionControlStates &states,
			bool warn);

	/* The steps of parameters_update, in its order. The velocity filters follow the parameters
	 * at the mean cycle rate. */
	void update_velocity_filters();
	/* SYS_VEHICLE_RESP and MPC_XY_VEL_ALL / MPC_Z_VEL_ALL (when >= 0) overwrite the parameters
	 * they stand for without notification; whether any changed. */
	bool apply_vehicle_responsiveness();
	bool apply_speed_limits_for_all_modes();
	/* The constrain_ steps keep the limits consistent: each corrects a parameter beyond its
	 * bound and sends the correction's event. */
	void constrain_tilt_limits();
	/* Hands the parameters to the position and go-to controllers. */
	void update_controller_gains();
	void constrain_horizontal_speeds();
	void constrain_vertical_speeds();
	void constrain_hover_thrust();

	/* Writes a corrected parameter with notification and tells the operator; the event is sent
	 * by the caller (one call per event, so that the catalogue finds it). */
	template<typename Param>
	void correct_parameter(Param &param, float value, const char *text);
	/* The operator message and console line of a correction. */
	void report_correction(const char *text);

	TakeoffHandling _takeoff;
	GotoControl _goto_control;
	PositionControl _control;

	orb_advert_t _mavlink_log_pub{nullptr};

	vEDO::PublicationData<takeoff_status_s> _takeoff_status_pub{ORB_ID(takeoff_status)};
	vEDO::Publication<vehicle_attitude_setpoint_s> _vehicle_attitude_setpoint_pub;
	vEDO::Publication<vehicle_local_position_setpoint_s> _local_pos_sp_pub{ORB_ID(vehicle_local_position_setpoint)};

	vEDO::SubscriptionCallbackWorkItem _local_pos_sub{this, ORB_ID(vehicle_local_position)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	vEDO::Subscription _hover_thrust_estimate_sub{ORB_ID(hover_thrust_estimate)};
	vEDO::Subscription _trajectory_setpoint_sub{ORB_ID(trajectory_setpoint)};
	vEDO::Subscription _vehicle_constraints_sub{ORB_ID(vehicle_constraints)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};

	hrt_abstime _time_stamp_last_loop{0};
	hrt_abstime _time_position_control_enabled{0};

	trajectory_setpoint_s _setpoint{PositionControl::empty_trajectory_setpoint};
	trajectory_setpoint_s _last_valid_setpoint{PositionControl::empty_trajectory_setpoint};

	vehicle_control_mode_s _vehicle_control_mode{};
	vehicle_constraints_s _vehicle_constraints{0, NAN, NAN, false};
	vehicle_land_detected_s _vehicle_land_detected{};

	math::WelfordMean<float> _sample_interval_s{};

	AlphaFilter<matrix::Vector2f> _vel_xy_lp_filter{};
	AlphaFilter<float> _vel_z_lp_filter{};
	math::NotchFilter<matrix::Vector2f> _vel_xy_notch_filter{};
	math::NotchFilter<float> _vel_z_notch_filter{};
	AlphaFilter<matrix::Vector2f> _vel_deriv_xy_lp_filter{};
	AlphaFilter<float> _vel_deriv_z_lp_filter{};

	hrt_abstime _last_warn{0};
	bool _hover_thrust_initialized{false};

	SlewRate<float> _tilt_limit_slew_rate;

	uint8_t _vxy_reset_counter{0};
	uint8_t _vz_reset_counter{0};
	uint8_t _xy_reset_counter{0};
	uint8_t _z_reset_counter{0};
	uint8_t _heading_reset_counter{0};

	// MPC_LAND_SPEED limited by the descent speed limit.
	float _land_speed{0.f};

	perf_counter_t _cycle_perf;

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::MPC_XY_P>) _param_mpc_xy_p,
		(ParamFloat<vyr::params::MPC_Z_P>) _param_mpc_z_p,
		(ParamFloat<vyr::params::MPC_XY_VEL_P_ACC>) _param_mpc_xy_vel_p_acc,
		(ParamFloat<vyr::params::MPC_XY_VEL_I_ACC>) _param_mpc_xy_vel_i_acc,
		(ParamFloat<vyr::params::MPC_XY_VEL_D_ACC>) _param_mpc_xy_vel_d_acc,
		(ParamFloat<vyr::params::MPC_Z_VEL_P_ACC>) _param_mpc_z_vel_p_acc,
		(ParamFloat<vyr::params::MPC_Z_VEL_I_ACC>) _param_mpc_z_vel_i_acc,
		(ParamFloat<vyr::params::MPC_Z_VEL_D_ACC>) _param_mpc_z_vel_d_acc,
		(ParamFloat<vyr::params::MPC_XY_VEL_MAX>) _param_mpc_xy_vel_max,
		(ParamFloat<vyr::params::MPC_Z_V_AUTO_UP>) _param_mpc_z_v_auto_up,
		(ParamFloat<vyr::params::MPC_Z_VEL_MAX_UP>) _param_mpc_z_vel_max_up,
		(ParamFloat<vyr::params::MPC_Z_V_AUTO_DN>) _param_mpc_z_v_auto_dn,
		(ParamFloat<vyr::params::MPC_Z_VEL_MAX_DN>) _param_mpc_z_vel_max_dn,
		(ParamFloat<vyr::params::MPC_TILTMAX_AIR>) _param_mpc_tiltmax_air,
		(ParamFloat<vyr::params::MPC_THR_HOVER>) _param_mpc_thr_hover,
		(ParamBool<vyr::params::MPC_USE_HTE>) _param_mpc_use_hte,
		(ParamBool<vyr::params::MPC_ACC_DECOUPLE>) _param_mpc_acc_decouple,
		(ParamFloat<vyr::params::MPC_VEL_LP>) _param_mpc_vel_lp,
		(ParamFloat<vyr::params::MPC_VEL_NF_FRQ>) _param_mpc_vel_nf_frq,
		(ParamFloat<vyr::params::MPC_VEL_NF_BW>) _param_mpc_vel_nf_bw,
		(ParamFloat<vyr::params::MPC_VELD_LP>) _param_mpc_veld_lp,
		(ParamFloat<vyr::params::COM_SPOOLUP_TIME>) _param_com_spoolup_time,
		(ParamBool<vyr::params::COM_THROW_EN>) _param_com_throw_en,
		(ParamFloat<vyr::params::MPC_TKO_RAMP_T>) _param_mpc_tko_ramp_t,
		(ParamFloat<vyr::params::MPC_TKO_SPEED>) _param_mpc_tko_speed,
		(ParamFloat<vyr::params::MPC_LAND_SPEED>) _param_mpc_land_speed,
		(ParamFloat<vyr::params::MPC_VEL_MANUAL>) _param_mpc_vel_manual,
		(ParamFloat<vyr::params::MPC_VEL_MAN_BACK>) _param_mpc_vel_man_back,
		(ParamFloat<vyr::params::MPC_VEL_MAN_SIDE>) _param_mpc_vel_man_side,
		(ParamFloat<vyr::params::MPC_XY_CRUISE>) _param_mpc_xy_cruise,
		(ParamFloat<vyr::params::MPC_TILTMAX_LND>) _param_mpc_tiltmax_lnd,
		(ParamFloat<vyr::params::MPC_THR_MIN>) _param_mpc_thr_min,
		(ParamFloat<vyr::params::MPC_THR_MAX>) _param_mpc_thr_max,
		(ParamFloat<vyr::params::MPC_THR_XY_MARG>) _param_mpc_thr_xy_marg,
		(ParamFloat<vyr::params::SYS_VEHICLE_RESP>) _param_sys_vehicle_resp,
		(ParamFloat<vyr::params::MPC_ACC_HOR>) _param_mpc_acc_hor,
		(ParamFloat<vyr::params::MPC_ACC_DOWN_MAX>) _param_mpc_acc_down_max,
		(ParamFloat<vyr::params::MPC_ACC_UP_MAX>) _param_mpc_acc_up_max,
		(ParamFloat<vyr::params::MPC_ACC_HOR_MAX>) _param_mpc_acc_hor_max,
		(ParamFloat<vyr::params::MPC_JERK_AUTO>) _param_mpc_jerk_auto,
		(ParamFloat<vyr::params::MPC_JERK_MAX>) _param_mpc_jerk_max,
		(ParamFloat<vyr::params::MPC_MAN_Y_MAX>) _param_mpc_man_y_max,
		(ParamFloat<vyr::params::MPC_MAN_Y_TAU>) _param_mpc_man_y_tau,
		(ParamFloat<vyr::params::MPC_XY_VEL_ALL>) _param_mpc_xy_vel_all,
		(ParamFloat<vyr::params::MPC_Z_VEL_ALL>) _param_mpc_z_vel_all,
		(ParamFloat<vyr::params::MPC_XY_ERR_MAX>) _param_mpc_xy_err_max,
		(ParamFloat<vyr::params::MPC_YAWRAUTO_MAX>) _param_mpc_yawrauto_max,
		(ParamFloat<vyr::params::MPC_YAWRAUTO_ACC>) _param_mpc_yawrauto_acc
	)
};
