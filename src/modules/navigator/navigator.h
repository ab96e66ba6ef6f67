/*
 * Navigator: turns the commander's navigation state into position setpoints.
 *
 * Runs as its own task ("navigator"), woken by vehicle_local_position (at most every 50 ms),
 * vehicle_status and mission, or after 1 s. Owns one object of every automatic mode (mission,
 * loiter, takeoff, land, precision landing, return) and activates the one that matches vehicle_status.nav_state while the
 * vehicle is armed; the mode writes the output triplet. Around the modes it handles the
 * navigation commands of vehicle_command, runs the traffic check and the geofence breach check
 * (with breach avoidance) and publishes position_setpoint_triplet (its only writer), mission_result,
 * navigator_status, geofence_result, vehicle_roi, mode_completed,
 * distance_sensor_mode_change_request, vehicle_command (commands its modes issue) and
 * vehicle_command_ack.
 *
 * Reads vehicle_local_position, vehicle_status, mission, vehicle_global_position,
 * vehicle_gps_position, home_position, vehicle_land_detected, position_controller_status,
 * position_controller_landing_status, transponder_report, vehicle_command and parameter_update.
 * The return mode adds rtl_status and rtl_time_estimate; traffic avoidance asks the commander
 * for a return, landing or hold through vehicle_command.
 *
 * Threads: everything runs in the navigator task, except the shell verbs: `fencefile` and
 * `fake_traffic` run in the shell's task under the module lock and the navigator's cycle lock;
 * the navigator task never holds the module lock.
 */
#pragma once

#include "adsb_conflict.h"
#include "geofence.h"
#include "geofence_breach_avoidance.h"
#include "land.h"
#include "loiter.h"
#include "mission.h"
#include "navigator_mode.h"
#include "precland.h"
#include "rtl.h"
#include "takeoff.h"

#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/distance_sensor_mode_change_request.h>
#include <vEDO/topics/geofence_result.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/mission.h>
#include <vEDO/topics/mission_result.h>
#include <vEDO/topics/mode_completed.h>
#include <vEDO/topics/navigator_status.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/position_controller_landing_status.h>
#include <vEDO/topics/position_controller_status.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/transponder_report.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_roi.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/sem.h>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <float.h>
#include <math.h>

class Navigator : public ModuleBase<Navigator>, public ModuleParams, public GeofenceNavigator
{
public:
	Navigator();
	~Navigator() override;

	Navigator(const Navigator &) = delete;
	Navigator &operator=(const Navigator &) = delete;

	static int task_spawn(int argc, char *argv[]);
	static Navigator *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	void run() override;
	int print_status() override;

	/* Loads the geofence file (when there is one) and the parameters; done once when the task
	 * starts, before the first cycle. */
	void start_up();

	/* One cycle after the wake-up: inputs, commands, breach check, mode selection, every mode's
	 * run, publications. Tests call it directly after publishing records. */
	void cycle();

	/* Parameter refresh: the module tree, the position controller's values, the mission mode's
	 * command timeout. */
	void params_update();

	void publish_vehicle_command(vehicle_command_s &vehicle_command);
	void publish_vehicle_command_ack(const vehicle_command_s &cmd, uint8_t result);

	/* Setters. */
	void set_position_setpoint_triplet_updated() { _pos_sp_triplet_updated = true; }
	void set_mission_result_updated() { _mission_result_updated = true; }

	/* Getters. */
	position_setpoint_triplet_s *get_position_setpoint_triplet() { return &_pos_sp_triplet; }
	position_setpoint_triplet_s *get_reposition_triplet() { return &_reposition_triplet; }
	position_setpoint_triplet_s *get_takeoff_triplet() { return &_takeoff_triplet; }

	const home_position_s *get_home_position() override { return &_home_pos; }
	const vehicle_global_position_s *get_global_position() override { return &_global_pos; }
	const vehicle_land_detected_s *get_land_detected() override { return &_land_detected; }
	orb_advert_t *get_mavlink_log_pub() override { return &_mavlink_log_pub; }

	const vehicle_local_position_s *get_local_position() const { return &_local_pos; }
	const vehicle_status_s *get_vstatus() const { return &_vstatus; }
	mission_result_s *get_mission_result() { return &_mission_result; }
	const vehicle_roi_s &get_vroi() const { return _vroi; }
	Geofence &get_geofence() { return *_geofence; }
	Mission &get_mission() { return *_mission; }
	Takeoff &get_takeoff() { return *_takeoff; }
	PrecLand &get_precland() { return *_precland; }
	RTL &get_rtl() { return *_rtl; }
	AdsbConflict &get_adsb_conflict() { return _adsb_conflict; }
	NavigatorMode *get_navigation_mode() const { return _navigation_mode; }

	bool home_alt_valid() const { return _home_pos.valid_alt; }
	bool home_global_position_valid() const { return _home_pos.valid_alt && _home_pos.valid_hpos; }

	float get_loiter_radius() const { return fabsf(_param_nav_loiter_rad.get()); }
	bool get_loiter_counter_clockwise() const { return _param_nav_loiter_rad.get() < -FLT_EPSILON; }
	float get_default_acceptance_radius() const { return _param_nav_acc_rad.get(); }
	float get_acceptance_radius();
	float get_altitude_acceptance_radius();
	float get_cruising_speed() const { return _cruising_speed_current_mode; }
	float get_cruising_throttle() const;
	void set_cruising_speed(float speed = -1.f) { _cruising_speed_current_mode = speed; }
	void reset_cruising_speed() { _cruising_speed_current_mode = -1.f; }
	void set_cruising_throttle(float throttle = NAN) { _mission_throttle = throttle; }
	bool get_yaw_to_be_accepted(float mission_item_yaw) const { return isfinite(mission_item_yaw); }

	bool force_vtol();
	bool abort_landing();

	float get_param_min_ltr_alt() const { return _param_min_ltr_alt.get(); }
	float get_nav_min_gnd_dist_param() const { return _param_nav_min_gnd_dist.get(); }
	float get_takeoff_min_alt() const { return _param_mis_takeoff_alt.get(); }
	float get_yaw_timeout() const { return _param_mis_yaw_tmt.get(); }
	float get_yaw_threshold() const { return _param_mis_yaw_err.get() * 0.017453292f; }
	int get_landing_abort_min_alt() const { return _param_mis_lnd_abrt_alt.get(); }
	float get_vtol_back_trans_deceleration() const { return _param_back_trans_dec_mss; }

	bool is_rotary_wing() const
	{
		return _vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	}
	bool is_fixed_wing() const { return _vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING; }
	bool is_rover() const { return _vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROVER; }
	bool is_armed() const { return _vstatus.arming_state == vehicle_status_s::ARMING_STATE_ARMED; }

	/* The point where a multicopter moving with the current velocity comes to rest. */
	void preproject_stop_point(double &lat, double &lon);

	/* Whether a position may be flown to under the geofence action in force. */
	bool geofence_allows_position(const PositionYawSetpoint &position);

	void reset_position_setpoint(position_setpoint_s &sp);
	void reset_triplets();
	void reset_vroi() { _vroi = {}; }

	void mode_completed(uint8_t nav_state, uint8_t result = mode_completed_s::RESULT_SUCCESS);
	void trigger_hagl_failsafe(uint8_t nav_state);
	void set_mission_failure_heading_timeout();
	void sendWarningDescentStoppedDueToTerrain();

	void acquire_gimbal_control();
	void release_gimbal_control();
	void set_gimbal_neutral();
	void stop_capturing_images();
	void disable_camera_trigger();
	void activate_set_gimbal_neutral_timer(hrt_abstime timestamp);

	/* Operator text (a tab at its end marks a text with an event) and the console line. */
	void operator_text(int severity, const char *text);

	/* The shell's fencefile verb: imports the fence file with the cycle held off. */
	int load_fence_file();

	/* The shell's fake_traffic verb: the fake reports around the current position. */
	void fake_traffic();

private:
	static constexpr int kNavigationModeArraySize = 8;
	static constexpr uint32_t kVehicleCommandQueueLength = 8;
	static constexpr hrt_abstime kGeofenceCheckIntervalUs = 200000;
	static constexpr hrt_abstime kStatusPublicationIntervalUs = 500000;
	static constexpr hrt_abstime kGimbalNeutralDelayUs = 250000;
	static constexpr hrt_abstime kTimerDisarmed = UINT64_MAX;

	void handle_vehicle_command(const vehicle_command_s &cmd);
	void reposition(const vehicle_command_s &cmd);
	// The vehicle's position and heading now, as a setpoint's.
	void set_to_vehicle_position(position_setpoint_s &sp) const;
	// Makes the reposition triplet valid from now: its previous point and current setpoint
	// stamped, no next one, and the loiter after a geofence breach forgotten.
	void finish_reposition(hrt_abstime now);
	void change_altitude(const vehicle_command_s &cmd);
	void orbit(const vehicle_command_s &cmd);
	void takeoff_position(const vehicle_command_s &cmd);
	void set_roi(const vehicle_command_s &cmd);

	void geofence_breach_check();
	void check_traffic();
	void take_traffic_conflict_action();
	void select_mode();
	void neutralize_gimbal_if_control_activated();
	void publish_position_setpoint_triplet();
	void publish_mission_result();
	void publish_navigator_status();
	void publish_distance_sensor_mode_request();
	void publish_vehicle_roi();

	/* Polled handles (file-descriptor style). */
	int _local_pos_sub{-1};
	int _mission_sub{-1};
	int _vehicle_status_sub{-1};

	vEDO::SubscriptionData<position_controller_status_s> _position_controller_status_sub{ORB_ID(position_controller_status)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _global_pos_sub{ORB_ID(vehicle_global_position)};
	vEDO::Subscription _gps_pos_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _home_pos_sub{ORB_ID(home_position)};
	vEDO::Subscription _land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _pos_ctrl_landing_status_sub{ORB_ID(position_controller_landing_status)};
	vEDO::Subscription _traffic_sub{ORB_ID(transponder_report)};
	vEDO::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};

	vEDO::Publication<geofence_result_s> _geofence_result_pub{ORB_ID(geofence_result)};
	vEDO::Publication<mission_result_s> _mission_result_pub{ORB_ID(mission_result)};
	vEDO::Publication<navigator_status_s> _navigator_status_pub{ORB_ID(navigator_status)};
	vEDO::Publication<position_setpoint_triplet_s> _pos_sp_triplet_pub{ORB_ID(position_setpoint_triplet)};
	vEDO::Publication<vehicle_command_ack_s> _vehicle_cmd_ack_pub{ORB_ID(vehicle_command_ack)};
	vEDO::Publication<vehicle_command_s> _vehicle_cmd_pub{ORB_ID(vehicle_command)};
	vEDO::Publication<vehicle_roi_s> _vehicle_roi_pub{ORB_ID(vehicle_roi)};
	vEDO::Publication<mode_completed_s> _mode_completed_pub{ORB_ID(mode_completed)};
	vEDO::PublicationData<distance_sensor_mode_change_request_s> _distance_sensor_mode_change_request_pub{ORB_ID(distance_sensor_mode_change_request)};

	orb_advert_t _mavlink_log_pub{nullptr};

	home_position_s _home_pos{};
	mission_result_s _mission_result{};
	vehicle_global_position_s _global_pos{};
	sensor_gps_s _gps_pos{};
	vehicle_land_detected_s _land_detected{};
	vehicle_local_position_s _local_pos{};
	vehicle_status_s _vstatus{};
	geofence_result_s _geofence_result{};
	navigator_status_s _navigator_status{};
	position_controller_landing_status_s _pos_ctrl_landing_status{};

	position_setpoint_triplet_s _pos_sp_triplet{};
	position_setpoint_triplet_s _reposition_triplet{};
	position_setpoint_triplet_s _takeoff_triplet{};

	vehicle_roi_s _vroi{};

	perf_counter_t _loop_perf{nullptr};

	Geofence *_geofence{nullptr};
	GeofenceBreachAvoidance _gf_breach_avoidance;
	AdsbConflict _adsb_conflict;

	Mission *_mission{nullptr};
	Loiter *_loiter{nullptr};
	Takeoff *_takeoff{nullptr};
	Land *_land{nullptr};
	PrecLand *_precland{nullptr};
	RTL *_rtl{nullptr};

	NavigatorMode *_navigation_mode{nullptr};
	NavigatorMode *_navigation_mode_array[kNavigationModeArraySize] {};

	hrt_abstime _last_geofence_check{0};
	bool _navigator_status_updated{false};
	hrt_abstime _last_navigator_status_publication{0};
	hrt_abstime _wait_for_vehicle_status_timestamp{0};
	bool _geofence_reposition_sent{false};
	hrt_abstime _time_loitering_after_gf_breach{0};
	bool _pos_sp_triplet_updated{false};
	bool _pos_sp_triplet_published_invalid_once{false};
	bool _mission_result_updated{false};
	bool _is_capturing_images{false};
	hrt_abstime _gimbal_neutral_activation_time{kTimerDisarmed};
	vyr_mutex_t _cycle_lock; /* one cycle against the shell's fencefile */

	uint32_t _geofence_id{0};
	uint32_t _safe_points_id{0};

	param_t _handle_back_trans_dec_mss{PARAM_INVALID};
	param_t _handle_mpc_jerk_auto{PARAM_INVALID};
	param_t _handle_mpc_acc_hor{PARAM_INVALID};
	float _param_back_trans_dec_mss{0.f};
	float _param_mpc_jerk_auto{4.f};
	float _param_mpc_acc_hor{3.f};

	float _cruising_speed_current_mode{-1.f};
	float _mission_throttle{NAN};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::NAV_LOITER_RAD>) _param_nav_loiter_rad,
		(ParamFloat<vyr::params::NAV_ACC_RAD>) _param_nav_acc_rad,
		(ParamFloat<vyr::params::NAV_FW_ALT_RAD>) _param_nav_fw_alt_rad,
		(ParamFloat<vyr::params::NAV_FW_ALTL_RAD>) _param_nav_fw_altl_rad,
		(ParamFloat<vyr::params::NAV_MC_ALT_RAD>) _param_nav_mc_alt_rad,
		(ParamInt<vyr::params::NAV_FORCE_VT>) _param_nav_force_vt,
		(ParamInt<vyr::params::NAV_TRAFF_AVOID>) _param_nav_traff_avoid,
		(ParamFloat<vyr::params::NAV_TRAFF_A_HOR>) _param_nav_traff_a_hor_ct,
		(ParamFloat<vyr::params::NAV_TRAFF_A_VER>) _param_nav_traff_a_ver,
		(ParamInt<vyr::params::NAV_TRAFF_COLL_T>) _param_nav_traff_collision_time,
		(ParamFloat<vyr::params::NAV_MIN_LTR_ALT>) _param_min_ltr_alt,
		(ParamFloat<vyr::params::NAV_MIN_GND_DIST>) _param_nav_min_gnd_dist,
		(ParamFloat<vyr::params::MIS_TAKEOFF_ALT>) _param_mis_takeoff_alt,
		(ParamFloat<vyr::params::MIS_YAW_TMT>) _param_mis_yaw_tmt,
		(ParamFloat<vyr::params::MIS_YAW_ERR>) _param_mis_yaw_err,
		(ParamInt<vyr::params::MIS_LND_ABRT_ALT>) _param_mis_lnd_abrt_alt,
		(ParamFloat<vyr::params::MIS_COMMAND_TOUT>) _param_mis_command_tout
	)
};
