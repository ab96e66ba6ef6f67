// Arming and disarming: every path that arms or disarms the vehicle goes through these two.
#define MODULE_NAME "commander"

#include "Commander.hpp"

#include "commander_text.hpp"
#include "indication.hpp"

#include <lib/parameters/param.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

namespace
{
constexpr hrt_abstime kRcSwitchRearmGrace_us = 5'000'000;
constexpr char kPreflightFail[] = "Preflight Fail: ";

// A ground station's text queue holds 8: the refusal and its reasons must fit beside the others.
constexpr int kFailedChecksToStation = 5;

bool isRcReason(arm_disarm_reason_t reason)
{
	return reason == arm_disarm_reason_t::stick_gesture || reason == arm_disarm_reason_t::rc_switch
	       || reason == arm_disarm_reason_t::rc_button;
}
}

transition_result_t Commander::arm(arm_disarm_reason_t calling_reason, bool run_preflight_checks)
{
	using events::LogLevel;

	if (isArmed()) {
		return transition_result_t::TRANSITION_NOT_CHANGED;
	}

	if (_vehicle_status.calibration_enabled || _vehicle_status.rc_calibration_in_progress
	    || _actuator_armed.in_esc_calibration_mode) {
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Arming denied: calibrating\t");
		/* EVENT
		 * A calibration runs: finish it first.
		 */
		events::send(events::ID("commander_arm_denied_calibrating"), {LogLevel::Critical, LogLevel::Info},
			     "Arming denied: calibrating");
		indication::tune_negative(true);
		return transition_result_t::TRANSITION_DENIED;
	}

	const bool rc_rearm_grace = calling_reason == arm_disarm_reason_t::rc_switch && _last_disarmed_timestamp != 0
				    && hrt_elapsed_time(&_last_disarmed_timestamp) < kRcSwitchRearmGrace_us;

	// A quick re-arm by the switch after an unintended disarm in the air must not be refused.
	if (!rc_rearm_grace && run_preflight_checks) {
		if (_vehicle_control_mode.flag_control_manual_enabled) {
			if (_vehicle_control_mode.flag_control_climb_rate_enabled) {
				if (!_failsafe_flags.manual_control_signal_lost && _is_throttle_above_center) {
					commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Arming denied: throttle above center\t");
					/* EVENT
					 * Move the throttle stick to the center or below to arm.
					 */
					events::send(events::ID("commander_arm_denied_throttle_center"), {LogLevel::Critical, LogLevel::Info},
						     "Arming denied: throttle above center");
					indication::tune_negative(true);
					return transition_result_t::TRANSITION_DENIED;
				}

			} else if (!_failsafe_flags.manual_control_signal_lost && !_is_throttle_low
				   && (_vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING
				       || _vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING)) {
				commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Arming denied: high throttle\t");
				/* EVENT
				 * Move the throttle stick fully down to arm.
				 */
				events::send(events::ID("commander_arm_denied_throttle_high"), {LogLevel::Critical, LogLevel::Info},
					     "Arming denied: high throttle");
				indication::tune_negative(true);
				return transition_result_t::TRANSITION_DENIED;
			}

		} else if (isRcReason(calling_reason)) {
			commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Arming denied: switch to manual mode first\t");
			/* EVENT
			 * Arming from the sticks or a switch needs a mode with manual control.
			 */
			events::send(events::ID("commander_arm_denied_not_manual"), {LogLevel::Critical, LogLevel::Info},
				     "Arming denied: switch to manual mode first");
			indication::tune_negative(true);
			return transition_result_t::TRANSITION_DENIED;
		}

		_health_and_arming_checks.update(false, true);

		if (!_health_and_arming_checks.canArm(_vehicle_status.nav_state)) {
			indication::tune_negative(true);
			commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL,
				       "Arming denied: Resolve system health failures first\t");
			/* EVENT
			 * The health and arming checks report failures: see the preflight checks.
			 */
			events::send(events::ID("commander_arm_denied_resolve_failures"), {LogLevel::Critical, LogLevel::Info},
				     "Arming denied: Resolve system health failures first");
			tellFailedChecks(_vehicle_status.nav_state, false, true);
			return transition_result_t::TRANSITION_DENIED;
		}
	}

	_vehicle_status.latest_arming_reason = static_cast<uint8_t>(calling_reason);
	_vehicle_status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	_vehicle_status.armed_time = hrt_absolute_time();

	commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Armed by %s\t", arm_disarm_reason_str(calling_reason));
	/* EVENT
	 * @arg1 reason
	 */
	events::send<events::vyr::enums::arm_disarm_reason_t>(events::ID("commander_armed_by"), LogLevel::Info,
			"Armed by {1}", calling_reason);

	if (_param_com_home_en.get() && !_mission_in_progress) {
		_home_position.setHomePosition();
	}

	_status_changed = true;
	return transition_result_t::TRANSITION_CHANGED;
}

transition_result_t Commander::disarm(arm_disarm_reason_t calling_reason, bool forced)
{
	using events::LogLevel;

	if (!isArmed()) {
		return transition_result_t::TRANSITION_NOT_CHANGED;
	}

	if (!forced) {
		const bool landed = _vehicle_land_detected.landed || _vehicle_land_detected.maybe_landed || isGroundVehicle();
		const bool mc_manual_thrust_mode = _vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING
						   && _vehicle_control_mode.flag_control_manual_enabled
						   && !_vehicle_control_mode.flag_control_climb_rate_enabled;

		if (!landed && !(mc_manual_thrust_mode && isRcReason(calling_reason) && _param_com_disarm_man.get())) {
			// A gesture in the air is most likely a stick moved while flying: no message.
			if (calling_reason != arm_disarm_reason_t::stick_gesture) {
				commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Disarming denied: not landed\t");
				/* EVENT
				 * Land first, or force the disarm.
				 */
				events::send(events::ID("commander_disarm_denied_not_landed"), {LogLevel::Critical, LogLevel::Info},
					     "Disarming denied: not landed");
			}

			return transition_result_t::TRANSITION_DENIED;
		}
	}

	_vehicle_status.latest_disarming_reason = static_cast<uint8_t>(calling_reason);
	_vehicle_status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
	_vehicle_status.armed_time = 0;
	_vehicle_status.takeoff_time = 0;
	_have_taken_off_since_arming = false;
	_last_disarmed_timestamp = hrt_absolute_time();

	_user_mode_intention.onDisarm();

	commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Disarmed by %s\t", arm_disarm_reason_str(calling_reason));
	/* EVENT
	 * @arg1 reason
	 */
	events::send<events::vyr::enums::arm_disarm_reason_t>(events::ID("commander_disarmed_by"), LogLevel::Info,
			"Disarmed by {1}", calling_reason);

	if (_param_com_force_safety.get()) {
		_safety.activateSafety();
	}

	// The next flight gets the next number; no change notification, so nobody reloads for it.
	int32_t flight_uuid = _param_com_flight_uuid.get() + 1;
	param_set_no_notification(_param_com_flight_uuid.handle(), &flight_uuid);
	_param_com_flight_uuid.update();

	_status_changed = true;
	return transition_result_t::TRANSITION_CHANGED;
}

void Commander::tellFailedChecks(uint8_t nav_state, bool running, bool to_station)
{
	const char *prefix = running ? "" : kPreflightFail;
	int told = 0;
	const int failed = _health_and_arming_checks.report().failedChecks(nav_state, running, [&](const char *text) {
		if (!to_station) {
			VYR_WARN("%s%s", prefix, text);

		} else if (told < kFailedChecksToStation) {
			commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "%s%s", prefix, text);
		}

		told++;
	});

	if (to_station && failed > kFailedChecksToStation) {
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "%s%d more", prefix, failed - kFailedChecksToStation);
	}
}
