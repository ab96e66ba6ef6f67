/*
 * Commander: the vehicle's state machine, in its own task ("commander", woken every 10 ms, or at
 * once while commands are queued). Each cycle it gathers the inputs (power, land detector,
 * safety button, throw launch, VTOL state, mission result, manual control, offboard signal,
 * links), keeps home, auto-disarms, runs the failure detector, mode management, the user's mode
 * intention and the failsafe state machine, evaluates the health and arming checks (every
 * 100 ms, or at once on a change), handles one vehicle_command and one action_request, and
 * publishes the result; then tunes and LEDs.
 *
 * Publishes vehicle_status, actuator_armed, vehicle_control_mode and failure_detector_status (at
 * least every 500 ms, and at once on any change), vehicle_command_ack for every command it
 * handles, vehicle_command (the parachute release, forwarded executor commands), actuator_test,
 * home_position (HomePosition), led_control / tune_control (indication), operator texts and
 * events.
 *
 * Reads action_request, cpuload, iridiumsbd_status, manual_control_setpoint, system_power,
 * vehicle_command, vehicle_command_mode_executor, vehicle_land_detected, vtol_vehicle_status,
 * parameter_update, telemetry_status (all instances), mission_result, offboard_control_mode,
 * battery_status; and, through its parts, every input of the checks, home and failure detector.
 *
 * Arming and disarming go only through arm() and disarm(). The shell verbs (custom_command) run
 * in the shell's task and only publish vehicle_command records, as a ground station would.
 */
#pragma once

#include "HealthAndArmingChecks/HealthAndArmingChecks.hpp"
#include "HomePosition.hpp"
#include "ModeManagement.hpp"
#include "MulticopterThrowLaunch/MulticopterThrowLaunch.hpp"
#include "Safety.hpp"
#include "UserModeIntention.hpp"
#include "failsafe/failsafe.h"
#include "failure_detector/FailureDetector.hpp"
#include "worker_thread.hpp"

#include <drivers/drv_hrt.h>
#include <lib/hysteresis/hysteresis.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/action_request.h>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_test.h>
#include <vEDO/topics/config_overrides.h>
#include <vEDO/topics/cpuload.h>
#include <vEDO/topics/failure_detector_status.h>
#include <vEDO/topics/iridiumsbd_status.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/mission_result.h>
#include <vEDO/topics/offboard_control_mode.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/system_power.h>
#include <vEDO/topics/telemetry_status.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vtol_vehicle_status.h>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <math.h>
#include <stdint.h>

namespace events
{
namespace vyr
{
namespace enums
{

// EVENT ENUM: why the vehicle was armed or disarmed
enum class arm_disarm_reason_t : uint8_t {
	transition_to_standby = 0, //
	stick_gesture = 1, // Stick gesture
	rc_switch = 2, // RC switch
	command_internal = 3, // internal command
	command_external = 4, // external command
	mission_start = 5, // mission start
	auto_disarm_land = 6, // landing
	auto_disarm_preflight = 7, // auto preflight disarming
	kill_switch = 8, // kill-switch
	lockdown = 9, // lockdown
	failure_detector = 10, // failure detector
	shutdown = 11, // shutdown request
	unit_test = 12, // unit tests
	rc_button = 13, // RC (button)
	failsafe = 14, // failsafe
};

// EVENT ENUM: navigation modes of the commander
enum class navigation_mode_t : uint8_t {
	manual = 0, // Manual
	altctl = 1, // Altitude
	posctl = 2, // Position
	auto_mission = 3, // Mission
	auto_loiter = 4, // Hold
	auto_rtl = 5, // Return
	acro = 6, // Acro
	offboard = 7, // Offboard
	stab = 8, // Stabilized
	position_slow = 9, // Position Slow
	auto_takeoff = 10, // Takeoff
	auto_land = 11, // Land
	auto_follow_target = 12, // Follow Target
	auto_precland = 13, // Precision Landing
	orbit = 14, // Orbit
	auto_vtol_takeoff = 15, // VTOL Takeoff
	external1 = 16, // External 1
	external2 = 17, // External 2
	external3 = 18, // External 3
	external4 = 19, // External 4
	external5 = 20, // External 5
	external6 = 21, // External 6
	external7 = 22, // External 7
	external8 = 23, // External 8
	altitude_cruise = 24, // Altitude Cruise
	unknown = 255, // [Unknown]
};

} // namespace enums
} // namespace vyr
} // namespace events

using arm_disarm_reason_t = events::vyr::enums::arm_disarm_reason_t;

enum class transition_result_t : int8_t {
	TRANSITION_DENIED = -1,
	TRANSITION_NOT_CHANGED = 0,
	TRANSITION_CHANGED = 1,
};

/* The operator text of an arm/disarm reason ("" for values without one). */
const char *arm_disarm_reason_str(arm_disarm_reason_t reason);

/* The event enumeration value of a nav state (unknown for those without one). */
events::vyr::enums::navigation_mode_t navigation_mode(uint8_t nav_state);

class Commander : public ModuleBase<Commander>, public ModuleParams
{
public:
	static constexpr hrt_abstime COMMANDER_MONITORING_INTERVAL = 10'000;

	Commander();
	~Commander() override;

	static int task_spawn(int argc, char *argv[]);
	static Commander *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	void run() override;
	int print_status() override;

	/* The loop's start: LEDs, tunes, boot time, arm authorization. */
	void start_up();
	/* One cycle; whether another command or action request waits (no sleep then). */
	bool cycle();
	/* The loop's end: LED off, LEDs and tunes closed. */
	void shut_down();

	/* With -h at start: hardware-in-the-loop input. */
	void enable_hil();

	transition_result_t arm(arm_disarm_reason_t calling_reason, bool run_preflight_checks = true);
	transition_result_t disarm(arm_disarm_reason_t calling_reason, bool forced = false);

	/* Handles a command; false only when it is addressed to another system or component. */
	bool handle_command(const vehicle_command_s &cmd);

	const vehicle_status_s &vehicleStatus() const { return _vehicle_status; }
	const actuator_armed_s &actuatorArmed() const { return _actuator_armed; }
	const vehicle_control_mode_s &vehicleControlMode() const { return _vehicle_control_mode; }
	HomePosition &homePosition() { return _home_position; }
	const MulticopterThrowLaunch &throwLaunch() const { return _multicopter_throw_launch; }
	hrt_abstime lastHealthAndArmingCheck() const { return _last_health_and_arming_check; }

private:
	/* The long jobs (calibrations, parameter storage), run one at a time on _worker_thread. */
	using WorkerJob = WorkerThread::Request;

	/* A job in progress or its result not yet collected. */
	bool workerBusy() const { return _worker_thread.isBusy(); }
	void startWorkerJob(WorkerJob job) { _worker_thread.startTask(job); }
	void setWorkerMagQuickData(float heading_rad, float lat, float lon);

	void updateParameters();
	void answer_command(const vehicle_command_s &cmd, uint8_t result);
	void printRejectMode(uint8_t nav_state);
	uint8_t handleCommandActuatorTest(const vehicle_command_s &cmd);
	void handleCommandsFromModeExecutors();
	void handleCommandSetMode(const vehicle_command_s &cmd);
	void handleCommandSetHome(const vehicle_command_s &cmd);
	void handleCommandCalibration(const vehicle_command_s &cmd);
	void handleCommandStorage(const vehicle_command_s &cmd);
	void handleCommandReboot(const vehicle_command_s &cmd);
	void handleCommandStandardMode(const vehicle_command_s &cmd);
	void handleCommandMissionStart(const vehicle_command_s &cmd);
	void handleCommandArmDisarm(const vehicle_command_s &cmd);
	void handleCommandFixedMagCalYaw(const vehicle_command_s &cmd);
	/* Answers a mode change: accepted, or refused with the refused-mode text. */
	void answerModeChange(const vehicle_command_s &cmd, bool changed, uint8_t nav_state, bool print_reject = true);

	void systemPowerUpdate();
	void landDetectorUpdate();
	void safetyButtonUpdate();
	void vtolStatusUpdate();
	void handleAutoDisarm();
	void checkForMissionUpdate();
	void manualControlCheck();
	void offboardControlCheck();
	void dataLinkCheck();

	bool handleModeIntentionAndFailsafe();
	void modeManagementUpdate();
	void executeActionRequest(const action_request_s &action_request);
	bool getPrearmState() const;
	void send_parachute_command();
	void publishStatus(bool force);
	void checkWorkerThread();
	void updateTunes();
	void control_status_leds(bool changed, uint8_t battery_warning);

	bool isArmed() const { return _vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED; }
	bool isGroundVehicle() const;
	static void onFailsafeNotifyUser(void *arg);

	/* Tells the operator which checks keep nav_state from arming ("Preflight Fail: " each) or, with
	 * running, from running, one critical text each as the last evaluation found them: on the
	 * console, and with to_station on the ground station too (the first few, then how many more). */
	void tellFailedChecks(uint8_t nav_state, bool running, bool to_station);

	vehicle_status_s _vehicle_status{};
	Failsafe _failsafe_instance{this};
	FailsafeBase &_failsafe{_failsafe_instance};
	FailureDetector _failure_detector{this};
	HealthAndArmingChecks _health_and_arming_checks{this, _vehicle_status};
	MulticopterThrowLaunch _multicopter_throw_launch{this};
	Safety _safety{};
	ModeManagement _mode_management{_health_and_arming_checks.externalChecks()};
	UserModeIntention _user_mode_intention{_vehicle_status, _health_and_arming_checks, &_mode_management};
	const failsafe_flags_s &_failsafe_flags{_health_and_arming_checks.failsafeFlags()};
	HomePosition _home_position{this, _failsafe_flags};
	config_overrides_s _config_overrides{};

	systemlib::Hysteresis _auto_disarm_landed{false};
	systemlib::Hysteresis _auto_disarm_killed{false};

	hrt_abstime _datalink_last_heartbeat_open_drone_id_system{0};
	hrt_abstime _datalink_last_heartbeat_gcs{0};
	hrt_abstime _datalink_last_heartbeat_onboard_controller{0};
	hrt_abstime _datalink_last_heartbeat_parachute_system{0};
	hrt_abstime _last_print_mode_reject_time{0};
	hrt_abstime _high_latency_datalink_timestamp{0};
	hrt_abstime _high_latency_datalink_lost{0};
	hrt_abstime _high_latency_datalink_regained{0};
	hrt_abstime _boot_timestamp{0};
	hrt_abstime _last_disarmed_timestamp{0};
	hrt_abstime _overload_start{0};
	hrt_abstime _led_armed_state_toggle{0};
	hrt_abstime _led_overload_toggle{0};
	hrt_abstime _last_health_and_arming_check{0};

	uint8_t _battery_warning{0};
	bool _failsafe_user_override_request{false};
	bool _open_drone_id_system_lost{true};
	bool _onboard_controller_lost{false};
	bool _parachute_system_lost{true};
	bool _last_overload{false};
	bool _last_overload_shown{false};
	bool _mode_switch_mapped{false};
	bool _is_throttle_above_center{false};
	bool _is_throttle_low{false};
	bool _arm_tune_played{false};
	bool _have_taken_off_since_arming{false};
	bool _status_changed{true};
	bool _mission_result_changed{false}; // the checks see a new mission verdict at once
	bool _preflight_check_told{false}; // the preflight checks' answer last told on the console
	bool _mission_in_progress{false};
	bool _parameters_updated{false};

	vehicle_land_detected_s _vehicle_land_detected{};
	actuator_armed_s _actuator_armed{};
	vehicle_control_mode_s _vehicle_control_mode{};
	vtol_vehicle_status_s _vtol_vehicle_status{};

	vEDO::Subscription _action_request_sub{ORB_ID(action_request)};
	vEDO::Subscription _cpuload_sub{ORB_ID(cpuload)};
	vEDO::Subscription _iridiumsbd_status_sub{ORB_ID(iridiumsbd_status)};
	vEDO::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	vEDO::Subscription _system_power_sub{ORB_ID(system_power)};
	vEDO::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	vEDO::Subscription _vehicle_command_mode_executor_sub{ORB_ID(vehicle_command_mode_executor)};
	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _vtol_vehicle_status_sub{ORB_ID(vtol_vehicle_status)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1'000'000};
	vEDO::SubscriptionMultiArray<telemetry_status_s> _telemetry_status_subs{ORB_ID::telemetry_status};
	vEDO::SubscriptionData<mission_result_s> _mission_result_sub{ORB_ID(mission_result)};
	vEDO::SubscriptionData<offboard_control_mode_s> _offboard_control_mode_sub{ORB_ID(offboard_control_mode)};

	vEDO::Publication<actuator_armed_s> _actuator_armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<actuator_test_s> _actuator_test_pub{ORB_ID(actuator_test)};
	vEDO::Publication<failure_detector_status_s> _failure_detector_status_pub{ORB_ID(failure_detector_status)};
	vEDO::Publication<vehicle_command_ack_s> _vehicle_command_ack_pub{ORB_ID(vehicle_command_ack)};
	vEDO::Publication<vehicle_command_s> _vehicle_command_pub{ORB_ID(vehicle_command)};
	vEDO::Publication<vehicle_control_mode_s> _vehicle_control_mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<vehicle_status_s> _vehicle_status_pub{ORB_ID(vehicle_status)};
	orb_advert_t _mavlink_log_pub{nullptr};

	perf_counter_t _loop_perf{perf_alloc(PC_ELAPSED, "commander: cycle")};
	perf_counter_t _preflight_check_perf{perf_alloc(PC_ELAPSED, "commander: preflight check")};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::COM_DISARM_LAND>) _param_com_disarm_land,
		(ParamFloat<vyr::params::COM_DISARM_PRFLT>) _param_com_disarm_prflt,
		(ParamBool<vyr::params::COM_DISARM_MAN>) _param_com_disarm_man,
		(ParamInt<vyr::params::COM_DL_LOSS_T>) _param_com_dl_loss_t,
		(ParamInt<vyr::params::COM_HLDL_LOSS_T>) _param_com_hldl_loss_t,
		(ParamInt<vyr::params::COM_HLDL_REG_T>) _param_com_hldl_reg_t,
		(ParamBool<vyr::params::COM_HOME_EN>) _param_com_home_en,
		(ParamBool<vyr::params::COM_HOME_IN_AIR>) _param_com_home_in_air,
		(ParamInt<vyr::params::COM_FLT_PROFILE>) _param_com_flt_profile,
		(ParamBool<vyr::params::COM_FORCE_SAFETY>) _param_com_force_safety,
		(ParamFloat<vyr::params::COM_KILL_DISARM>) _param_com_kill_disarm,
		(ParamBool<vyr::params::COM_MOT_TEST_EN>) _param_com_mot_test_en,
		(ParamFloat<vyr::params::COM_OBC_LOSS_T>) _param_com_obc_loss_t,
		(ParamInt<vyr::params::COM_PREARM_MODE>) _param_com_prearm_mode,
		(ParamInt<vyr::params::COM_RC_OVERRIDE>) _param_com_rc_override,
		(ParamFloat<vyr::params::COM_SPOOLUP_TIME>) _param_com_spoolup_time,
		(ParamInt<vyr::params::COM_FLIGHT_UUID>) _param_com_flight_uuid,
		(ParamInt<vyr::params::COM_TAKEOFF_ACT>) _param_com_takeoff_act,
		(ParamFloat<vyr::params::COM_CPU_MAX>) _param_com_cpu_max
	)

	param_t _param_mav_type{PARAM_INVALID};
	param_t _param_mav_sys_id{PARAM_INVALID};
	param_t _param_mav_comp_id{PARAM_INVALID};
	param_t _param_rc_map_fltmode{PARAM_INVALID};

	// Last, so destroyed first: a stop waits for a running job while everything else still exists.
	WorkerThread _worker_thread{};
};
