// The commander's input monitors: each folds one input into the vehicle state once per cycle.
#define MODULE_NAME "commander"

#include "Commander.hpp"

#include "commander_text.hpp"
#include "indication.hpp"

#include <vEDO/topics/iridiumsbd_status.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/system_power.h>
#include <vEDO/topics/tune_control.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

namespace
{
// Silence in microseconds (3 s) after which dataLinkCheck() gives up the parachute or remote ID
// system. The other links take their limits from parameters.
constexpr hrt_abstime kPeerSystemLossTime_us = 3'000'000;
}

void Commander::systemPowerUpdate()
{
	system_power_s system_power;

	// A record one second old or older is consumed but not used, so the previous verdict stands.
	if (_system_power_sub.update(&system_power) && hrt_elapsed_time(&system_power.timestamp) < 1'000'000) {
		// Invalid only when the servo rail has power while neither USB nor a power brick is valid.
		// An unpowered servo rail counts as valid.
		_vehicle_status.power_input_valid = !system_power.servo_valid || system_power.usb_connected
						    || system_power.brick_valid;
	}
}

void Commander::landDetectorUpdate()
{
	// Must be read before update() overwrites the copy, or no edge could be seen.
	const bool was_landed = _vehicle_land_detected.landed;

	// The update comes first in the test so that the copy stays fresh while disarmed. A landing or
	// takeoff edge seen while disarmed is absorbed without a message.
	if (!_vehicle_land_detected_sub.update(&_vehicle_land_detected) || !isArmed()) {
		return;
	}

	const bool just_took_off = was_landed && !_vehicle_land_detected.landed;

	if (!was_landed && _vehicle_land_detected.landed) {
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Landing detected\t");
		/* EVENT
		 */
		events::send(events::ID("commander_landing_detected"), events::LogLevel::Info, "Landing detected");

	} else if (just_took_off) {
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Takeoff detected\t");
		/* EVENT
		 */
		events::send(events::ID("commander_takeoff_detected"), events::LogLevel::Info, "Takeoff detected");
		_vehicle_status.takeoff_time = hrt_absolute_time();
		// Moves handleAutoDisarm() from the preflight timeout to the landing timeout.
		_have_taken_off_since_arming = true;
		_home_position.setTakeoffTime(_vehicle_status.takeoff_time);
	}

	// Home is left alone during a mission. Otherwise the takeoff edge sets it, and later airborne
	// updates may set an in-air home if the parameter allows it.
	if (_param_com_home_en.get() && !_mission_in_progress && !_vehicle_land_detected.landed) {
		if (just_took_off) {
			_home_position.setHomePosition();

		} else if (_param_com_home_in_air.get()) {
			_home_position.setInAirHomePosition();
		}
	}
}

void Commander::safetyButtonUpdate()
{
	const bool changed = _safety.safetyButtonHandler();
	_vehicle_status.safety_button_available = _safety.isButtonAvailable();
	_vehicle_status.safety_off = _safety.isSafetyOff();

	if (changed) {
		// A disabled safety makes no sound, but the change is still passed on through
		// _status_changed.
		if (!_safety.isSafetyDisabled()) {
			if (_safety.isSafetyOff()) {
				indication::set_tune(tune_control_s::TUNE_ID_NOTIFY_POSITIVE);

			} else {
				indication::tune_neutral(true);
			}
		}

		_status_changed = true;
	}
}

void Commander::vtolStatusUpdate()
{
	// The topic is read before the is_vtol test, so the copy is refreshed on other vehicles too.
	if (!_vtol_vehicle_status_sub.update(&_vtol_vehicle_status) || !_vehicle_status.is_vtol) {
		return;
	}

	const uint8_t state = _vtol_vehicle_status.vehicle_vtol_state;
	// Every state except fixed-wing flight counts as rotary wing, both transitions included. The
	// stick override in manualControlCheck() depends on this type.
	const uint8_t vehicle_type = state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW
				     ? vehicle_status_s::VEHICLE_TYPE_FIXED_WING : vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	const bool in_transition = state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_TRANSITION_TO_FW
				   || state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_TRANSITION_TO_MC;
	const bool to_fw = state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_TRANSITION_TO_FW;

	// Each field is compared before it is written, so a repeated record does not raise
	// _status_changed.
	if (_vehicle_status.vehicle_type != vehicle_type) {
		_vehicle_status.vehicle_type = vehicle_type;
		_status_changed = true;
	}

	if (_vehicle_status.in_transition_mode != in_transition) {
		_vehicle_status.in_transition_mode = in_transition;
		_status_changed = true;
	}

	if (_vehicle_status.in_transition_to_fw != to_fw) {
		_vehicle_status.in_transition_to_fw = to_fw;
		_status_changed = true;
	}
}

void Commander::checkForMissionUpdate()
{
	if (!_mission_result_sub.updated()) {
		return;
	}

	// Taken before the loop below, because update() replaces what get() returns. Read afterwards,
	// the id would always equal the new one and no mission tune would play.
	const uint32_t prev_mission_id = _mission_result_sub.get().mission_id;

	// The topic keeps a short queue of results for readers that need each one; the commander
	// acts on the newest.
	while (_mission_result_sub.update()) {}

	// A command in this cycle (a mission start right after the upload) is judged with the
	// verdict: the checks run again before the commands are handled.
	_mission_result_changed = true;

	const mission_result_s &mission_result = _mission_result_sub.get();

	// Rejects results stamped no later than boot and the id 0, so neither can count as a valid
	// mission.
	const bool current_mission = mission_result.timestamp > _boot_timestamp && mission_result.mission_id != 0;
	const bool mission_valid = current_mission && mission_result.valid;

	// A repeated result for the same id stays quiet. The id is consumed even while home is
	// invalid, so that mission's tune is not made up for later.
	if (current_mission && !_failsafe_flags.home_position_invalid && mission_result.mission_id != prev_mission_id) {
		if (mission_result.valid && mission_result.warning) {
			indication::tune_mission_warn(true);

		} else if (mission_result.valid) {
			indication::tune_mission_ok(true);

		} else {
			indication::tune_mission_fail(true);
		}
	}

	// The result must be no older than the entry into the present mode; otherwise a finished flag
	// left from the previous mode would end this one at once. Another executor in charge makes its
	// own choice of what follows.
	if (isArmed() && !_vehicle_land_detected.landed && mission_result.timestamp >= _vehicle_status.nav_state_timestamp
	    && mission_result.finished && _mode_management.modeExecutorInCharge() == ModeExecutors::AUTOPILOT_EXECUTOR_ID) {
		const uint8_t nav_state = _vehicle_status.nav_state;

		if (nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF
		    || nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF) {
			// After a takeoff the mission follows only if the parameter is 1 and the mission is
			// valid; every other case loiters.
			if (_param_com_takeoff_act.get() == 1 && mission_valid) {
				_user_mode_intention.change(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);

			} else {
				_user_mode_intention.change(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, ModeChangeSource::ModeExecutor,
							    false, true);
			}

		} else if (nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION
			   && _user_mode_intention.get() == vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION) {
			// Reached only if the intention is still the mission, so a mode the user has meanwhile
			// chosen is not replaced by loiter.
			_user_mode_intention.change(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
		}
	}
}

void Commander::manualControlCheck()
{
	manual_control_setpoint_s manual_control_setpoint;

	// Without a new valid input the two throttle flags keep their last values.
	if (!_manual_control_setpoint_sub.update(&manual_control_setpoint) || !manual_control_setpoint.valid) {
		return;
	}

	// The two thresholds leave a band from -0.8 to 0.2 where neither flag is set; a centred
	// throttle of 0 is neither above centre nor low.
	_is_throttle_above_center = manual_control_setpoint.throttle > 0.2f;
	_is_throttle_low = manual_control_setpoint.throttle < -0.8f;

	if (!isArmed()) {
		// The first valid input chooses Position, unless a mode switch will choose.
		if (!_user_mode_intention.everHadModeChange()
		    && (manual_control_setpoint.data_source > manual_control_setpoint_s::SOURCE_RC || !_mode_switch_mapped)) {
			_user_mode_intention.change(vehicle_status_s::NAVIGATION_STATE_POSCTL, ModeChangeSource::User, false, true);
		}

		return;
	}

	// From here on the vehicle is armed. Sticks take over only when they move, the mode is not
	// already manual and the vehicle flies as a rotary wing.
	if (!manual_control_setpoint.sticks_moving || _vehicle_control_mode.flag_control_manual_enabled
	    || _vehicle_status.vehicle_type != vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
		return;
	}

	// A bit mask: bit 0 allows the override in automatic modes, bit 1 in offboard. A value of 1
	// leaves offboard flight alone, and 3 allows both.
	const int32_t rc_override = _param_com_rc_override.get();
	const bool override_allowed = (_vehicle_control_mode.flag_control_auto_enabled && (rc_override & 1))
				      || (_vehicle_control_mode.flag_control_offboard_enabled && (rc_override & 2));

	if (!override_allowed) {
		return;
	}

	// This comparison relies on the order of the Action values: up to Warn, the mode is changed
	// here directly. Above that a failsafe is acting, so the takeover is only recorded as a
	// request.
	if (_failsafe.selectedAction() <= FailsafeBase::Action::Warn) {
		if (_user_mode_intention.change(vehicle_status_s::NAVIGATION_STATE_POSCTL, ModeChangeSource::User, true)) {
			indication::tune_positive(true);
			commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Pilot took over using sticks\t");
			/* EVENT
			 * The pilot moved the sticks in an automatic mode: Position mode takes over.
			 */
			events::send(events::ID("commander_rc_override"), events::LogLevel::Info, "Pilot took over using sticks");
		}

	} else {
		_failsafe_user_override_request = true;
	}
}

void Commander::offboardControlCheck()
{
	// update() stands first so that the record is consumed in either case. A new one that arrives
	// while the signal is flagged lost raises _status_changed.
	if (_offboard_control_mode_sub.update() && _failsafe_flags.offboard_control_signal_lost) {
		_status_changed = true;
	}
}

void Commander::dataLinkCheck()
{
	using events::LogLevel;
	// Read once, before the telemetry, so a heartbeat may carry a later time than this. The tests
	// below therefore add the timeout to the heartbeat time; subtracting it from now could wrap
	// around, as the times are unsigned.
	const hrt_abstime now = hrt_absolute_time();

	iridiumsbd_status_s iridium_status;

	if (_iridiumsbd_status_sub.update(&iridium_status)) {
		_high_latency_datalink_timestamp = iridium_status.last_at_ok_timestamp;

		if (_vehicle_status.high_latency_data_link_lost) {
			// Keeps the first good contact after the loss; later ones do not move it, so the
			// waiting time runs from there.
			if (_high_latency_datalink_timestamp > _high_latency_datalink_lost && _high_latency_datalink_regained == 0) {
				_high_latency_datalink_regained = _high_latency_datalink_timestamp;
			}

			// The link must have been back for the set time before the flag clears. With 5 s and a
			// first contact at 130 s, it clears at the first modem status handled after 135 s.
			if (_high_latency_datalink_regained != 0
			    && now > _high_latency_datalink_regained + static_cast<hrt_abstime>(_param_com_hldl_reg_t.get()) * 1'000'000) {
				_vehicle_status.high_latency_data_link_lost = false;
				_status_changed = true;
			}
		}
	}

	for (int i = 0; i < _telemetry_status_subs.size(); i++) {
		telemetry_status_s telemetry;

		if (!_telemetry_status_subs[i].update(&telemetry)) {
			// A link without news is skipped; the losses are judged after the loop, from the last
			// heartbeat over all links.
			continue;
		}

		if (telemetry.type == telemetry_status_s::LINK_TYPE_USB) {
			// Nothing in this method clears it again. updateTunes() uses it to hold back the fast
			// battery warning.
			_vehicle_status.usb_connected = true;
		}

		if (telemetry.type == telemetry_status_s::LINK_TYPE_IRIDIUM) {
			// Zero means the modem has not yet reported a good contact, which does not count as a
			// loss.
			if (_high_latency_datalink_timestamp != 0
			    && now > _high_latency_datalink_timestamp + static_cast<hrt_abstime>(_param_com_hldl_loss_t.get()) * 1'000'000) {
				// Runs on each telemetry record while the link is silent, also when the loss is
				// already known. It voids a regain that has begun, so the waiting time starts anew
				// with the next contact.
				_high_latency_datalink_lost = _high_latency_datalink_timestamp;
				_high_latency_datalink_regained = 0;

				if (!_vehicle_status.high_latency_data_link_lost) {
					_vehicle_status.high_latency_data_link_lost = true;
					commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "High latency data link lost\t");
					/* EVENT
					 */
					events::send(events::ID("commander_high_latency_lost"), LogLevel::Critical, "High latency data link lost");
					_status_changed = true;
				}
			}
		}

		if (telemetry.heartbeat_type_gcs) {
			if (_vehicle_status.gcs_connection_lost) {
				_vehicle_status.gcs_connection_lost = false;
				_status_changed = true;

				// Zero means no ground station was heard before: the first connection clears the
				// flag without a message, and only a real return is announced.
				if (_datalink_last_heartbeat_gcs != 0) {
					commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "GCS connection regained\t");
					/* EVENT
					 */
					events::send(events::ID("commander_dl_regained"), LogLevel::Info, "Connection to ground station regained");
				}
			}

			_datalink_last_heartbeat_gcs = telemetry.timestamp;
		}

		if (telemetry.heartbeat_type_onboard_controller) {
			if (_onboard_controller_lost) {
				// Same pattern as for the ground station: the flag clears on any heartbeat, the
				// message needs an earlier one.
				_onboard_controller_lost = false;
				_status_changed = true;

				if (_datalink_last_heartbeat_onboard_controller != 0) {
					commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Onboard controller regained\t");
					/* EVENT
					 */
					events::send(events::ID("commander_onboard_ctrl_regained"), LogLevel::Info, "Onboard controller regained");
				}
			}

			_datalink_last_heartbeat_onboard_controller = telemetry.timestamp;
		}

		if (telemetry.heartbeat_type_parachute) {
			if (_parachute_system_lost) {
				_parachute_system_lost = false;

				if (_datalink_last_heartbeat_parachute_system != 0) {
					commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Parachute system regained\t");
					/* EVENT
					 */
					events::send(events::ID("commander_parachute_regained"), LogLevel::Info, "Parachute system regained");
				}
			}

			_datalink_last_heartbeat_parachute_system = telemetry.timestamp;
			// Presence comes from the heartbeat alone, while health is what the system reports of
			// itself. Both hold until the loss test below withdraws them.
			_vehicle_status.parachute_system_present = true;
			_vehicle_status.parachute_system_healthy = telemetry.parachute_system_healthy;
		}

		if (telemetry.heartbeat_type_open_drone_id) {
			if (_open_drone_id_system_lost) {
				_open_drone_id_system_lost = false;

				if (_datalink_last_heartbeat_open_drone_id_system != 0) {
					commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Remote ID system regained\t");
					/* EVENT
					 */
					events::send(events::ID("commander_open_drone_id_regained"), LogLevel::Info, "Remote ID system regained");
				}
			}

			_datalink_last_heartbeat_open_drone_id_system = telemetry.timestamp;
			_vehicle_status.open_drone_id_system_present = true;
			_vehicle_status.open_drone_id_system_healthy = telemetry.open_drone_id_system_healthy;
		}
	}

	if (!_vehicle_status.gcs_connection_lost && _datalink_last_heartbeat_gcs != 0
	    && now > _datalink_last_heartbeat_gcs + static_cast<hrt_abstime>(_param_com_dl_loss_t.get()) * 1'000'000) {
		// The cast comes before the multiplication, so the timeout counts in whole seconds and the
		// product is formed in 64 bits: 10 gives 10,000,000 µs. A station never heard cannot be
		// lost.
		_vehicle_status.gcs_connection_lost = true;
		_vehicle_status.gcs_connection_lost_counter++;
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Connection to ground station lost\t");
		/* EVENT
		 */
		events::send(events::ID("commander_gcs_lost"), {LogLevel::Warning, LogLevel::Info},
			     "Connection to ground station lost");
		_status_changed = true;
	}

	if (_datalink_last_heartbeat_onboard_controller != 0 && !_onboard_controller_lost
	    && now > _datalink_last_heartbeat_onboard_controller + static_cast<hrt_abstime>(_param_com_obc_loss_t.get() * 1e6f)) {
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Connection to mission computer lost\t");
		/* EVENT
		 */
		events::send(events::ID("commander_mission_comp_lost"), LogLevel::Critical, "Connection to mission computer lost");
		// Stops the message from repeating each cycle. This timeout is scaled as a float, so
		// fractions count: 0.5 gives 500,000 µs.
		_onboard_controller_lost = true;
		_status_changed = true;
	}

	// Unlike the two tests above, a heartbeat time of zero is not excluded here. The lost flag
	// alone keeps a system that was never heard from being announced as lost.
	if (!_parachute_system_lost && now > _datalink_last_heartbeat_parachute_system + kPeerSystemLossTime_us) {
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Parachute system lost");
		_vehicle_status.parachute_system_present = false;
		_vehicle_status.parachute_system_healthy = false;
		_parachute_system_lost = true;
		_status_changed = true;
	}

	if (!_open_drone_id_system_lost && now > _datalink_last_heartbeat_open_drone_id_system + kPeerSystemLossTime_us) {
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Remote ID system lost");
		/* EVENT
		 */
		events::send(events::ID("commander_remote_id_lost"), LogLevel::Critical, "Remote ID system lost");
		// Withdrawn together with the flag, so a silent system does not keep its last reported
		// health.
		_vehicle_status.open_drone_id_system_present = false;
		_vehicle_status.open_drone_id_system_healthy = false;
		_open_drone_id_system_lost = true;
		_status_changed = true;
	}
}

void Commander::handleAutoDisarm()
{
	const hrt_abstime now = hrt_absolute_time();

	if (!isArmed()) {
		// Holding both timers at false while disarmed makes them start afresh with each arming.
		_auto_disarm_landed.set_state_and_update(false, now);
		_auto_disarm_killed.set_state_and_update(false, now);
		return;
	}

	const bool throw_launch_waiting = _multicopter_throw_launch.isThrowLaunchInProgress();

	if (_param_com_disarm_land.get() > 0.f && !_mission_in_progress && !_config_overrides.disable_auto_disarm
	    && _have_taken_off_since_arming) {
		// The delay applies to the change from false to true: with 2.0 the vehicle must stay
		// landed for 2,000,000 µs. It is set each cycle because both branches share this timer
		// with different delays.
		_auto_disarm_landed.set_hysteresis_time_from(false, static_cast<uint64_t>(_param_com_disarm_land.get() * 1e6f));
		_auto_disarm_landed.set_state_and_update(_vehicle_land_detected.landed, now);

	} else if (_param_com_disarm_prflt.get() > 0.f && !_have_taken_off_since_arming) {
		// The spool-up time is added so that it does not eat into the time allowed for takeoff: 10
		// s and 1 s give 11 s from arming.
		_auto_disarm_landed.set_hysteresis_time_from(false, static_cast<uint64_t>(
					(_param_com_disarm_prflt.get() + _param_com_spoolup_time.get()) * 1e6f));
		// The input is always true here, since being armed without a takeoff is itself the
		// condition to time.
		_auto_disarm_landed.set_state_and_update(true, now);
	}

	// The timer keeps running during a throw launch, where staying armed without a takeoff is
	// expected; only the disarming waits.
	if (_auto_disarm_landed.get_state() && !throw_launch_waiting) {
		disarm(_have_taken_off_since_arming ? arm_disarm_reason_t::auto_disarm_land
		       : arm_disarm_reason_t::auto_disarm_preflight);
		// The kill timer is not updated in this cycle, so a disarm for landing or preflight takes
		// precedence.
		return;
	}

	// A terminated flight has its outputs off for good, as a kill does: nothing lands it (the land
	// detector still sees the thrust last asked for), so it ends disarmed the same way.
	bool kill_condition = _actuator_armed.kill || _actuator_armed.termination
			      || (_actuator_armed.lockdown && _vehicle_status.hil_state != vehicle_status_s::HIL_STATE_ON);

	if (throw_launch_waiting) {
		// Feeding false also resets the timer, so a kill still present when the throw launch ends
		// must last the full time from then. Lockdown in HIL is left out of the condition above,
		// so a simulated flight is not ended by it.
		kill_condition = false;
	}

	_auto_disarm_killed.set_state_and_update(kill_condition, now);

	if (_auto_disarm_killed.get_state()) {
		// Termination shares the lockdown reason; only a kill is reported as the kill switch.
		disarm(_actuator_armed.kill ? arm_disarm_reason_t::kill_switch : arm_disarm_reason_t::lockdown, true);
	}
}
