// Decides whether the vehicle is armed and which mode it flies, and publishes the result. run()
// repeats cycle(), which first takes in parameters and vehicle state, then settles the mode and
// failsafe, runs the arming checks, handles a command and an action request, and publishes last.
// The steps share _vehicle_status, _actuator_armed and the failsafe flags, and they raise
// _status_changed to have a change checked or published without waiting for the regular interval.
// The order matters, because later steps use what earlier ones wrote in the same cycle.
#define MODULE_NAME "commander"

#include "Commander.hpp"

#include "Arming/ArmAuthorization/ArmAuthorization.h"
#include "commander_text.hpp"
#include "indication.hpp"

#include <lib/mode_util/mode_util.hpp>
#include <lib/parameters/param.h>
#include <vEDO/topics/parameter_update.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/board_reset.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <string.h>

extern "C" int commander_main(int argc, char *argv[]);

namespace
{

constexpr int kTaskPriority = 140;
constexpr int kTaskStack = 3250;
// The longest pause between two runs of the arming checks; a change brings the next run forward.
constexpr hrt_abstime kCheckInterval_us = 100'000;
// The status topics go out at least this often, even when nothing has changed, as far as the cycle
// time allows.
constexpr hrt_abstime kPublishInterval_us = 500'000;

// MAV_TYPE numbers of the vehicle classes.
bool isMultirotor(uint8_t t) { return t == 2 || t == 13 || t == 14 || t == 15; }
bool isRotaryWing(uint8_t t) { return isMultirotor(t) || t == 3 || t == 4; }
bool isVtol(uint8_t t) { return t >= 19 && t <= 23; }
bool isVtolTailsitter(uint8_t t) { return t == 19 || t == 20 || t == 23; }
bool isFixedWing(uint8_t t) { return t == 1; }
bool isGround(uint8_t t) { return t == 10 || t == 11; }

// Carries the -h option from task_spawn() to instantiate(): the task is started without arguments,
// so its own argv does not hold the option.
bool g_hil_requested{false};

} // namespace

// The switch has no default, so a compiler that checks enum switches can point out a reason added
// later. The return at the end covers values outside the enum.
const char *arm_disarm_reason_str(arm_disarm_reason_t reason)
{
	switch (reason) {
	case arm_disarm_reason_t::transition_to_standby: return "";
	case arm_disarm_reason_t::stick_gesture: return "Stick gesture";
	case arm_disarm_reason_t::rc_switch: return "RC switch";
	case arm_disarm_reason_t::command_internal: return "internal command";
	case arm_disarm_reason_t::command_external: return "external command";
	case arm_disarm_reason_t::mission_start: return "mission start";
	case arm_disarm_reason_t::auto_disarm_land: return "landing";
	case arm_disarm_reason_t::auto_disarm_preflight: return "auto preflight disarming";
	case arm_disarm_reason_t::kill_switch: return "kill-switch";
	case arm_disarm_reason_t::lockdown: return "lockdown";
	case arm_disarm_reason_t::failure_detector: return "failure detector";
	case arm_disarm_reason_t::shutdown: return "shutdown request";
	case arm_disarm_reason_t::unit_test: return "unit tests";
	case arm_disarm_reason_t::rc_button: return "RC (button)";
	case arm_disarm_reason_t::failsafe: return "failsafe";
	}

	return "";
}

events::vyr::enums::navigation_mode_t navigation_mode(uint8_t nav_state)
{
	using nm = events::vyr::enums::navigation_mode_t;
	using vs = vehicle_status_s;

	switch (nav_state) {
	case vs::NAVIGATION_STATE_MANUAL: return nm::manual;
	case vs::NAVIGATION_STATE_ALTCTL: return nm::altctl;
	case vs::NAVIGATION_STATE_POSCTL: return nm::posctl;
	case vs::NAVIGATION_STATE_AUTO_MISSION: return nm::auto_mission;
	case vs::NAVIGATION_STATE_AUTO_LOITER: return nm::auto_loiter;
	case vs::NAVIGATION_STATE_AUTO_RTL: return nm::auto_rtl;
	case vs::NAVIGATION_STATE_POSITION_SLOW: return nm::position_slow;
	case vs::NAVIGATION_STATE_ALTITUDE_CRUISE: return nm::altitude_cruise;
	case vs::NAVIGATION_STATE_ACRO: return nm::acro;
	case vs::NAVIGATION_STATE_OFFBOARD: return nm::offboard;
	case vs::NAVIGATION_STATE_STAB: return nm::stab;
	case vs::NAVIGATION_STATE_AUTO_TAKEOFF: return nm::auto_takeoff;
	case vs::NAVIGATION_STATE_AUTO_LAND: return nm::auto_land;
	case vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET: return nm::auto_follow_target;
	case vs::NAVIGATION_STATE_AUTO_PRECLAND: return nm::auto_precland;
	case vs::NAVIGATION_STATE_ORBIT: return nm::orbit;
	case vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF: return nm::auto_vtol_takeoff;
	default:
		// External modes are mapped by their distance from the first one: EXTERNAL1 + 2 gives
		// external1 + 2. This holds as long as both lists number their eight external modes
		// without gaps and in the same order.
		if (nav_state >= vs::NAVIGATION_STATE_EXTERNAL1 && nav_state <= vs::NAVIGATION_STATE_EXTERNAL8) {
			return static_cast<nm>(static_cast<uint8_t>(nm::external1) + (nav_state - vs::NAVIGATION_STATE_EXTERNAL1));
		}

		return nm::unknown;
	}
}

Commander::Commander() : ModuleParams(nullptr)
{
	const hrt_abstime now = hrt_absolute_time();

	// These values stand until the first reports arrive: disarmed, landed, no ground station, and
	// power taken as valid.
	_vehicle_status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
	_vehicle_status.system_id = 1;
	_vehicle_status.component_id = 1;
	_vehicle_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_UNSPECIFIED;
	_vehicle_status.nav_state = _user_mode_intention.get();
	_vehicle_status.nav_state_user_intention = _user_mode_intention.get();
	_vehicle_status.nav_state_timestamp = now;
	_vehicle_status.gcs_connection_lost = true;
	_vehicle_status.power_input_valid = true;

	_vehicle_land_detected.landed = true;
	// Has to be set before updateParameters() below, which reads it to decide whether a VTOL
	// counts as rotary wing or fixed wing.
	_vtol_vehicle_status.vehicle_vtol_state = vtol_vehicle_status_s::VEHICLE_VTOL_STATE_MC;

	// The handles are looked up once here and used by each updateParameters() call, so they have
	// to be ready before the first one.
	_param_mav_type = param_find("MAV_TYPE");
	_param_mav_sys_id = param_find("MAV_SYS_ID");
	_param_mav_comp_id = param_find("MAV_COMP_ID");
	_param_rc_map_fltmode = param_find("RC_MAP_FLTMODE");

	updateParameters();

	_failsafe.setOnNotifyUserCallback(&Commander::onFailsafeNotifyUser, this);
}

Commander::~Commander()
{
	perf_free(_loop_perf);
	perf_free(_preflight_check_perf);
}

void Commander::onFailsafeNotifyUser(void *arg)
{
	// The reason reaches the operator before the failsafe's own text: the report for a ground
	// station that reads the checks' events, and the checks that keep the chosen mode from
	// running for one that shows texts (and for the console).
	Commander *commander = static_cast<Commander *>(arg);
	commander->_health_and_arming_checks.reportIfUnreportedDifferences();
	commander->tellFailedChecks(commander->_user_mode_intention.get(), true, true);
}

// Runs at construction and after each parameter update. A parameter that is missing or cannot be
// read leaves its field as it was.
void Commander::updateParameters()
{
	updateParams();

	int32_t value = 0;

	if (_param_mav_type != PARAM_INVALID && param_get(_param_mav_type, &value) == 0) {
		_vehicle_status.system_type = static_cast<uint8_t>(value);
	}

	if (_param_mav_sys_id != PARAM_INVALID && param_get(_param_mav_sys_id, &value) == 0) {
		_vehicle_status.system_id = static_cast<uint8_t>(value);
	}

	if (_param_mav_comp_id != PARAM_INVALID && param_get(_param_mav_comp_id, &value) == 0) {
		_vehicle_status.component_id = static_cast<uint8_t>(value);
	}

	// Converts seconds to microseconds for the change away from false: a setting of 5 s gives
	// 5'000'000.
	_auto_disarm_killed.set_hysteresis_time_from(false, static_cast<uint64_t>(_param_com_kill_disarm.get() * 1e6f));

	const uint8_t type = _vehicle_status.system_type;
	const bool is_rotary = isRotaryWing(type);
	const bool is_vtol = isVtol(type);
	const bool in_fw = _vtol_vehicle_status.vehicle_vtol_state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW;

	// A VTOL changes class with its flight state: MAV_TYPE 21 counts as rotary wing until the VTOL
	// state is FW, then as fixed wing. A type that fits none of the branches keeps the earlier
	// class, which is UNSPECIFIED after construction.
	if (is_rotary || (is_vtol && !in_fw)) {
		_vehicle_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;

	} else if (isFixedWing(type) || (is_vtol && in_fw)) {
		_vehicle_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;

	} else if (isGround(type)) {
		_vehicle_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROVER;
	}

	_vehicle_status.is_vtol = is_vtol;
	_vehicle_status.is_vtol_tailsitter = isVtolTailsitter(type);

	if (_param_rc_map_fltmode != PARAM_INVALID && param_get(_param_rc_map_fltmode, &value) == 0) {
		_mode_switch_mapped = value > 0;
	}
}

bool Commander::isGroundVehicle() const
{
	return isGround(_vehicle_status.system_type);
}

// Marks the status as changed, so that the first cycle publishes the new state.
void Commander::enable_hil()
{
	_vehicle_status.hil_state = vehicle_status_s::HIL_STATE_ON;
	_status_changed = true;
}

int Commander::task_spawn(int argc, char *argv[])
{
	g_hil_requested = argc > 1 && strcmp(argv[1], "-h") == 0;

	const vyr_task_t id = vyr_task_spawn_cmd("commander", SCHED_DEFAULT, kTaskPriority, kTaskStack, run_trampoline,
			      nullptr);

	if (id < 0) {
		// Clears the task id on failure, so that it does not point to a task that was not started.
		_task_id = -1;
		return -1;
	}

	_task_id = id;
	return wait_until_running();
}

Commander *Commander::instantiate(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	Commander *instance = new Commander();

	if (instance != nullptr && g_hil_requested) {
		instance->enable_hil();
	}

	return instance;
}

void Commander::start_up()
{
	indication::led_init();
	indication::buzzer_init();
	// The 5 s delay of prearm mode 2 counts from here, not from the construction of the object.
	_boot_timestamp = hrt_absolute_time();
	// Hands over the address of system_id, not its value, so a later change of MAV_SYS_ID reaches
	// the authorization without a new init.
	arm_auth_init(&_mavlink_log_pub, &_vehicle_status.system_id);
}

void Commander::shut_down()
{
	indication::rgbled_set_color_and_mode(led_control_s::COLOR_WHITE, led_control_s::MODE_OFF);
	indication::led_deinit();
	indication::buzzer_deinit();
}

void Commander::run()
{
	start_up();

	while (!should_exit()) {
		// cycle() takes at most one command and one action request, and returns true while more
		// are waiting. Skipping the sleep then works off a burst without adding the monitoring
		// interval to each item.
		if (!cycle()) {
			vyr_usleep(COMMANDER_MONITORING_INTERVAL);
		}
	}

	shut_down();
}

bool Commander::cycle()
{
	perf_begin(_loop_perf);

	// Taken before any step can change the flags, so that the comparison near the end of the cycle
	// also sees a kill or disarm made in between.
	const actuator_armed_s actuator_armed_prev = _actuator_armed;
	const hrt_abstime now = hrt_absolute_time();
	_parameters_updated = false;

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		// Copying marks the update as taken; without it updated() would stay true and the
		// parameters would be loaded in each cycle.
		_parameter_update_sub.copy(&update);
		updateParameters();
		_status_changed = true;
		_parameters_updated = true;
	}

	systemPowerUpdate();
	landDetectorUpdate();
	safetyButtonUpdate();
	_multicopter_throw_launch.update(isArmed());
	vtolStatusUpdate();

	// nav_state is still the one from the previous cycle here; it is set again further down in
	// handleModeIntentionAndFailsafe().
	_mission_in_progress = _vehicle_status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION
			       && !_mission_result_sub.get().finished;

	_home_position.update(_param_com_home_en.get(),
			      !isArmed() && _vehicle_land_detected.landed && !_mission_in_progress);

	handleAutoDisarm();

	// Holds the flag as the last arming checks left it; the status LEDs use this copy at the end
	// of the cycle.
	_battery_warning = _failsafe_flags.battery_warning;

	checkForMissionUpdate();
	manualControlCheck();
	offboardControlCheck();
	dataLinkCheck();

	if (_failure_detector.update(_vehicle_status, _vehicle_control_mode)) {
		_vehicle_status.failure_detector_status = _failure_detector.getStatus().value;
		_status_changed = true;
	}

	// Comes before the failsafe step, because it may change the user's chosen mode, which that
	// step reads.
	modeManagementUpdate();

	const bool nav_state_or_failsafe_changed = handleModeIntentionAndFailsafe();

	// With the last run at 10.00 s the next is due at 10.10 s, or earlier when the status, the
	// mode, the failsafe or the mission result changes.
	if (now >= _last_health_and_arming_check + kCheckInterval_us || _status_changed || nav_state_or_failsafe_changed
	    || _mission_result_changed) {
		_last_health_and_arming_check = now;
		_mission_result_changed = false;
		perf_begin(_preflight_check_perf);
		_health_and_arming_checks.update();
		// Asks about the mode that the failsafe step has just settled, which may differ from the
		// one the user chose.
		const bool pass = _health_and_arming_checks.canArm(_vehicle_status.nav_state);

		if (pass != _vehicle_status.pre_flight_checks_pass) {
			_vehicle_status.pre_flight_checks_pass = pass;
			// Lets publishStatus() send the new answer in this same cycle.
			_status_changed = true;
		}

		// A ground station shows whether the vehicle is ready; the console hears it too: when
		// the checks first pass after boot, and whenever the answer changes after that while
		// disarmed (armed, the arming answer is not the pilot's concern).
		if (!isArmed() && pass != _preflight_check_told) {
			_preflight_check_told = pass;
			preflight_check_text(pass);
		}

		perf_end(_preflight_check_perf);
	}

	handleCommandsFromModeExecutors();

	if (_vehicle_command_sub.updated()) {
		// Read before copy(), which moves the generation on. A step from 7 to 9 means that message
		// 8 was overwritten before it was read; the loss is logged and the newer command is still
		// handled.
		const uint32_t last_generation = _vehicle_command_sub.get_last_generation();
		vehicle_command_s cmd;

		if (_vehicle_command_sub.copy(&cmd)) {
			if (_vehicle_command_sub.get_last_generation() != last_generation + 1) {
				VYR_ERR("vehicle_command lost, generation %u -> %u", static_cast<unsigned>(last_generation),
					static_cast<unsigned>(_vehicle_command_sub.get_last_generation()));
			}

			if (handle_command(cmd)) {
				_status_changed = true;
			}
		}
	}

	// Handled after the command, so when both arrive in one cycle the action request acts on the
	// state the command left. Lost messages are found by the same generation count.
	if (_action_request_sub.updated()) {
		const uint32_t last_generation = _action_request_sub.get_last_generation();
		action_request_s action_request;

		if (_action_request_sub.copy(&action_request)) {
			if (_action_request_sub.get_last_generation() != last_generation + 1) {
				VYR_ERR("action_request lost, generation %u -> %u", static_cast<unsigned>(last_generation),
					static_cast<unsigned>(_action_request_sub.get_last_generation()));
			}

			executeActionRequest(action_request);
		}
	}

	// Filled in after the command and the action request, so that arming or disarming reaches the
	// outputs in the same cycle. kill is not set here: executeActionRequest() keeps it.
	_actuator_armed.armed = isArmed();
	_actuator_armed.prearmed = getPrearmState();
	// Stays true while armed, even if a check fails in flight.
	_actuator_armed.ready_to_arm = _vehicle_status.pre_flight_checks_pass || isArmed();
	_actuator_armed.lockdown = _multicopter_throw_launch.isThrowLaunchInProgress();
	_actuator_armed.termination = _vehicle_status.nav_state == vehicle_status_s::NAVIGATION_STATE_TERMINATION;

	// Acts on the change into termination, so the parachute command goes out once and not in each
	// cycle; a disarmed vehicle does not send it.
	if (!actuator_armed_prev.termination && _actuator_armed.termination && isArmed()) {
		send_parachute_command();
	}

	// Compares the flags one by one and leaves out the timestamp, which differs after each
	// publication and would force a new one each time.
	const bool armed_flags_changed = actuator_armed_prev.armed != _actuator_armed.armed
					 || actuator_armed_prev.prearmed != _actuator_armed.prearmed
					 || actuator_armed_prev.ready_to_arm != _actuator_armed.ready_to_arm
					 || actuator_armed_prev.lockdown != _actuator_armed.lockdown
					 || actuator_armed_prev.kill != _actuator_armed.kill
					 || actuator_armed_prev.termination != _actuator_armed.termination
					 || actuator_armed_prev.in_esc_calibration_mode != _actuator_armed.in_esc_calibration_mode;

	publishStatus(nav_state_or_failsafe_changed || armed_flags_changed);

	checkWorkerThread();
	updateTunes();
	control_status_leds(_status_changed, _battery_warning);
	// Cleared only after the publication and the LEDs have used it; clearing it earlier would hide
	// this cycle's changes from them.
	_status_changed = false;

	// Once per cycle this expires an approval or takes the authorizer's answer. It runs after the
	// command handling, so an answer it takes here counts from the next cycle's arming attempt.
	arm_auth_update(now, _parameters_updated);

	vyr_indicate_external_reset_lockout(CommanderArmed, isArmed());

	perf_end(_loop_perf);

	return _vehicle_command_sub.updated() || _action_request_sub.updated();
}

void Commander::publishStatus(bool force)
{
	const hrt_abstime now = hrt_absolute_time();

	// _vehicle_status.timestamp is the time of the last publication: after one at 10.0 s the next
	// follows at 10.5 s unless a change or the caller asks for it sooner.
	if (!(now >= _vehicle_status.timestamp + kPublishInterval_us || _status_changed || force)) {
		return;
	}

	_actuator_armed.timestamp = now;
	_actuator_armed_pub.publish(_actuator_armed);

	// Starts from an empty record, so that no flag of the previous mode survives. The flags for
	// nav_state are filled in first, and the mode management may then change them.
	_vehicle_control_mode = {};
	mode_util::getVehicleControlMode(_vehicle_status.nav_state, _vehicle_status.vehicle_type,
					 _offboard_control_mode_sub.get(), _vehicle_control_mode);
	_mode_management.updateControlMode(_vehicle_status.nav_state, _vehicle_control_mode);
	_vehicle_control_mode.flag_armed = isArmed();
	// Derived after updateControlMode(), because it depends on the final flags. It needs a
	// rotary-wing vehicle and at least one of altitude, climb rate, position, velocity or
	// acceleration control; attitude or rate control alone leaves it false.
	_vehicle_control_mode.flag_multicopter_position_control_enabled =
		_vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING
		&& (_vehicle_control_mode.flag_control_altitude_enabled || _vehicle_control_mode.flag_control_climb_rate_enabled
		    || _vehicle_control_mode.flag_control_position_enabled || _vehicle_control_mode.flag_control_velocity_enabled
		    || _vehicle_control_mode.flag_control_acceleration_enabled);
	_vehicle_control_mode.timestamp = now;
	_vehicle_control_mode_pub.publish(_vehicle_control_mode);

	// The mode masks are part of the status record, so they have to be filled in before it is
	// published below.
	_mode_management.getModeStatus(_vehicle_status.valid_nav_states_mask, _vehicle_status.can_set_nav_states_mask);
	_vehicle_status.timestamp = now;
	_vehicle_status_pub.publish(_vehicle_status);

	const auto &fd = _failure_detector.getStatusFlags();
	failure_detector_status_s fd_status{};
	fd_status.fd_roll = fd.roll;
	fd_status.fd_pitch = fd.pitch;
	fd_status.fd_alt = fd.alt;
	fd_status.fd_ext = fd.ext;
	fd_status.fd_arm_escs = fd.arm_escs;
	fd_status.fd_battery = fd.battery;
	fd_status.fd_imbalanced_prop = fd.imbalanced_prop;
	fd_status.fd_motor = fd.motor;
	fd_status.imbalanced_prop_metric = _failure_detector.getImbalancedPropMetric();
	fd_status.motor_failure_mask = _failure_detector.getMotorFailures();
	fd_status.motor_stop_mask = _failure_detector.getMotorStopMask();
	fd_status.timestamp = now;
	_failure_detector_status_pub.publish(fd_status);
}

void Commander::modeManagementUpdate()
{
	ModeManagement::UpdateRequest request{};
	_mode_management.update(isArmed(), _vehicle_status.nav_state_user_intention, request);

	// A mode requested by the mode management is taken over only while disarmed; in flight the
	// user's choice stays as it is.
	if (!isArmed() && request.change_user_intended_nav_state) {
		_user_mode_intention.change(request.user_intended_nav_state);
	}

	if (request.control_setpoint_update) {
		_status_changed = true;
	}
}

// Settles two modes: nav_state_user_intention is what the user wants, and nav_state is what runs
// once the failsafe has had its say. Returns true when the running mode, the failsafe action or
// the deferral state differs from before, which makes cycle() run the checks and publish at once.
bool Commander::handleModeIntentionAndFailsafe()
{
	const uint8_t prev_nav_state = _vehicle_status.nav_state;
	const FailsafeBase::Action prev_failsafe_action = _failsafe.selectedAction();
	const uint8_t prev_failsafe_defer_state = _vehicle_status.failsafe_defer_state;

	FailsafeBase::State state{};
	state.armed = isArmed();
	state.user_intended_mode = _user_mode_intention.get();
	state.vehicle_type = _vehicle_status.vehicle_type;
	state.vtol_in_transition_mode = _vehicle_status.in_transition_mode;
	state.mission_finished = _mission_result_sub.get().finished;

	// Reading the flag also clears it, so one mode change by the user counts in a single failsafe
	// update.
	bool had_mode_change = _user_mode_intention.getHadModeChangeAndClear();
	const uint8_t updated_user_intended_mode = _failsafe.update(hrt_absolute_time(), state, had_mode_change,
			_failsafe_user_override_request, _failsafe_flags);
	// The override request is valid for one update; left set, it would act again in the next
	// cycle.
	_failsafe_user_override_request = false;

	if (updated_user_intended_mode != _user_mode_intention.get()) {
		_user_mode_intention.change(updated_user_intended_mode, ModeChangeSource::User, false, true);
		// Clears the flag that the change above may have raised, so that the next cycle does not
		// take the failsafe's own change for one made by the user.
		_user_mode_intention.getHadModeChangeAndClear();
	}

	const FailsafeBase::Action action = _failsafe.selectedAction();
	// Relies on the order of the Action enum: values up to Warn leave the chosen mode alone, and
	// those above it count as a failsafe. The same comparison is used for the status below and in
	// print_status().
	_mode_management.setFailsafeState(action > FailsafeBase::Action::Warn);

	_vehicle_status.nav_state_user_intention = _mode_management.getNavStateReplacementIfValid(_user_mode_intention.get(),
			false);
	_vehicle_status.nav_state = _mode_management.getNavStateReplacementIfValid(
					    FailsafeBase::modeFromAction(action, _user_mode_intention.get()));
	_vehicle_status.executor_in_charge = static_cast<uint8_t>(_mode_management.modeExecutorInCharge());

	switch (action) {
	case FailsafeBase::Action::Disarm:
		disarm(arm_disarm_reason_t::failsafe, true);
		break;

	case FailsafeBase::Action::Terminate:
		// Replaces the mode set above, so this switch has to come after that assignment and before
		// the timestamp comparison below.
		_vehicle_status.nav_state = vehicle_status_s::NAVIGATION_STATE_TERMINATION;
		break;

	default:
		break;
	}

	_vehicle_status.failsafe = action > FailsafeBase::Action::Warn;
	_vehicle_status.failsafe_and_user_took_over = _failsafe.userTakeoverActive();

	// Compared after the termination case, so that the timestamp moves only when the final mode
	// differs from the previous cycle's.
	if (prev_nav_state != _vehicle_status.nav_state) {
		_vehicle_status.nav_state_timestamp = hrt_absolute_time();
	}

	// The overrides belong to the mode now settled. The deferral passed on here comes after this
	// cycle's failsafe update, so it counts from the next one.
	_mode_management.updateActiveConfigOverrides(_vehicle_status.nav_state, _config_overrides);
	_failsafe.deferFailsafes(_config_overrides.defer_failsafes, _config_overrides.defer_failsafes_timeout_s);

	// The order matters: a failsafe being held back right now is reported ahead of the mere
	// permission to defer.
	if (_failsafe.failsafeDeferred()) {
		_vehicle_status.failsafe_defer_state = vehicle_status_s::FAILSAFE_DEFER_STATE_WOULD_FAILSAFE;

	} else if (_failsafe.getDeferFailsafes()) {
		_vehicle_status.failsafe_defer_state = vehicle_status_s::FAILSAFE_DEFER_STATE_ENABLED;

	} else {
		_vehicle_status.failsafe_defer_state = vehicle_status_s::FAILSAFE_DEFER_STATE_DISABLED;
	}

	return prev_nav_state != _vehicle_status.nav_state || prev_failsafe_action != action
	       || prev_failsafe_defer_state != _vehicle_status.failsafe_defer_state;
}

void Commander::executeActionRequest(const action_request_s &action_request)
{
	// Relies on the numbering of the sources: those up to SOURCE_RC_MODE_SLOT come from the remote
	// control.
	const bool from_rc = action_request.source <= action_request_s::SOURCE_RC_MODE_SLOT;

	// Calibrating moves sticks and switches through their range, which must not arm, kill or
	// change the mode. Requests from other sources still pass.
	if (_vehicle_status.rc_calibration_in_progress && from_rc) {
		return;
	}

	// Stays in place for a source without a case below, and has an empty text in
	// arm_disarm_reason_str().
	arm_disarm_reason_t reason = arm_disarm_reason_t::transition_to_standby;

	switch (action_request.source) {
	case action_request_s::SOURCE_STICK_GESTURE: reason = arm_disarm_reason_t::stick_gesture; break;

	case action_request_s::SOURCE_RC_SWITCH: reason = arm_disarm_reason_t::rc_switch; break;

	case action_request_s::SOURCE_RC_BUTTON: reason = arm_disarm_reason_t::rc_button; break;

	default: break;
	}

	switch (action_request.action) {
	case action_request_s::ACTION_DISARM:
		disarm(reason);
		break;

	case action_request_s::ACTION_ARM:
		arm(reason);
		break;

	case action_request_s::ACTION_TOGGLE_ARMING:
		// The toggle is decided by the state at the time of handling, so two toggles in a row arm
		// and disarm again if both are accepted.
		if (isArmed()) {
			disarm(reason);

		} else {
			arm(reason);
		}

		break;

	case action_request_s::ACTION_UNKILL:
		// Acts only on a change, so a repeated request gives no second text or event. ACTION_KILL
		// below does the same.
		if (_actuator_armed.kill) {
			commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Kill disengaged\t");
			/* EVENT
			 * The kill switch was released: the outputs may run again.
			 */
			events::send(events::ID("commander_kill_sw_disengaged"), events::LogLevel::Info, "Kill-switch disengaged");
			_actuator_armed.kill = false;
			_status_changed = true;
		}

		break;

	case action_request_s::ACTION_KILL:
		if (!_actuator_armed.kill) {
			const bool landed = _vehicle_land_detected.landed;
			// On the ground a kill is plain information; in the air it stops the motors in flight
			// and is reported as critical.
			commander_text(&_mavlink_log_pub, landed ? MAVLINK_LOG_SEVERITY_INFO : MAVLINK_LOG_SEVERITY_CRITICAL,
				       "Kill engaged\t");
			/* EVENT
			 * The kill switch stops every output at once.
			 */
			events::send(events::ID("commander_kill_sw_engaged"),
			{landed ? events::LogLevel::Info : events::LogLevel::Critical, events::LogLevel::Info}, "Kill-switch engaged");
			_actuator_armed.kill = true;
			_status_changed = true;
		}

		break;

	case action_request_s::ACTION_SWITCH_MODE:
		if (!_user_mode_intention.change(action_request.mode)) {
			printRejectMode(action_request.mode);
		}

		break;

	case action_request_s::ACTION_TERMINATION:
		_user_mode_intention.change(vehicle_status_s::NAVIGATION_STATE_TERMINATION);
		break;

	default:
		// The VTOL transitions are the VTOL module's.
		break;
	}
}

// Mode 1 needs a safety button that exists and has been switched off, so a vehicle without one
// does not prearm. Mode 2 prearms more than 5 s after start_up(). Other values, 0 included, do not
// prearm, and a running calibration overrules them all.
bool Commander::getPrearmState() const
{
	if (_vehicle_status.calibration_enabled) {
		return false;
	}

	switch (_param_com_prearm_mode.get()) {
	case 1:
		return _safety.isButtonAvailable() && _safety.isSafetyOff();

	case 2:
		return hrt_elapsed_time(&_boot_timestamp) > 5'000'000;

	default:
		return false;
	}
}

// Goes out as an ordinary vehicle_command addressed to a component of this same vehicle, with the
// commander as its source. The release tune is set along with it.
void Commander::send_parachute_command()
{
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_PARACHUTE;
	cmd.param1 = static_cast<float>(vehicle_command_s::PARACHUTE_ACTION_RELEASE);
	cmd.target_system = _vehicle_status.system_id;
	cmd.target_component = 161; // the parachute's component id
	cmd.source_system = _vehicle_status.system_id;
	cmd.source_component = _vehicle_status.component_id;
	cmd.timestamp = hrt_absolute_time();
	_vehicle_command_pub.publish(cmd);

	indication::set_tune_override(tune_control_s::TUNE_ID_PARACHUTE_RELEASE);
}

int Commander::print_status()
{
	VYR_INFO("%s", isArmed() ? "Armed" : "Disarmed");
	// The remainder keeps the index inside the name table even for a state number beyond its end.
	VYR_INFO("navigation mode: %s", mode_util::nav_state_names[_vehicle_status.nav_state % mode_util::kNavStateCount]);
	VYR_INFO("user intended navigation mode: %s",
		 mode_util::nav_state_names[_vehicle_status.nav_state_user_intention % mode_util::kNavStateCount]);
	VYR_INFO("in failsafe: %s", _failsafe.selectedAction() > FailsafeBase::Action::Warn ? "yes" : "no");
	_mode_management.printStatus();
	perf_print_counter(_loop_perf);
	perf_print_counter(_preflight_check_perf);
	return 0;
}

int commander_main(int argc, char *argv[])
{
	return Commander::main(argc, argv);
}
