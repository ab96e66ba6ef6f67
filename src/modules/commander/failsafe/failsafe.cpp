// Turns the vehicle's health flags into failsafe actions, cycle by cycle. checkStateAndMode first
// records the facts of arming, since later checks depend on them, then hands condition after
// condition to the base class with options built largely from parameters. Plain flags take their
// previous value from the base class's copy of the last flags; other conditions keep it in their
// own _last_state members. The mode fallback is worked out last and raised like the other
// conditions, and modifyUserIntendedMode settles which mode remains once an action is over.
#define MODULE_NAME "failsafe"

#include "failsafe.h"

#include <lib/circuit_breaker/circuit_breaker.h>
#include <vEDO/topics/battery_status.h>

using vs = vehicle_status_s;

namespace
{

using Action = FailsafeBase::Action;
using ActionOptions = FailsafeBase::ActionOptions;
using ClearCondition = FailsafeBase::ClearCondition;
using UserTakeoverAllowed = FailsafeBase::UserTakeoverAllowed;

ActionOptions options(Action action, ClearCondition clear = ClearCondition::WhenConditionClears,
		      UserTakeoverAllowed takeover = UserTakeoverAllowed::Auto)
{
	ActionOptions o(action);
	o.clear_condition = clear;
	o.allow_user_takeover = takeover;
	return o;
}

ActionOptions notDeferrable(ActionOptions o)
{
	o.can_be_deferred = false;
	return o;
}

// Zero, negative values and NaN become 0, because converting a negative float to the unsigned time
// type is undefined. 1.5 gives 1500000 us.
hrt_abstime seconds(float s) { return s > 0.f ? static_cast<hrt_abstime>(s * 1e6f) : 0; }

bool isExternalMode(uint8_t mode)
{
	return mode >= vs::NAVIGATION_STATE_EXTERNAL1 && mode <= vs::NAVIGATION_STATE_EXTERNAL8;
}

bool isHoldLike(uint8_t mode)
{
	return mode == vs::NAVIGATION_STATE_AUTO_LOITER || mode == vs::NAVIGATION_STATE_AUTO_TAKEOFF
	       || mode == vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF;
}

} // namespace

// Shared by the manual control and data link losses, so the caller fills in the cause. Hold, RTL
// and Land outlast the link's return, until a mode change or disarming; termination never clears.
// Values without a case, such as 0 and 4, give no action.
FailsafeBase::ActionOptions Failsafe::fromNavDllOrRclActParam(int param_value)
{
	switch (param_value) {
	case 1: return options(Action::Hold, ClearCondition::OnModeChangeOrDisarm);

	case 2: return options(Action::RTL, ClearCondition::OnModeChangeOrDisarm);

	case 3: return options(Action::Land, ClearCondition::OnModeChangeOrDisarm);

	case 5: return options(Action::Terminate, ClearCondition::Never, UserTakeoverAllowed::Never);

	case 6: return options(Action::Disarm, ClearCondition::WhenConditionClears, UserTakeoverAllowed::Never);

	default: return options(Action::None);
	}
}

// Used for the geofence and the wind limit. Hold can be left by a mode switch but not by the
// sticks. 1 and unknown values warn.
FailsafeBase::ActionOptions Failsafe::fromGfActParam(int param_value)
{
	switch (param_value) {
	case 0: return options(Action::None);

	case 2: return options(Action::Hold, ClearCondition::OnModeChangeOrDisarm, UserTakeoverAllowed::AlwaysModeSwitchOnly);

	case 3: return options(Action::RTL, ClearCondition::OnModeChangeOrDisarm);

	case 4: return options(Action::Terminate, ClearCondition::Never, UserTakeoverAllowed::Never);

	case 5: return options(Action::Land, ClearCondition::OnModeChangeOrDisarm);

	default: return options(Action::Warn);
	}
}

// Unlike the geofence actions, Hold, RTL and Land here end by themselves when the accuracy
// recovers; termination still stays.
FailsafeBase::ActionOptions Failsafe::fromPosLowActParam(int param_value)
{
	constexpr UserTakeoverAllowed switch_only = UserTakeoverAllowed::AlwaysModeSwitchOnly;

	switch (param_value) {
	case 0: return options(Action::None, ClearCondition::WhenConditionClears, switch_only);

	case 2: return options(Action::Hold, ClearCondition::WhenConditionClears, switch_only);

	case 3: return options(Action::RTL, ClearCondition::WhenConditionClears, switch_only);

	case 4: return options(Action::Terminate, ClearCondition::Never, UserTakeoverAllowed::Never);

	case 5: return options(Action::Land, ClearCondition::WhenConditionClears, switch_only);

	default: return options(Action::Warn, ClearCondition::WhenConditionClears, switch_only);
	}
}

FailsafeBase::ActionOptions Failsafe::fromQuadchuteActParam(int param_value)
{
	switch (param_value) {
	case 0: return options(Action::RTL, ClearCondition::OnModeChangeOrDisarm);

	case 1: return options(Action::Land, ClearCondition::OnModeChangeOrDisarm);

	case 2: return options(Action::Hold, ClearCondition::OnModeChangeOrDisarm);

	default: return options(Action::Warn);
	}
}

FailsafeBase::ActionOptions Failsafe::fromRemainingFlightTimeLowActParam(int param_value)
{
	ActionOptions o = param_value == 1 ? options(Action::Warn)
			  : param_value == 3 ? options(Action::RTL, ClearCondition::OnModeChangeOrDisarm)
			  : options(Action::None);
	o.cause = Cause::RemainingFlightTimeLow;
	return o;
}

FailsafeBase::ActionOptions Failsafe::fromImbalancedPropActParam(int param_value)
{
	switch (param_value) {
	case 0: return options(Action::Warn);

	case 1: return options(Action::RTL, ClearCondition::OnModeChangeOrDisarm);

	case 2: return options(Action::Land, ClearCondition::OnModeChangeOrDisarm);

	default: return options(Action::None);
	}
}

FailsafeBase::ActionOptions Failsafe::fromActuatorFailureActParam(int param_value)
{
	switch (param_value) {
	case 1: return options(Action::Hold, ClearCondition::WhenConditionClears);

	case 2: return options(Action::Land, ClearCondition::OnModeChangeOrDisarm);

	case 3: return options(Action::RTL, ClearCondition::OnModeChangeOrDisarm);

	case 4: return options(Action::Terminate, ClearCondition::Never);

	default: return options(Action::Warn);
	}
}

// What the value means depends on the level. 1 returns at critical and at emergency, 2 lands at
// both, 3 returns at critical and lands at emergency; others warn. The low level warns whatever
// the value, and 0 is also what the caller passes when the level is no worse than at arming.
FailsafeBase::ActionOptions Failsafe::fromBatteryWarningActParam(int param_value, uint8_t battery_warning)
{
	ActionOptions o(Action::Warn);

	switch (battery_warning) {
	case battery_status_s::WARNING_CRITICAL:
		o.cause = Cause::BatteryCritical;
		o.action = param_value == 2 ? Action::Land : (param_value == 1 || param_value == 3) ? Action::RTL : Action::Warn;
		break;

	case battery_status_s::WARNING_EMERGENCY:
		o.cause = Cause::BatteryEmergency;
		o.action = param_value == 1 ? Action::RTL : (param_value == 2 || param_value == 3) ? Action::Land : Action::Warn;
		break;

	default:
		o.cause = Cause::BatteryLow;
		break;
	}

	return o;
}

// Keeps what was true at arming. A signal already missing then is not a loss, so the manual
// control check stays off until the signal has been seen once. While disarmed the arming time is
// 0, which closes the spool-up and lockdown windows. The battery level is taken on the arming edge
// alone and keeps its old value after disarming.
void Failsafe::updateArmingState(hrt_abstime time_us, bool armed, const failsafe_flags_s &status_flags)
{
	if (!_was_armed && armed) {
		_armed_time = time_us;
		_manual_control_lost_at_arming = status_flags.manual_control_signal_lost;
		_battery_warning_at_arming = status_flags.battery_warning;

	} else if (!armed) {
		_armed_time = 0;
		_manual_control_lost_at_arming = status_flags.manual_control_signal_lost;
	}

	if (!status_flags.manual_control_signal_lost) {
		_manual_control_lost_at_arming = false;
	}

	_was_armed = armed;
}

// The offset serves as index into the previous flags and as caller id, so the flag must be one
// byte wide, and its id changes if the struct is rearranged.
void Failsafe::checkFlag(size_t flag_offset, bool cur_state_failure, const ActionOptions &o)
{
	const bool last_state_failure = reinterpret_cast<const uint8_t *>(&_last_status_flags)[flag_offset] != 0;
	checkFailsafe(static_cast<int>(flag_offset), last_state_failure, cur_state_failure, o);
}

// Expands to two arguments, the offset and the current value, so both stay tied to one name; it
// needs a variable called status_flags in scope.
#define FLAG(name) offsetof(failsafe_flags_s, name), status_flags.name

void Failsafe::checkStateAndMode(hrt_abstime time_us, const State &state, const failsafe_flags_s &status_flags)
{
	updateArmingState(time_us, state.armed, status_flags);

	const uint8_t mode = state.user_intended_mode;
	// With a spool-up time of 1 s, arming at 10 s keeps this true until just before 11 s.
	const bool in_spoolup = _armed_time != 0 && time_us < _armed_time + seconds(_param_com_spoolup_time.get());
	// Covers the takeoff from the transition until the mission counts as finished; in the hover
	// part before it, link losses are handled as usual.
	const bool vtol_takeoff_in_progress = mode == vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF
					      && (state.vehicle_type == vs::VEHICLE_TYPE_FIXED_WING || state.vtol_in_transition_mode)
					      && !state.mission_finished;
	const bool manual_control_disabled = _param_com_rc_in_mode.get() == 4;

	// Manual control loss
	const int rcl_except = _param_com_rcl_except.get();
	// Each bit exempts a group of modes: a value of 5 (1 + 4) exempts mission and offboard.
	const bool rcl_excepted = (mode == vs::NAVIGATION_STATE_AUTO_MISSION && (rcl_except & 1))
				  || (isHoldLike(mode) && (rcl_except & 2))
				  || (mode == vs::NAVIGATION_STATE_OFFBOARD && (rcl_except & 4))
				  || (isExternalMode(mode) && (rcl_except & 8))
				  || (mode == vs::NAVIGATION_STATE_ALTITUDE_CRUISE && (rcl_except & 16));

	if (!manual_control_disabled && !vtol_takeoff_in_progress && !_manual_control_lost_at_arming && !rcl_excepted) {
		ActionOptions o = fromNavDllOrRclActParam(_param_nav_rcl_act.get());
		o.cause = Cause::ManualControlLoss;
		checkFlag(FLAG(manual_control_signal_lost), o);
	}

	// Data link loss; a landing goes on without the ground station.
	const int dll_except = _param_com_dll_except.get();
	const bool dll_excepted = mode == vs::NAVIGATION_STATE_AUTO_LAND || mode == vs::NAVIGATION_STATE_AUTO_PRECLAND
				  || (mode == vs::NAVIGATION_STATE_AUTO_MISSION && (dll_except & 1))
				  || (isHoldLike(mode) && (dll_except & 2))
				  || (mode == vs::NAVIGATION_STATE_OFFBOARD && (dll_except & 4));

	if (_param_nav_dll_act.get() != 0 && !vtol_takeoff_in_progress && !dll_excepted) {
		ActionOptions o = fromNavDllOrRclActParam(_param_nav_dll_act.get());
		o.cause = Cause::GCSConnectionLoss;
		checkFlag(FLAG(gcs_connection_lost), o);
	}

	if (mode == vs::NAVIGATION_STATE_AUTO_MISSION || isHoldLike(mode)) {
		checkFlag(FLAG(vtol_fixed_wing_system_failure), fromQuadchuteActParam(_param_com_qc_act.get()));
	}

	if (mode == vs::NAVIGATION_STATE_AUTO_MISSION) {
		checkFlag(FLAG(mission_failure), options(Action::RTL));

		// A finished mission without any link to the vehicle would hang there: come back.
		if ((manual_control_disabled || (rcl_except & 1)) && _param_nav_dll_act.get() == 0 && state.mission_finished) {
			// Reached only where neither link check above raises anything: manual control is
			// disabled or excepted in missions, and the data link action is 0. It has its own
			// caller id because the flag's offset belongs to the data link check.
			_last_state_mission_control_lost = checkFailsafe(_caller_id_mission_control_lost, _last_state_mission_control_lost,
							   status_flags.gcs_connection_lost, options(Action::RTL));
		}
	}

	checkFlag(FLAG(wind_limit_exceeded), notDeferrable(fromGfActParam(_param_com_wind_max_act.get())));
	checkFlag(FLAG(flight_time_limit_exceeded), notDeferrable(options(Action::RTL)));

	if (mode == vs::NAVIGATION_STATE_AUTO_LOITER || mode == vs::NAVIGATION_STATE_AUTO_MISSION) {
		checkFlag(FLAG(position_accuracy_low), fromPosLowActParam(_param_com_pos_low_act.get()));
	}

	const bool navigator_lands = mode == vs::NAVIGATION_STATE_AUTO_TAKEOFF || mode == vs::NAVIGATION_STATE_AUTO_RTL;
	checkFlag(FLAG(navigator_failure),
		  options(navigator_lands ? Action::Land : Action::Hold, ClearCondition::OnModeChangeOrDisarm));

	checkFlag(FLAG(geofence_breached), notDeferrable(fromGfActParam(_param_gf_action.get())));

	checkFlag(FLAG(battery_low_remaining_time), fromRemainingFlightTimeLowActParam(_param_com_fltt_low_act.get()));

	// The time decides: during spool-up this disarms and cannot be deferred, later it just warns.
	checkFlag(FLAG(battery_unhealthy), in_spoolup ? notDeferrable(options(Action::Disarm)) : options(Action::Warn));

	// Battery level: only a level worse than at arming triggers the configured action.
	const uint8_t battery_warning = status_flags.battery_warning;
	// 0 makes the helper below answer with a warning. Armed at low with COM_LOW_BAT_ACT 2, low
	// just warns and critical lands. The comparison relies on the level numbers rising with
	// severity.
	const int battery_act = battery_warning > _battery_warning_at_arming ? _param_com_low_bat_act.get() : 0;

	// The current level alone is raised, under a caller id of its own, so a step from low to
	// critical is a new condition and not a change of the old one.
	switch (battery_warning) {
	case battery_status_s::WARNING_LOW:
		_last_state_battery_warning_low = checkFailsafe(_caller_id_battery_warning_low, _last_state_battery_warning_low,
						  true, fromBatteryWarningActParam(battery_act, battery_warning));
		break;

	case battery_status_s::WARNING_CRITICAL:
		_last_state_battery_warning_critical = checkFailsafe(_caller_id_battery_warning_critical,
						       _last_state_battery_warning_critical, true, fromBatteryWarningActParam(battery_act, battery_warning));
		break;

	case battery_status_s::WARNING_EMERGENCY:
		_last_state_battery_warning_emergency = checkFailsafe(_caller_id_battery_warning_emergency,
							_last_state_battery_warning_emergency, true, fromBatteryWarningActParam(battery_act, battery_warning));
		break;

	default:
		break;
	}

	if (in_spoolup) {
		_last_state_fd_esc_arming = checkFailsafe(_caller_id_fd_esc_arming, _last_state_fd_esc_arming,
					    status_flags.fd_esc_arming_failure, notDeferrable(options(Action::Disarm)));
		_last_state_battery_unhealthy_spoolup = checkFailsafe(_caller_id_battery_unhealthy_spoolup,
							_last_state_battery_unhealthy_spoolup, status_flags.battery_unhealthy,
							notDeferrable(options(Action::Disarm)));
	}

	// A critical failure right after arming (the vehicle is still on the ground) disarms; in
	// flight it terminates unless the breaker is engaged.
	const bool in_lockdown_window = _armed_time != 0
					&& time_us < _armed_time + seconds(_param_com_lkdown_tko.get() + _param_com_spoolup_time.get());
	// With 3 s of lockdown time and 1 s of spool-up the window is 4 s: a failure 3 s after arming
	// disarms, one after 5 s terminates, or just warns with the breaker engaged.
	const Action critical_action = in_lockdown_window ? Action::Disarm
				       : _param_cbrk_flightterm.get() == CBRK_FLIGHTTERM_KEY ? Action::Warn : Action::Terminate;
	checkFlag(FLAG(fd_critical_failure), notDeferrable(options(critical_action)));

	checkFlag(FLAG(fd_imbalanced_prop), fromImbalancedPropActParam(_param_com_imb_prop_act.get()));
	checkFlag(FLAG(fd_motor_failure), fromActuatorFailureActParam(_param_com_actuator_failure_act.get()));

	// A None result is still passed on, as an inactive condition, so that
	// _last_state_mode_fallback is refreshed in every cycle.
	const Action fallback = checkModeFallback(status_flags, mode);
	_last_state_mode_fallback = checkFailsafe(_caller_id_mode_fallback, _last_state_mode_fallback, fallback != Action::None,
				    notDeferrable(options(fallback, ClearCondition::WhenConditionClears, UserTakeoverAllowed::Always)));
}

#undef FLAG

// Carries an action and the mode it leads to through a chain of checks. The order matters: an
// offboard loss picks a starting mode, then position falls to altitude, altitude to stabilized,
// and what still cannot run becomes RTL. With offboard lost and neither position nor altitude, the
// default goes POSCTL, ALTCTL, STAB. None leaves the intended mode alone.
FailsafeBase::Action Failsafe::checkModeFallback(const failsafe_flags_s &status_flags, uint8_t user_intended_mode) const
{
	Action action = Action::None;
	uint8_t mode = user_intended_mode;
	// Shifting by 32 or more would be undefined, so such a mode gets no bit and never counts as
	// needing the offboard signal.
	const uint32_t mode_bit = mode < 32 ? 1u << mode : 0u;

	if (status_flags.offboard_control_signal_lost && (status_flags.mode_req_offboard_signal & mode_bit)) {
		switch (_param_com_obl_rc_act.get()) {
		case 1: action = Action::FallbackAltCtrl; mode = vs::NAVIGATION_STATE_ALTCTL; break;

		case 2: action = Action::FallbackStab; mode = vs::NAVIGATION_STATE_STAB; break;

		case 3: action = Action::RTL; mode = vs::NAVIGATION_STATE_AUTO_RTL; break;

		case 4: action = Action::Land; mode = vs::NAVIGATION_STATE_AUTO_LAND; break;

		case 5: action = Action::Hold; mode = vs::NAVIGATION_STATE_AUTO_LOITER; break;

		case 6: action = Action::Terminate; mode = vs::NAVIGATION_STATE_TERMINATION; break;

		// Returns directly: the checks below would still look at the intended mode and could
		// replace Disarm with RTL.
		case 7: return Action::Disarm;

		default: action = Action::FallbackPosCtrl; mode = vs::NAVIGATION_STATE_POSCTL; break;
		}

		const bool manual_fallback = action == Action::FallbackPosCtrl || action == Action::FallbackAltCtrl
					     || action == Action::FallbackStab;

		if (manual_fallback && status_flags.manual_control_signal_lost) {
			// Nobody can fly the manual fallback: the manual control loss action instead. The
			// checks below then look at that action's mode, so that they cannot put a manual
			// mode back.
			action = fromNavDllOrRclActParam(_param_nav_rcl_act.get()).action;
			mode = modeFromAction(action, user_intended_mode);
		}
	}

	if ((mode == vs::NAVIGATION_STATE_POSCTL || mode == vs::NAVIGATION_STATE_POSITION_SLOW)
	    && !modeCanRun(status_flags, mode)) {
		mode = vs::NAVIGATION_STATE_ALTCTL;
		action = Action::FallbackAltCtrl;
	}

	// Must follow the position step, which may just have put ALTCTL into mode.
	if (mode == vs::NAVIGATION_STATE_ALTCTL && !modeCanRun(status_flags, mode)) {
		mode = vs::NAVIGATION_STATE_STAB;
		action = Action::FallbackStab;
	}

	// Also catches modes outside the chain, such as a mission that cannot run.
	if (!modeCanRun(status_flags, mode)) {
		action = Action::RTL;
	}

	return action;
}

// Relies on Action values rising with severity: above Warn means a failsafe had taken the vehicle
// over. While an RTL still runs, the flown mode is not Orbit and the intention is kept; once it
// ends, modeFromAction gives Orbit again and Hold replaces it.
uint8_t Failsafe::modifyUserIntendedMode(Action previous_action, Action current_action, uint8_t user_intended_mode) const
{
	// Orbit left by a failsafe does not resume once it is over: the vehicle holds.
	if (static_cast<uint8_t>(previous_action) > static_cast<uint8_t>(Action::Warn)
	    && modeFromAction(current_action, user_intended_mode) == vs::NAVIGATION_STATE_ORBIT) {
		return vs::NAVIGATION_STATE_AUTO_LOITER;
	}

	return user_intended_mode;
}
