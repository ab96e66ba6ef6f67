/*
 * vtol_att_control: the VTOL module. Owns the flight phase of a VTOL aircraft (hover, transition
 * to forward flight, forward flight, transition back), decides when a transition starts and
 * ends, aborts forward flight when it becomes unsafe (quad-chute), and merges the multicopter
 * and fixed-wing controllers' virtual setpoints.
 *
 * Runs on wq:rate_ctrl, woken by the virtual torque setpoint of the active phase
 * (vehicle_torque_setpoint_virtual_mc in hover and transitions, _virtual_fw in forward flight),
 * at most once every 2 ms, so that a rotor torque sample goes from the multicopter rate loop
 * through this module to the allocator on one thread. Reads mc_virtual_attitude_setpoint,
 * fw_virtual_attitude_setpoint, the four virtual torque/thrust records, vehicle_command
 * (DO_VTOL_TRANSITION), action_request, vehicle_status, vehicle_control_mode, vehicle_attitude,
 * vehicle_local_position(_setpoint), position_setpoint_triplet, home_position,
 * vehicle_land_detected, vehicle_air_data (air density), airspeed_validated and tecs_status.
 * Publishes vehicle_attitude_setpoint (merged), instances 0 (rotors) and 1 (surfaces, pusher) of
 * vehicle_thrust_setpoint and vehicle_torque_setpoint, vtol_vehicle_status, vehicle_command_ack
 * for external transition commands, flaps_setpoint and spoilers_setpoint in automatic hover, and
 * (tiltrotor) tiltrotor_extra_controls. The airframe-specific part is a VtolType chosen by VT_TYPE.
 * Tells the operator (console, mavlink_log and events) when a transition starts, ends or is given
 * up, and why a request for forward flight is refused.
 */
#pragma once

#include "vtol_type.hpp"

#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/action_request.h>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/normalized_unsigned_setpoint.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

class VtolAttitudeControl : public ModuleBase<VtolAttitudeControl>, public ModuleParams, public vyr::WorkItem
{
public:
	VtolAttitudeControl();
	~VtolAttitudeControl() override;

	VtolAttitudeControl(const VtolAttitudeControl &) = delete;
	VtolAttitudeControl &operator=(const VtolAttitudeControl &) = delete;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Whether VT_TYPE named a known airframe type (the object is usable). */
	bool valid() const { return _vtol_type != nullptr; }

	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	int print_status() override;

	/* One cycle: what the work queue calls. */
	void Run() override;

	/* For the airframe types. The time of this cycle: one clock reading serves the whole cycle
	 * (reading the clock is not free on every board). */
	hrt_abstime cycle_time() const { return _cycle_time; }
	float get_calibrated_airspeed() const { return _calibrated_airspeed; }
	float get_home_position_z() const { return _home_position_z; }
	float get_air_density() const { return _air_density; }
	const position_setpoint_triplet_s &get_pos_sp_triplet() const { return _pos_sp_triplet; }
	int get_transition_command() const { return _transition_command; }
	bool get_immediate_transition() const { return _immediate_transition; }
	void reset_immediate_transition() { _immediate_transition = false; }
	uint8_t get_nav_state() const { return _vehicle_status.nav_state; }

	/* Aborts forward flight: latches fixed_wing_system_failure and tells the operator why,
	 * once per latch. */
	void quadchute(QuadchuteReason reason);

	vehicle_attitude_s _vehicle_attitude{};
	vehicle_attitude_setpoint_s _vehicle_attitude_sp{};
	vehicle_attitude_setpoint_s _mc_virtual_att_sp{};
	vehicle_attitude_setpoint_s _fw_virtual_att_sp{};
	vehicle_control_mode_s _vehicle_control_mode{};
	vtol_vehicle_status_s _vtol_vehicle_status{};
	vehicle_torque_setpoint_s _vehicle_torque_setpoint_virtual_mc{};
	vehicle_torque_setpoint_s _vehicle_torque_setpoint_virtual_fw{};
	vehicle_thrust_setpoint_s _vehicle_thrust_setpoint_virtual_mc{};
	vehicle_thrust_setpoint_s _vehicle_thrust_setpoint_virtual_fw{};
	vehicle_local_position_s _local_pos{};
	vehicle_local_position_setpoint_s _local_pos_sp{};
	tecs_status_s _tecs_status{};
	vehicle_land_detected_s _land_detected{};
	vehicle_torque_setpoint_s _torque_setpoint_0{};
	vehicle_torque_setpoint_s _torque_setpoint_1{};
	vehicle_thrust_setpoint_s _thrust_setpoint_0{};
	vehicle_thrust_setpoint_s _thrust_setpoint_1{};

private:
	void parameters_update();
	void update_callbacks();
	void vehicle_status_poll();
	void action_request_poll();
	void vehicle_cmd_poll();
	bool forward_flight_refused();
	/* An operator text on mavlink_log (with the tab of a text that has an event) and the console
	 * (WARN for warnings and worse, else INFO). */
	void tell_operator(int severity, const char *text);
	/* Tells the operator that a transition started, finished or was aborted (phase_notices.cpp). */
	void notify_phase_change(mode from, mode to);
	void update_airspeed();
	void publish_surfaces_in_auto_hover();
	void publish_vtol_vehicle_status(hrt_abstime now);

	vEDO::SubscriptionCallbackWorkItem _vehicle_torque_setpoint_virtual_fw_sub{this, ORB_ID(vehicle_torque_setpoint_virtual_fw)};
	vEDO::SubscriptionCallbackWorkItem _vehicle_torque_setpoint_virtual_mc_sub{this, ORB_ID(vehicle_torque_setpoint_virtual_mc)};

	vEDO::Subscription _vehicle_thrust_setpoint_virtual_fw_sub{ORB_ID(vehicle_thrust_setpoint_virtual_fw)};
	vEDO::Subscription _vehicle_thrust_setpoint_virtual_mc_sub{ORB_ID(vehicle_thrust_setpoint_virtual_mc)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _action_request_sub{ORB_ID(action_request)};
	vEDO::Subscription _airspeed_validated_sub{ORB_ID(airspeed_validated)};
	vEDO::Subscription _fw_virtual_att_sp_sub{ORB_ID(fw_virtual_attitude_setpoint)};
	vEDO::Subscription _home_position_sub{ORB_ID(home_position)};
	vEDO::Subscription _land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _local_pos_sp_sub{ORB_ID(vehicle_local_position_setpoint)};
	vEDO::Subscription _local_pos_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _mc_virtual_att_sp_sub{ORB_ID(mc_virtual_attitude_setpoint)};
	vEDO::Subscription _pos_sp_triplet_sub{ORB_ID(position_setpoint_triplet)};
	vEDO::Subscription _tecs_status_sub{ORB_ID(tecs_status)};
	vEDO::Subscription _vehicle_air_data_sub{ORB_ID(vehicle_air_data)};
	vEDO::Subscription _v_att_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _v_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _vehicle_cmd_sub{ORB_ID(vehicle_command)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	vEDO::Publication<normalized_unsigned_setpoint_s> _flaps_setpoint_pub{ORB_ID(flaps_setpoint)};
	vEDO::Publication<normalized_unsigned_setpoint_s> _spoilers_setpoint_pub{ORB_ID(spoilers_setpoint)};
	vEDO::Publication<vehicle_attitude_setpoint_s> _vehicle_attitude_sp_pub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::PublicationMulti<vehicle_thrust_setpoint_s> _vehicle_thrust_setpoint0_pub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::PublicationMulti<vehicle_thrust_setpoint_s> _vehicle_thrust_setpoint1_pub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::PublicationMulti<vehicle_torque_setpoint_s> _vehicle_torque_setpoint0_pub{ORB_ID(vehicle_torque_setpoint)};
	vEDO::PublicationMulti<vehicle_torque_setpoint_s> _vehicle_torque_setpoint1_pub{ORB_ID(vehicle_torque_setpoint)};
	vEDO::Publication<vtol_vehicle_status_s> _vtol_vehicle_status_pub{ORB_ID(vtol_vehicle_status)};
	vEDO::Publication<vehicle_command_ack_s> _vehicle_command_ack_pub{ORB_ID(vehicle_command_ack)};
	orb_advert_t _mavlink_log_pub{nullptr};

	position_setpoint_triplet_s _pos_sp_triplet{};
	vehicle_status_s _vehicle_status{};
	vtol_vehicle_status_s _prev_published_vtol_vehicle_status{};

	float _home_position_z{NAN};             // m, down; NaN without a home altitude
	float _calibrated_airspeed{NAN};          // m/s; NaN: none
	hrt_abstime _time_last_airspeed_update{0};
	float _air_density{1.225f};               // kg/m^3

	hrt_abstime _last_run_timestamp{0};
	hrt_abstime _cycle_time{0};
	int _transition_command{vtol_vehicle_status_s::VEHICLE_VTOL_STATE_MC};
	bool _immediate_transition{false};
	uint8_t _nav_state_prev{0};

	VtolType *_vtol_type{nullptr};
	mode _previous_vtol_mode{mode::ROTARY_WING};
	bool _initialized{false};

	perf_counter_t _loop_perf;

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::VT_TYPE>) _param_vt_type,
		(ParamFloat<vyr::params::VT_SPOILER_MC_LD>) _param_vt_spoiler_mc_ld,
		(ParamBool<vyr::params::FW_USE_AIRSPD>) _param_fw_use_airspd
	)
};
