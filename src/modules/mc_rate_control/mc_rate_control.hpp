/*
 * mc_rate_control: the multicopter body-rate controller, once per filtered gyro sample.
 *
 * Woken on wq:rate_ctrl by every vehicle_angular_velocity publication. Takes the rate setpoint
 * from vehicle_rates_setpoint (or, in acro mode, from manual_control_setpoint and publishes it
 * on vehicle_rates_setpoint), runs the rate PID (RateControl) against the measured rates and
 * publishes vehicle_thrust_setpoint, then vehicle_torque_setpoint (the control allocator runs on
 * the torque), rate_ctrl_status and every 0.5 s actuator_controls_status_0. Started with "vtol"
 * it publishes vehicle_thrust_setpoint_virtual_mc and vehicle_torque_setpoint_virtual_mc for the
 * VTOL module instead. Also reads vehicle_control_mode, vehicle_land_detected, vehicle_status,
 * control_allocator_status (saturation: anti-windup) and battery_status (thrust scaling).
 */
#pragma once

#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <lib/rate_control/rate_control.hpp>
#include <matrix/math.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/actuator_controls_status.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/control_allocator_status.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/rate_ctrl_status.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>
#include <vyr_platform_common/work_item_module.h>

class MulticopterRateControl : public WorkItemModule<MulticopterRateControl>
{
public:
	/* vtol: publish the multicopter virtual torque and thrust topics. */
	explicit MulticopterRateControl(bool vtol = false);

	static int task_spawn(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the callback on vehicle_angular_velocity; false when that fails. */
	bool init();

private:
	void Run() override;

	/* Derived gains and limits from the parameters. */
	void parameters_updated();

	void publish_control_energy(const vehicle_torque_setpoint_s &torque_setpoint, float dt);

	RateControl _rate_control;

	vEDO::Subscription _battery_status_sub{ORB_ID(battery_status), 0};
	vEDO::Subscription _control_allocator_status_sub{ORB_ID(control_allocator_status)};
	vEDO::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _vehicle_rates_setpoint_sub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	vEDO::SubscriptionCallbackWorkItem _vehicle_angular_velocity_sub{this, ORB_ID(vehicle_angular_velocity)};

	vEDO::Publication<actuator_controls_status_s> _actuator_controls_status_pub{ORB_ID(actuator_controls_status_0)};
	vEDO::PublicationMulti<rate_ctrl_status_s> _controller_status_pub{ORB_ID(rate_ctrl_status)};
	vEDO::Publication<vehicle_rates_setpoint_s> _vehicle_rates_setpoint_pub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Publication<vehicle_thrust_setpoint_s> _vehicle_thrust_setpoint_pub;
	vEDO::Publication<vehicle_torque_setpoint_s> _vehicle_torque_setpoint_pub;

	vehicle_control_mode_s _vehicle_control_mode{};
	vehicle_status_s _vehicle_status{};

	bool _landed{true};
	bool _maybe_landed{true};

	hrt_abstime _last_run{0};

	matrix::Vector3f _acro_rate_max;    // rad/s
	matrix::Vector3f _rates_setpoint;   // rad/s
	matrix::Vector3f _thrust_setpoint;  // normalised, body frame
	float _battery_status_scale{0.f};

	float _energy_integration_time{0.f};
	float _control_energy[4] {};

	AlphaFilter<float> _output_lpf_yaw;

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::MC_ROLLRATE_P>) _param_mc_rollrate_p,
		(ParamFloat<vyr::params::MC_ROLLRATE_I>) _param_mc_rollrate_i,
		(ParamFloat<vyr::params::MC_RR_INT_LIM>) _param_mc_rr_int_lim,
		(ParamFloat<vyr::params::MC_ROLLRATE_D>) _param_mc_rollrate_d,
		(ParamFloat<vyr::params::MC_ROLLRATE_FF>) _param_mc_rollrate_ff,
		(ParamFloat<vyr::params::MC_ROLLRATE_K>) _param_mc_rollrate_k,

		(ParamFloat<vyr::params::MC_PITCHRATE_P>) _param_mc_pitchrate_p,
		(ParamFloat<vyr::params::MC_PITCHRATE_I>) _param_mc_pitchrate_i,
		(ParamFloat<vyr::params::MC_PR_INT_LIM>) _param_mc_pr_int_lim,
		(ParamFloat<vyr::params::MC_PITCHRATE_D>) _param_mc_pitchrate_d,
		(ParamFloat<vyr::params::MC_PITCHRATE_FF>) _param_mc_pitchrate_ff,
		(ParamFloat<vyr::params::MC_PITCHRATE_K>) _param_mc_pitchrate_k,

		(ParamFloat<vyr::params::MC_YAWRATE_P>) _param_mc_yawrate_p,
		(ParamFloat<vyr::params::MC_YAWRATE_I>) _param_mc_yawrate_i,
		(ParamFloat<vyr::params::MC_YR_INT_LIM>) _param_mc_yr_int_lim,
		(ParamFloat<vyr::params::MC_YAWRATE_D>) _param_mc_yawrate_d,
		(ParamFloat<vyr::params::MC_YAWRATE_FF>) _param_mc_yawrate_ff,
		(ParamFloat<vyr::params::MC_YAWRATE_K>) _param_mc_yawrate_k,

		(ParamFloat<vyr::params::MC_YAW_TQ_CUTOFF>) _param_mc_yaw_tq_cutoff,

		(ParamFloat<vyr::params::MC_ACRO_R_MAX>) _param_mc_acro_r_max,
		(ParamFloat<vyr::params::MC_ACRO_P_MAX>) _param_mc_acro_p_max,
		(ParamFloat<vyr::params::MC_ACRO_Y_MAX>) _param_mc_acro_y_max,
		(ParamFloat<vyr::params::MC_ACRO_EXPO>) _param_mc_acro_expo,
		(ParamFloat<vyr::params::MC_ACRO_EXPO_Y>) _param_mc_acro_expo_y,
		(ParamFloat<vyr::params::MC_ACRO_SUPEXPO>) _param_mc_acro_supexpo,
		(ParamFloat<vyr::params::MC_ACRO_SUPEXPOY>) _param_mc_acro_supexpoy,

		(ParamBool<vyr::params::MC_BAT_SCALE_EN>) _param_mc_bat_scale_en
	)
};
