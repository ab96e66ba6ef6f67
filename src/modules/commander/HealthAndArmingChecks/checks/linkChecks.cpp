#include "linkChecks.hpp"

#include <lib/mode_util/mode_util.hpp>
#include <lib/parameters/param.h>

#include <stdio.h>

RcCalibrationChecks::RcCalibrationChecks()
{
	for (int i = 0; i < kChannels; i++) {
		char name[17];
		snprintf(name, sizeof(name), "RC%d_MIN", i + 1);
		_param_handles[i].min = param_find(name);
		snprintf(name, sizeof(name), "RC%d_TRIM", i + 1);
		_param_handles[i].trim = param_find(name);
		snprintf(name, sizeof(name), "RC%d_MAX", i + 1);
		_param_handles[i].max = param_find(name);
	}

	updateParams();
}

void RcCalibrationChecks::updateParams()
{
	HealthAndArmingCheckBase::updateParams();

	for (int i = 0; i < kChannels; i++) {
		_param_values[i] = ParamValues{};
		param_get(_param_handles[i].min, &_param_values[i].min);
		param_get(_param_handles[i].trim, &_param_values[i].trim);
		param_get(_param_handles[i].max, &_param_values[i].max);
	}
}

void RcCalibrationChecks::checkAndReport(const Context &context, Report &reporter)
{
	constexpr int32_t kRcInModeMavlinkOnly = 1;
	constexpr int32_t kRcInModeDisabled = 4;
	const int32_t rc_in_mode = _param_com_rc_in_mode.get();

	if (context.isArmed() || rc_in_mode == kRcInModeMavlinkOnly || rc_in_mode == kRcInModeDisabled) {
		return;
	}

	for (int i = 0; i < kChannels; i++) {
		const uint8_t channel = i + 1;
		const ParamValues &v = _param_values[i];

		if (v.min < 0.f) {
			/* EVENT
			 * @arg1 channel
			 * @arg2 limit
			 * The channel's minimum is below the limit: recalibrate the RC.
			 */
			reporter.armingCheckFailure<uint8_t, uint16_t>(NavModes::All, health_component_t::remote_control,
					events::ID("check_rc_min_too_small"), events::LogLevel::Error,
					"RC calibration: RC{1}_MIN < {2}", channel, 0);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: RC ERROR: RC%d_MIN < %u",
				  channel, 0u);
		}

		if (v.max > 2500.f) {
			/* EVENT
			 * @arg1 channel
			 * @arg2 limit
			 * The channel's maximum is above the limit: recalibrate the RC.
			 */
			reporter.armingCheckFailure<uint8_t, uint16_t>(NavModes::All, health_component_t::remote_control,
					events::ID("check_rc_max_too_high"), events::LogLevel::Error,
					"RC calibration: RC{1}_MAX > {2}", channel, 2500);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: RC ERROR: RC%d_MAX > %u",
				  channel, 2500u);
		}

		if (v.min > v.trim) {
			/* EVENT
			 * @arg1 channel
			 * @arg2 trim
			 * @arg3 min
			 * The channel's trim is below its minimum: recalibrate the RC.
			 */
			reporter.armingCheckFailure<uint8_t, int16_t, int16_t>(NavModes::All, health_component_t::remote_control,
					events::ID("check_rc_trim_too_small"), events::LogLevel::Error,
					"RC calibration: RC{1}_TRIM < MIN ({2}/{3})", channel, static_cast<int16_t>(v.trim), static_cast<int16_t>(v.min));
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
				  "Preflight Fail: RC ERROR: RC%d_TRIM < MIN (%d/%d)", channel, static_cast<int>(v.trim),
				  static_cast<int>(v.min));
		}

		if (v.max < v.trim) {
			/* EVENT
			 * @arg1 channel
			 * @arg2 trim
			 * @arg3 max
			 * The channel's trim is above its maximum: recalibrate the RC.
			 */
			reporter.armingCheckFailure<uint8_t, int16_t, int16_t>(NavModes::All, health_component_t::remote_control,
					events::ID("check_rc_trim_too_high"), events::LogLevel::Error,
					"RC calibration: RC{1}_TRIM > MAX ({2}/{3})", channel, static_cast<int16_t>(v.trim), static_cast<int16_t>(v.max));
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
				  "Preflight Fail: RC ERROR: RC%d_TRIM > MAX (%d/%d)", channel, static_cast<int>(v.trim),
				  static_cast<int>(v.max));
		}
	}
}

void RcAndDataLinkChecks::checkAndReport(const Context &context, Report &reporter)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();
	const hrt_abstime now = hrt_absolute_time();
	manual_control_setpoint_s setpoint{};

	if (!_manual_control_setpoint_sub.copy(&setpoint)) {
		setpoint = manual_control_setpoint_s{};
		flags.manual_control_signal_lost = true;
	}

	const hrt_abstime age = setpoint.timestamp < now ? now - setpoint.timestamp : 0;
	const bool good = setpoint.valid && age <= static_cast<hrt_abstime>(_param_com_rc_loss_t.get() * 1e6f);

	if (good) {
		reporter.setIsPresent(health_component_t::remote_control);

		if (flags.manual_control_signal_lost && _last_valid_manual_control_setpoint != 0) {
			const float lost_s = static_cast<float>(now - _last_valid_manual_control_setpoint) * 1e-6f;
			/* EVENT
			 * @arg1 duration
			 * The manual control input is back.
			 */
			events::send<float>(events::ID("commander_rc_regained"), events::LogLevel::Info,
					    "Manual control regained after {1:.1}s", lost_s);
		}

		flags.manual_control_signal_lost = false;
		_last_valid_manual_control_setpoint = setpoint.timestamp;

	} else {
		if (!flags.manual_control_signal_lost && _last_valid_manual_control_setpoint != 0) {
			/* EVENT
			 * The manual control input is lost.
			 */
			events::send(events::ID("commander_rc_lost"), events::LogLevel::Info, "Manual control lost");
		}

		flags.manual_control_signal_lost = true;
	}

	flags.gcs_connection_lost = context.status().gcs_connection_lost;

	if (flags.gcs_connection_lost) {
		const bool blocks = _param_nav_dll_act.get() > 0;
		/* EVENT
		 * No ground station is connected.
		 */
		reporter.armingCheckFailure(blocks ? NavModes::All : NavModes::None, health_component_t::communication_links,
					    events::ID("check_rc_dl_no_dllink"),
					    blocks ? events::LogLevel::Error : events::LogLevel::Info, "No connection to the ground control station");

		if (blocks) {
			checkText(MAVLINK_LOG_SEVERITY_WARNING, reporter.mavlink_log_pub(), "Preflight Fail: No connection to the GCS");
		}

	} else {
		reporter.setIsPresent(health_component_t::communication_links);
	}
}

void ManualControlChecks::checkAndReport(const Context &context, Report &reporter)
{
	manual_control_switches_s switches;

	if (context.isArmed() || !_manual_control_switches_sub.copy(&switches)) {
		return;
	}

	if (switches.return_switch == manual_control_switches_s::SWITCH_POS_ON) {
		/* EVENT
		 * The return switch is on: switch it off before arming.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::remote_control,
					    events::ID("check_man_control_rtl_engaged"), events::LogLevel::Error, "RTL switch engaged");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: RTL switch engaged");
	}

	if (switches.kill_switch == manual_control_switches_s::SWITCH_POS_ON) {
		/* EVENT
		 * The kill switch is on: switch it off before arming.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::remote_control,
					    events::ID("check_man_control_kill_engaged"), events::LogLevel::Error, "Kill switch engaged");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Kill switch engaged");
	}

	if (switches.gear_switch == manual_control_switches_s::SWITCH_POS_ON) {
		/* EVENT
		 * The landing gear switch is up: lower the gear before arming.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::remote_control,
					    events::ID("check_man_control_landing_gear_up"), events::LogLevel::Error,
					    "Landing gear switch set in UP position");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
			  "Preflight Fail: Landing gear switch set in UP position");
	}
}

void OffboardChecks::checkAndReport(const Context &context, Report &reporter)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();
	flags.offboard_control_signal_lost = true;
	offboard_control_mode_s offboard;

	if (!_offboard_control_mode_sub.copy(&offboard)) {
		return;
	}

	const bool recent = hrt_absolute_time() < offboard.timestamp
			    + static_cast<hrt_abstime>(_param_com_of_loss_t.get() * 1e6f);
	bool available = false;

	if (offboard.position) {
		available = recent && !flags.local_position_invalid;

	} else if (offboard.velocity || offboard.acceleration || offboard.attitude || offboard.body_rate
		   || offboard.thrust_and_torque || offboard.direct_actuator) {
		available = recent;
	}

	if (offboard.velocity && flags.local_velocity_invalid) {
		available = false;
	}

	if (offboard.acceleration && flags.attitude_invalid) {
		available = false;
	}

	flags.offboard_control_signal_lost = !available;
}

void HomePositionChecks::checkAndReport(const Context &context, Report &reporter)
{
	home_position_s home;
	reporter.failsafeFlags().home_position_invalid = !_home_position_sub.copy(&home) || !(home.valid_alt && home.valid_hpos);
}

void MissionChecks::checkAndReport(const Context &context, Report &reporter)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();
	flags.mission_failure = false;
	flags.auto_mission_missing = true;
	mission_result_s result;
	// The newest of the topic's queued results.
	const bool have_result = _mission_result_sub.copy(&result);

	while (_mission_result_sub.update(&result)) {}

	if (have_result && result.valid) {
		flags.mission_failure = result.failure;

		if (flags.mission_failure) {
			/* EVENT
			 * The navigator found that the mission cannot be completed.
			 */
			reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_mission_failure"),
						    events::LogLevel::Error, "Mission cannot be completed");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Mission cannot be completed\t");
		}

		flags.auto_mission_missing = result.mission_id == 0;
	}
}

void NavigatorChecks::checkAndReport(const Context &context, Report &reporter)
{
	navigator_status_s status{};
	_navigator_status_sub.copy(&status);

	// A report for another state says nothing about the current one: keep the flag.
	if (status.nav_state != context.status().nav_state) {
		return;
	}

	reporter.failsafeFlags().navigator_failure = status.failure != navigator_status_s::FAILURE_NONE;

	if (status.failure == navigator_status_s::FAILURE_HAGL) {
		/* EVENT
		 * The navigator has no height above ground for the current mode.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_navigator_failure_hagl"),
					    events::LogLevel::Error, "Navigator failure: no height above ground estimate");
	}
}

void GeofenceChecks::checkAndReport(const Context &context, Report &reporter)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();
	geofence_result_s result{};
	_geofence_result_sub.copy(&result);

	flags.geofence_breached = result.geofence_max_dist_triggered || result.geofence_max_alt_triggered
				  || result.geofence_custom_fence_triggered;

	if (result.geofence_action != geofence_result_s::GF_ACTION_NONE && flags.geofence_breached) {
		if (result.geofence_max_dist_triggered) {
			/* EVENT
			 * The vehicle is farther from home than the geofence allows.
			 */
			reporter.armingCheckFailure(NavModes::All, health_component_t::system,
						    events::ID("check_gf_violation_max_hor_dist"), events::LogLevel::Error,
						    "Geofence: exceeding maximum distance to Home");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Geofence: exceeding maximum distance to Home");
		}

		if (result.geofence_max_alt_triggered) {
			/* EVENT
			 * The vehicle is higher above home than the geofence allows.
			 */
			reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_gf_violation_max_alt"),
						    events::LogLevel::Error, "Geofence: exceeding maximum altitude above Home");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Geofence: exceeding maximum altitude above Home");
		}

		if (result.geofence_custom_fence_triggered) {
			/* EVENT
			 * The vehicle is near or outside the geofence's polygons or circles.
			 */
			reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_gf_violation_custom_gf"),
						    events::LogLevel::Error, "Geofence: approaching or outside geofence");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Geofence: approaching or outside geofence");
		}
	}

	if (result.geofence_action == geofence_result_s::GF_ACTION_RTL && flags.home_position_invalid) {
		/* EVENT
		 * The geofence's action is a return, which needs a home position.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_gf_no_home"),
					    events::LogLevel::Error, "Geofence RTL requires valid home");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Geofence RTL requires valid home");
	}
}

void VtolChecks::checkAndReport(const Context &context, Report &reporter)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();
	vtol_vehicle_status_s status;

	if (_vtol_vehicle_status_sub.copy(&status)) {
		flags.vtol_fixed_wing_system_failure = status.fixed_wing_system_failure;
	}

	if (flags.vtol_fixed_wing_system_failure) {
		/* EVENT
		 * The VTOL module detected a failure of the fixed-wing flight system.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system,
					    events::ID("check_vtol_fixed_wing_system_failure"), events::LogLevel::Error,
					    "VTOL fixed-wing system failure detected");
		checkText(MAVLINK_LOG_SEVERITY_INFO, reporter.mavlink_log_pub(), "Preflight Fail: VTOL fixed-wing system failure detected\t");
	}
}

void ModeChecks::checkAndReport(const Context &context, Report &reporter)
{
	const failsafe_flags_s &flags = reporter.failsafeFlags();

	if (!context.isArmed() && (getModeGroup(context.status().nav_state) & NavModes(flags.mode_req_prevent_arming))
	    != NavModes::None) {
		/* EVENT
		 * The selected mode cannot arm the vehicle on the ground: select another mode.
		 */
		reporter.armingCheckFailure(NavModes(flags.mode_req_prevent_arming), health_component_t::system,
					    events::ID("check_modes_cannot_takeoff"), events::LogLevel::Info, "Mode not suitable for takeoff");
	}

	if (flags.angular_velocity_invalid && flags.mode_req_angular_velocity != 0) {
		const NavModes modes = NavModes(flags.mode_req_angular_velocity);
		/* EVENT
		 * There is no angular velocity, which these modes need.
		 */
		reporter.armingCheckFailure(modes, health_component_t::system, events::ID("check_modes_angular_velocity"),
					    events::LogLevel::Critical, "No valid angular velocity");
		reporter.clearCanRunBits(modes);
	}

	if (flags.attitude_invalid && flags.mode_req_attitude != 0) {
		const NavModes modes = NavModes(flags.mode_req_attitude);
		/* EVENT
		 * There is no attitude estimate, which these modes need.
		 */
		reporter.armingCheckFailure(modes, health_component_t::attitude_estimate, events::ID("check_modes_attitude"),
					    events::LogLevel::Critical, "No valid attitude estimate");
		reporter.clearCanRunBits(modes);
	}

	const NavModes local = NavModes((flags.local_position_invalid ? flags.mode_req_local_position : 0)
				       | (flags.local_position_invalid_relaxed ? flags.mode_req_local_position_relaxed : 0));

	if (local != NavModes::None) {
		/* EVENT
		 * There is no local position estimate, which these modes need.
		 */
		reporter.armingCheckFailure(local, health_component_t::local_position_estimate, events::ID("check_modes_local_pos"),
					    events::LogLevel::Error, "No valid local position estimate");
		reporter.clearCanRunBits(local);
	}

	const NavModes global = NavModes((flags.global_position_invalid ? flags.mode_req_global_position : 0)
					 | (flags.global_position_invalid_relaxed ? flags.mode_req_global_position_relaxed : 0));

	if (global != NavModes::None) {
		/* EVENT
		 * There is no global position estimate, which these modes need.
		 */
		reporter.armingCheckFailure(global, health_component_t::global_position_estimate,
					    events::ID("check_modes_global_pos"), events::LogLevel::Error,
					    "No valid global position estimate");
		reporter.clearCanRunBits(global);
	}

	if (flags.local_altitude_invalid && flags.mode_req_local_alt != 0) {
		const NavModes modes = NavModes(flags.mode_req_local_alt);
		/* EVENT
		 * There is no altitude estimate, which these modes need.
		 */
		reporter.armingCheckFailure(modes, health_component_t::system, events::ID("check_modes_local_alt"),
					    events::LogLevel::Critical, "No valid altitude estimate");
		reporter.clearCanRunBits(modes);
	}

	const NavModes mission_modes = _param_com_arm_mis_req.get() ? NavModes::All : NavModes(flags.mode_req_mission);

	if (flags.auto_mission_missing && mission_modes != NavModes::None) {
		/* EVENT
		 * No mission is loaded: upload one. With COM_ARM_MIS_REQ set, arming needs a mission in every mode.
		 */
		reporter.armingCheckFailure(mission_modes, health_component_t::system, events::ID("check_modes_mission"),
					    events::LogLevel::Info, "No valid mission available");
		reporter.clearCanRunBits(NavModes(flags.mode_req_mission));
	}

	if (flags.offboard_control_signal_lost && flags.mode_req_offboard_signal != 0) {
		const NavModes modes = NavModes(flags.mode_req_offboard_signal);
		/* EVENT
		 * No offboard setpoints arrive.
		 */
		reporter.armingCheckFailure(modes, health_component_t::system, events::ID("check_modes_offboard_signal"),
					    events::LogLevel::Error, "No offboard signal");
		reporter.clearCanRunBits(modes);
	}

	if (flags.home_position_invalid && flags.mode_req_home_position != 0) {
		const NavModes modes = NavModes(flags.mode_req_home_position);
		/* EVENT
		 * There is no home position, which these modes need.
		 */
		reporter.armingCheckFailure(modes, health_component_t::system, events::ID("check_modes_home_position"),
					    events::LogLevel::Info, "No valid home position");
		reporter.clearCanRunBits(modes);
	}

	if (flags.manual_control_signal_lost && flags.mode_req_manual_control != 0) {
		constexpr int32_t kRcInModeDisabled = 4;
		const NavModes modes = NavModes(flags.mode_req_manual_control);
		const bool disabled = _param_com_rc_in_mode.get() == kRcInModeDisabled;
		/* EVENT
		 * There is no manual control input, which these modes need.
		 */
		reporter.armingCheckFailure(disabled ? modes : NavModes::None, health_component_t::remote_control,
					    events::ID("check_modes_manual_control"),
					    disabled ? events::LogLevel::Error : events::LogLevel::Warning, "No manual control input");
		reporter.clearArmingBits(modes);
		reporter.clearCanRunBits(modes);
	}

	// A fixed-wing vehicle has no position and altitude controller here: the modes that hold an
	// altitude or a position cannot run (a user's request is refused, a failsafe falls through to
	// descend, which it flies as a glide). A VTOL is not held back: it goes back to hover for them.
	if (context.status().vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING && !context.status().is_vtol) {
		const uint32_t unflyable = mode_util::fixedWingModesWithoutController();
		reporter.failsafeFlags().mode_req_other |= unflyable;
		/* EVENT
		 * These modes hold an altitude or a position, which a fixed-wing vehicle cannot do without a
		 * fixed-wing position and altitude controller: fly it in manual, stabilized or acro mode.
		 */
		reporter.armingCheckFailure(NavModes(unflyable), health_component_t::system,
					    events::ID("check_modes_fixed_wing_guidance"), events::LogLevel::Error,
					    "No fixed-wing position and altitude control");

		if (!context.isArmed() && (getModeGroup(context.status().nav_state) & NavModes(unflyable)) != NavModes::None) {
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
				  "Preflight Fail: fixed-wing flight needs manual, stabilized or acro mode\t");
		}
	}

	if (flags.mode_req_other != 0) {
		reporter.clearCanRunBits(NavModes(flags.mode_req_other));
	}

	if ((flags.flight_time_limit_exceeded || flags.wind_limit_exceeded)
	    && flags.mode_req_wind_and_flight_time_compliance != 0) {
		reporter.clearCanRunBits(NavModes(flags.mode_req_wind_and_flight_time_compliance));
	}
}
