/*
 * fw_att_control: the attitude loop of a fixed-wing aircraft and of a VTOL in forward flight.
 *
 * Woken on wq:nav_and_controllers by every vehicle_attitude publication, with a backup cycle
 * 20 ms after each one. Turns the attitude setpoint (vehicle_attitude_setpoint) into body-rate
 * setpoints on vehicle_rates_setpoint with the roll, pitch and coordinated-turn yaw controllers;
 * in stabilised manual flight it makes the attitude setpoint itself from the sticks
 * (manual_control_setpoint), in automatic modes (which need a fixed-wing position and altitude
 * controller this system does not have) the one of a glide: wings level, nose a little down,
 * motor off. Every cycle also steers the nose wheel (landing_gear_wheel): heading
 * hold in automatic runway operation (fixed_wing_runway_control), the yaw stick otherwise.
 * Started with "vtol" it publishes its attitude setpoint on fw_virtual_attitude_setpoint for the
 * VTOL module to merge. Also reads vehicle_control_mode, vehicle_status, vehicle_land_detected,
 * vehicle_local_position (ground speed), vehicle_angular_velocity (wheel yaw rate),
 * airspeed_validated and autotune_attitude_control_status. A multicopter that is not a VTOL
 * publishes nothing.
 */
#pragma once

#include "fw_controllers.hpp"

#include <matrix/math.hpp>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/autotune_attitude_control_status.h>
#include <vEDO/topics/fixed_wing_runway_control.h>
#include <vEDO/topics/landing_gear_wheel.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/work_item_module.h>

#include <math.h>

class FixedwingAttitudeControl : public WorkItemModule<FixedwingAttitudeControl, vyr::ScheduledWorkItem>
{
public:
	/* vtol: publish the attitude setpoint on fw_virtual_attitude_setpoint. */
	explicit FixedwingAttitudeControl(bool vtol = false);

	static int task_spawn(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the callback on vehicle_attitude; false when that fails. */
	bool init();

	/* One cycle: what the work queue calls. */
	void Run() override;

private:
	void parameters_update();

	/* Stabilised flight: the attitude setpoint from the sticks. */
	void vehicle_manual_poll(float yaw);
	/* Automatic modes in fixed-wing flight (hold, return, descend, ...): this system has no
	 * fixed-wing position and altitude controller to give them an attitude setpoint, so the loop
	 * makes the one of a glide, wings level and the motor off. */
	void glide_without_guidance(float yaw);
	void vehicle_attitude_setpoint_poll();

	/* Airspeed for the coordinated turn (m/s), measured or assumed, within the flight envelope. */
	float get_airspeed_constrained();

	/* Nose-wheel steering of this cycle. */
	void wheel_control(float dt, float yaw);

	vEDO::SubscriptionCallbackWorkItem _att_sub{this, ORB_ID(vehicle_attitude)};
	vEDO::Subscription _att_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Subscription _autotune_attitude_control_status_sub{ORB_ID(autotune_attitude_control_status)};
	vEDO::Subscription _fixed_wing_runway_control_sub{ORB_ID(fixed_wing_runway_control)};
	vEDO::Subscription _local_pos_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _vehicle_rates_sub{ORB_ID(vehicle_angular_velocity)};
	vEDO::Subscription _airspeed_validated_sub{ORB_ID(airspeed_validated)};

	vEDO::Publication<vehicle_attitude_setpoint_s> _attitude_sp_pub;
	vEDO::Publication<vehicle_rates_setpoint_s> _rate_sp_pub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Publication<landing_gear_wheel_s> _landing_gear_wheel_pub{ORB_ID(landing_gear_wheel)};

	manual_control_setpoint_s _manual_control_setpoint{};
	vehicle_attitude_setpoint_s _att_sp{};
	vehicle_control_mode_s _vcontrol_mode{};
	vehicle_rates_setpoint_s _rates_sp{};
	vehicle_status_s _vehicle_status{};
	airspeed_validated_s _airspeed_validated{};
	landing_gear_wheel_s _landing_gear_wheel{};

	matrix::Dcmf _R; // identity at start

	hrt_abstime _last_run{0};
	bool _landed{true};
	float _groundspeed{0.f};
	bool _in_fw_or_transition_wo_tailsitter_transition{false};
	float _steering_wheel_yaw_setpoint{NAN};

	RollController _roll_ctrl;
	PitchController _pitch_ctrl;
	YawController _yaw_ctrl;
	WheelController _wheel_ctrl;

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::FW_AIRSPD_MAX>) _param_fw_airspd_max,
		(ParamFloat<vyr::params::FW_AIRSPD_STALL>) _param_fw_airspd_stall,
		(ParamFloat<vyr::params::FW_AIRSPD_TRIM>) _param_fw_airspd_trim,
		(ParamBool<vyr::params::FW_USE_AIRSPD>) _param_fw_use_airspd,
		(ParamFloat<vyr::params::FW_MAN_R_MAX>) _param_fw_man_r_max,
		(ParamFloat<vyr::params::FW_MAN_P_MAX>) _param_fw_man_p_max,
		(ParamFloat<vyr::params::FW_PSP_OFF>) _param_fw_psp_off,
		(ParamFloat<vyr::params::FW_R_TC>) _param_fw_r_tc,
		(ParamFloat<vyr::params::FW_P_TC>) _param_fw_p_tc,
		(ParamFloat<vyr::params::FW_R_RMAX>) _param_fw_r_rmax,
		(ParamFloat<vyr::params::FW_P_RMAX_POS>) _param_fw_p_rmax_pos,
		(ParamFloat<vyr::params::FW_P_RMAX_NEG>) _param_fw_p_rmax_neg,
		(ParamFloat<vyr::params::FW_Y_RMAX>) _param_fw_y_rmax,
		(ParamFloat<vyr::params::FW_MAN_YR_MAX>) _param_fw_man_yr_max,
		(ParamBool<vyr::params::FW_W_EN>) _param_fw_w_en,
		(ParamFloat<vyr::params::FW_W_RMAX>) _param_fw_w_rmax,
		(ParamFloat<vyr::params::FW_WR_P>) _param_fw_wr_p,
		(ParamFloat<vyr::params::FW_WR_I>) _param_fw_wr_i,
		(ParamFloat<vyr::params::FW_WR_FF>) _param_fw_wr_ff,
		(ParamFloat<vyr::params::FW_WR_IMAX>) _param_fw_wr_imax
	)
};
