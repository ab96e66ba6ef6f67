/*
 * mc_att_control: the multicopter attitude controller, once per attitude estimate.
 *
 * Woken on wq:nav_and_controllers by every vehicle_attitude publication. Follows the attitude
 * setpoint of vehicle_attitude_setpoint with the tilt-prioritised controller (AttitudeControl)
 * and publishes the body-rate setpoint on vehicle_rates_setpoint for the rate controller. In the
 * stabilized mode (sticks with attitude control but no altitude, velocity or position control)
 * it makes that setpoint itself from manual_control_setpoint: tilt from roll and pitch, heading
 * lock or yaw rate from the yaw stick (StickYaw), collective thrust from the throttle stick
 * through the thrust curve; started with "vtol" it publishes it on mc_virtual_attitude_setpoint
 * for the VTOL module instead. Also reads hover_thrust_estimate, vehicle_control_mode,
 * vehicle_land_detected, vehicle_local_position (heading validity), vehicle_status and
 * autotune_attitude_control_status.
 */
#pragma once

#include "attitude_control.hpp"

#include <lib/mathlib/math/SlewRate.hpp>
#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <lib/stick_yaw/stick_yaw.hpp>
#include <matrix/math.hpp>
#include <vEDO/topics/autotune_attitude_control_status.h>
#include <vEDO/topics/hover_thrust_estimate.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/work_item_module.h>

#include <math.h>

class MulticopterAttitudeControl : public WorkItemModule<MulticopterAttitudeControl>
{
public:
	/* vtol: publish the generated attitude setpoint on mc_virtual_attitude_setpoint. */
	explicit MulticopterAttitudeControl(bool vtol = false);

	static int task_spawn(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the callback on vehicle_attitude; false when that fails. */
	bool init();

private:
	void Run() override;

	void parameters_updated();

	/* Stabilized mode: the attitude setpoint from the sticks. */
	void generate_attitude_setpoint(const matrix::Quatf &q, float dt);

	/* Collective thrust (0 .. 1) for the throttle stick (-1 .. 1). */
	float throttle_curve(float throttle_stick) const;

	/* Forgets the stick state so that the next stabilized flight starts level at the current heading. */
	void reset_stabilized_setpoint(float yaw);

	AttitudeControl _attitude_control;
	StickYaw _stick_yaw{this};

	vEDO::Subscription _hover_thrust_estimate_sub{ORB_ID(hover_thrust_estimate)};
	vEDO::Subscription _vehicle_attitude_setpoint_sub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Subscription _autotune_attitude_control_status_sub{ORB_ID(autotune_attitude_control_status)};
	vEDO::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	vEDO::SubscriptionCallbackWorkItem _vehicle_attitude_sub{this, ORB_ID(vehicle_attitude)};

	vEDO::Publication<vehicle_rates_setpoint_s> _vehicle_rates_setpoint_pub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Publication<vehicle_attitude_setpoint_s> _vehicle_attitude_setpoint_pub;

	manual_control_setpoint_s _manual_control_setpoint{};
	vehicle_control_mode_s _vehicle_control_mode{};

	matrix::Vector3f _thrust_setpoint_body;

	float _hover_thrust_estimate{NAN};
	SlewRate<float> _hover_thrust_slew_rate;

	float _yaw_setpoint_stabilized{NAN};
	bool _heading_good_for_control{true};
	float _unaided_heading{NAN};
	float _man_tilt_max{0.f};

	SlewRate<float> _manual_throttle_minimum;
	SlewRate<float> _manual_throttle_maximum;

	AlphaFilter<float> _man_roll_input_filter;
	AlphaFilter<float> _man_pitch_input_filter;

	hrt_abstime _last_run{0};
	hrt_abstime _last_attitude_setpoint{0};

	bool _spooled_up{false};
	bool _landed{true};
	bool _vehicle_type_rotary_wing{true};
	bool _vtol{false};
	bool _vtol_tailsitter{false};
	bool _vtol_in_transition_mode{false};

	uint8_t _quat_reset_counter{0};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::MC_ROLL_P>) _param_mc_roll_p,
		(ParamFloat<vyr::params::MC_PITCH_P>) _param_mc_pitch_p,
		(ParamFloat<vyr::params::MC_YAW_P>) _param_mc_yaw_p,
		(ParamFloat<vyr::params::MC_YAW_WEIGHT>) _param_mc_yaw_weight,

		(ParamFloat<vyr::params::MC_ROLLRATE_MAX>) _param_mc_rollrate_max,
		(ParamFloat<vyr::params::MC_PITCHRATE_MAX>) _param_mc_pitchrate_max,
		(ParamFloat<vyr::params::MC_YAWRATE_MAX>) _param_mc_yawrate_max,

		(ParamInt<vyr::params::MC_AIRMODE>) _param_mc_airmode,
		(ParamFloat<vyr::params::MC_MAN_TILT_TAU>) _param_mc_man_tilt_tau,
		(ParamFloat<vyr::params::MAN_DEADZONE>) _param_man_deadzone,

		(ParamFloat<vyr::params::MPC_MAN_TILT_MAX>) _param_mpc_man_tilt_max,
		(ParamFloat<vyr::params::MPC_MANTHR_MIN>) _param_mpc_manthr_min,
		(ParamFloat<vyr::params::MPC_THR_MAX>) _param_mpc_thr_max,
		(ParamFloat<vyr::params::MPC_THR_HOVER>) _param_mpc_thr_hover,
		(ParamInt<vyr::params::MPC_THR_CURVE>) _param_mpc_thr_curve,

		(ParamFloat<vyr::params::COM_SPOOLUP_TIME>) _param_com_spoolup_time
	)
};
