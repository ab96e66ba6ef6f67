/*
 * fw_rate_control: the body-rate loop of a fixed-wing aircraft and of a VTOL in forward flight.
 *
 * Woken on wq:nav_and_controllers by every vehicle_angular_velocity publication, with a backup
 * cycle 20 ms after each one. Runs the rate PID with feed-forward (RateControl) on the setpoint of
 * vehicle_rates_setpoint, scales the effort with the airspeed (airspeed_validated, trim airspeed
 * without one), schedules the trim with the airspeed and publishes vehicle_thrust_setpoint, then
 * vehicle_torque_setpoint for the control allocator, rate_ctrl_status, and every 0.5 s of cycle
 * time actuator_controls_status_0 (how much the torque moved). In manual flight it passes the
 * sticks through (direct) or turns them into rate setpoints (acro, published on
 * vehicle_rates_setpoint), and it publishes flaps_setpoint and spoilers_setpoint from the sticks.
 * Started with "vtol" it publishes vehicle_torque_setpoint_virtual_fw,
 * vehicle_thrust_setpoint_virtual_fw and actuator_controls_status_1 for the VTOL module instead.
 * Also reads vehicle_control_mode, vehicle_status, vehicle_land_detected, manual_control_setpoint,
 * battery_status (thrust scaling) and both control_allocator_status instances (anti-windup).
 */
#pragma once

#include <lib/parameters/param.h>
#include <lib/rate_control/rate_control.hpp>
#include <matrix/math.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/actuator_controls_status.h>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/control_allocator_status.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/normalized_unsigned_setpoint.h>
#include <vEDO/topics/rate_ctrl_status.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/work_item_module.h>

class FixedwingRateControl : public WorkItemModule<FixedwingRateControl, vyr::ScheduledWorkItem>
{
public:
	/* vtol: publish the fixed-wing virtual torque and thrust topics and controls status 1. */
	explicit FixedwingRateControl(bool vtol = false);

	static int task_spawn(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the callback on vehicle_angular_velocity; false when that fails. */
	bool init();

	/* One cycle: what the work queue calls. */
	void Run() override;

private:
	void parameters_update();

	/* Airspeed for the trim schedule (m/s, not limited); sets _airspeed_scaling. */
	float get_airspeed_and_update_scaling();

	void vehicle_manual_poll();
	void vehicle_land_detected_poll();

	/* Allocator saturation into the rate loop's anti-windup (see Run). */
	void update_saturation_flags();

	/* Sums how much the torque moves; publishes the mean power every 0.5 s of cycle time. */
	void updateActuatorControlsStatus(float dt);

	/* Flaps and spoilers from the sticks in manual flight. */
	void publish_manual_surfaces();

	vEDO::SubscriptionCallbackWorkItem _vehicle_angular_velocity_sub{this, ORB_ID(vehicle_angular_velocity)};
	vEDO::Subscription _battery_status_sub{ORB_ID(battery_status)};
	vEDO::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	vEDO::Subscription _rates_sp_sub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _vehicle_rates_sub{ORB_ID(vehicle_angular_velocity)};
	vEDO::Subscription _control_allocator_status_subs[2] {
		vEDO::Subscription{ORB_ID(control_allocator_status), 0}, vEDO::Subscription{ORB_ID(control_allocator_status), 1}
	};
	vEDO::Subscription _airspeed_validated_sub{ORB_ID(airspeed_validated)};

	vEDO::Publication<actuator_controls_status_s> _actuator_controls_status_pub;
	vEDO::Publication<vehicle_rates_setpoint_s> _rate_sp_pub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::PublicationMulti<rate_ctrl_status_s> _rate_ctrl_status_pub{ORB_ID(rate_ctrl_status)};
	vEDO::Publication<vehicle_thrust_setpoint_s> _vehicle_thrust_setpoint_pub;
	vEDO::Publication<vehicle_torque_setpoint_s> _vehicle_torque_setpoint_pub;
	vEDO::Publication<normalized_unsigned_setpoint_s> _flaps_setpoint_pub{ORB_ID(flaps_setpoint)};
	vEDO::Publication<normalized_unsigned_setpoint_s> _spoilers_setpoint_pub{ORB_ID(spoilers_setpoint)};

	manual_control_setpoint_s _manual_control_setpoint{};
	vehicle_control_mode_s _vcontrol_mode{};
	vehicle_thrust_setpoint_s _vehicle_thrust_setpoint{};
	vehicle_torque_setpoint_s _vehicle_torque_setpoint{};
	vehicle_rates_setpoint_s _rates_sp{};
	vehicle_status_s _vehicle_status{};
	airspeed_validated_s _airspeed_validated{};

	hrt_abstime _last_run{0};
	float _airspeed_scaling{1.f};
	bool _landed{true};
	float _battery_scale{1.f};
	float _energy_integration_time{0.f};
	float _control_energy[3] {};
	float _control_prev[3] {};
	bool _in_fw_or_transition_wo_tailsitter_transition{false};

	// Owned by the VTOL module, which may not be part of the build: looked up by name.
	param_t _handle_param_vt_fw_difthr_en{PARAM_INVALID};
	int32_t _param_vt_fw_difthr_en{0};

	RateControl _rate_control;

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::FW_ACRO_X_MAX>) _param_fw_acro_x_max,
		(ParamFloat<vyr::params::FW_ACRO_Y_MAX>) _param_fw_acro_y_max,
		(ParamFloat<vyr::params::FW_ACRO_Z_MAX>) _param_fw_acro_z_max,
		(ParamBool<vyr::params::FW_ACRO_YAW_EN>) _param_fw_acro_yaw_en,
		(ParamFloat<vyr::params::FW_AIRSPD_MAX>) _param_fw_airspd_max,
		(ParamFloat<vyr::params::FW_AIRSPD_MIN>) _param_fw_airspd_min,
		(ParamFloat<vyr::params::FW_AIRSPD_STALL>) _param_fw_airspd_stall,
		(ParamFloat<vyr::params::FW_AIRSPD_TRIM>) _param_fw_airspd_trim,
		(ParamBool<vyr::params::FW_USE_AIRSPD>) _param_fw_use_airspd,
		(ParamBool<vyr::params::FW_ARSP_SCALE_EN>) _param_fw_arsp_scale_en,
		(ParamBool<vyr::params::FW_BAT_SCALE_EN>) _param_fw_bat_scale_en,
		(ParamFloat<vyr::params::FW_DTRIM_R_VMIN>) _param_fw_dtrim_r_vmin,
		(ParamFloat<vyr::params::FW_DTRIM_P_VMIN>) _param_fw_dtrim_p_vmin,
		(ParamFloat<vyr::params::FW_DTRIM_Y_VMIN>) _param_fw_dtrim_y_vmin,
		(ParamFloat<vyr::params::FW_DTRIM_R_VMAX>) _param_fw_dtrim_r_vmax,
		(ParamFloat<vyr::params::FW_DTRIM_P_VMAX>) _param_fw_dtrim_p_vmax,
		(ParamFloat<vyr::params::FW_DTRIM_Y_VMAX>) _param_fw_dtrim_y_vmax,
		(ParamFloat<vyr::params::FW_MAN_R_SC>) _param_fw_man_r_sc,
		(ParamFloat<vyr::params::FW_MAN_P_SC>) _param_fw_man_p_sc,
		(ParamFloat<vyr::params::FW_MAN_Y_SC>) _param_fw_man_y_sc,
		(ParamFloat<vyr::params::FW_RR_P>) _param_fw_rr_p,
		(ParamFloat<vyr::params::FW_RR_I>) _param_fw_rr_i,
		(ParamFloat<vyr::params::FW_RR_D>) _param_fw_rr_d,
		(ParamFloat<vyr::params::FW_RR_FF>) _param_fw_rr_ff,
		(ParamFloat<vyr::params::FW_RR_IMAX>) _param_fw_rr_imax,
		(ParamFloat<vyr::params::FW_PR_P>) _param_fw_pr_p,
		(ParamFloat<vyr::params::FW_PR_I>) _param_fw_pr_i,
		(ParamFloat<vyr::params::FW_PR_D>) _param_fw_pr_d,
		(ParamFloat<vyr::params::FW_PR_FF>) _param_fw_pr_ff,
		(ParamFloat<vyr::params::FW_PR_IMAX>) _param_fw_pr_imax,
		(ParamFloat<vyr::params::FW_YR_P>) _param_fw_yr_p,
		(ParamFloat<vyr::params::FW_YR_I>) _param_fw_yr_i,
		(ParamFloat<vyr::params::FW_YR_D>) _param_fw_yr_d,
		(ParamFloat<vyr::params::FW_YR_FF>) _param_fw_yr_ff,
		(ParamFloat<vyr::params::FW_YR_IMAX>) _param_fw_yr_imax,
		(ParamFloat<vyr::params::FW_RLL_TO_YAW_FF>) _param_fw_rll_to_yaw_ff,
		(ParamFloat<vyr::params::TRIM_ROLL>) _param_trim_roll,
		(ParamFloat<vyr::params::TRIM_PITCH>) _param_trim_pitch,
		(ParamFloat<vyr::params::TRIM_YAW>) _param_trim_yaw,
		(ParamInt<vyr::params::FW_SPOILERS_MAN>) _param_fw_spoilers_man
	)
};
