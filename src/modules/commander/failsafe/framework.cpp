// Keeps a table of active failures and turns it, once per update(), into the one action the
// vehicle takes, possibly after a Hold delay. checkFailsafe() fills and clears the table's slots;
// getSelectedAction() picks the worst one and applies deferral, delay, pilot takeover and mode
// fallback; notifyUser() reports the result. The selected action, the takeover flag and the delays
// carry over from one update to the next and feed the next selection, so the order of steps in
// update() matters.
#define MODULE_NAME "failsafe"

#include "framework.h"

#include <lib/mode_util/vyr_custom_mode.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

using vs = vehicle_status_s;
using events::vyr::enums::failsafe_action_t;
using events::vyr::enums::failsafe_cause_t;

namespace
{

// Severity is the enumerator's numeric value, so the order of Action decides which failure wins,
// when the pilot is notified and what may be deferred.
constexpr bool worse(FailsafeBase::Action a, FailsafeBase::Action b) { return static_cast<uint8_t>(a) > static_cast<uint8_t>(b); }

// The casts need the event enums to use the same numbers as Action and Cause; an enumerator
// inserted on one side alone would make events name the wrong action or cause.
failsafe_action_t eventAction(FailsafeBase::Action a) { return static_cast<failsafe_action_t>(a); }
failsafe_cause_t eventCause(FailsafeBase::Cause c) { return static_cast<failsafe_cause_t>(c); }

} // namespace

FailsafeBase::FailsafeBase(ModuleParams *parent) : ModuleParams(parent)
{
	// The delay budget starts full: 5 s becomes 5,000,000 us.
	_current_start_delay = static_cast<hrt_abstime>(_param_com_fail_act_t.get() * 1e6f);
}

void FailsafeBase::updateParams()
{
	// The base class goes first so that get() below reads the refreshed value.
	ModuleParams::updateParams();
	const float delay_s = _param_com_fail_act_t.get();
	// A parameter update refills the budget. Zero or less gives 0, as converting a negative float
	// to an unsigned type is undefined.
	_current_start_delay = delay_s > 0.f ? static_cast<hrt_abstime>(delay_s * 1e6f) : 0;
}

uint8_t FailsafeBase::update(hrt_abstime time_us, const State &state, bool user_intended_mode_updated,
			     bool rc_sticks_takeover_request, const failsafe_flags_s &status_flags)
{
	// Makes dt 0 on the first call instead of the whole time since boot.
	if (_last_update == 0) {
		_last_update = time_us;
	}

	// Arming counts as well as disarming, so a flight starts without latched leftovers or an old
	// takeover. Slots whose failure persists survive, see removeActions().
	if (state.armed != _last_armed) {
		removeActions(ClearCondition::OnDisarm);
		removeActions(ClearCondition::OnModeChangeOrDisarm);
		_user_takeover_active = false;
	}

	// The caller's flag can also report that the same mode was selected again, which comparing
	// mode numbers would miss.
	user_intended_mode_updated |= state.user_intended_mode != _last_user_intended_mode;

	if (user_intended_mode_updated || _user_takeover_active) {
		removeActions(ClearCondition::OnModeChangeOrDisarm);
	}

	// The subtraction is unsigned: a timestamp older than the last one would wrap to a huge dt and
	// use up the delays at once.
	const hrt_abstime dt = time_us > _last_update ? time_us - _last_update : 0;

	if (_failsafe_defer_started != 0) {
		// While a failsafe is held back the Hold delay stands still; the deferral may time out.
		if (_defer_failsafes && _defer_timeout != 0 && time_us > _failsafe_defer_started + _defer_timeout) {
			_defer_failsafes = false;
		}

	} else {
		_current_delay = _current_delay > dt ? _current_delay - dt : 0;
	}

	// Order matters: slots must be marked by checkFailsafe() before the sweep, and the delay is
	// cleared before the selection so that getSelectedAction() does not swap in a Hold that cannot
	// run.
	checkStateAndMode(time_us, state, status_flags);
	removeNonActivatedActions();
	clearDelayIfNeeded(state, status_flags);

	SelectedActionState returned_state{};
	getSelectedAction(state, status_flags, user_intended_mode_updated, rc_sticks_takeover_request, returned_state);

	updateStartDelay(dt, returned_state.delayed_action != Action::None);
	updateFailsafeDeferState(time_us, returned_state.failsafe_deferred);

	// Notifies on escalation, or when a new Warn slot was added although the overall action did
	// not get worse. Stepping down to a milder action is silent unless such a slot is new.
	if (worse(returned_state.action, _selected_action)
	    || (returned_state.action != Action::None && _notification_required)) {
		notifyUser(state.user_intended_mode, returned_state.action, returned_state.delayed_action, returned_state.cause);
	}

	_notification_required = false;

	// Needs both the previous and the new action, so it has to run before _selected_action is
	// overwritten below.
	const uint8_t mode = modifyUserIntendedMode(_selected_action, returned_state.action,
			     returned_state.updated_user_intended_mode);

	// The returned mode is the baseline for the next comparison. If the caller does not pass it
	// back as state.user_intended_mode, the next update sees a mode change.
	_last_user_intended_mode = mode;
	_user_takeover_active = returned_state.user_takeover;
	_selected_action = returned_state.action;
	_last_update = time_us;
	_last_status_flags = status_flags;
	_last_armed = state.armed;
	return mode;
}

// The slot is keyed by caller_id, so each check needs its own id and should report once per
// update. The return value is cur_state_failure on every path, ready to be stored as the next
// last_state_failure.
bool FailsafeBase::checkFailsafe(int caller_id, bool last_state_failure, bool cur_state_failure,
				 const ActionOptions &options)
{
	if (cur_state_failure) {
		for (ActionOptions &slot : _actions) {
			if (slot.id == caller_id) {
				// activated is reset by the sweep in each update, so finding it set means the same
				// id already reported in this round.
				if (slot.activated && !_duplicate_reported_once) {
					VYR_ERR("BUG: duplicate check for caller_id %i", caller_id);
					_duplicate_reported_once = true;
				}

				// Only the action follows the table; how it clears and who may take over stays.
				slot.state_failure = true;
				slot.activated = true;
				slot.action = options.action;
				return cur_state_failure;
			}
		}

		int idx = -1;

		for (int i = max_num_actions - 1; i >= 0; --i) {
			if (!_actions[i].valid()) {
				idx = i;
				break;
			}
		}

		// With the table full, the new failure replaces the first milder one found from the top.
		// If none is milder, it is dropped: a new Warn does not displace another Warn, while a new
		// RTL does.
		if (idx == -1) {
			VYR_ERR("No free failsafe action idx");

			for (int i = max_num_actions - 1; i >= 0; --i) {
				if (worse(options.action, _actions[i].action)) {
					idx = i;
					break;
				}
			}

			if (idx == -1) {
				return cur_state_failure;
			}
		}

		ActionOptions &slot = _actions[idx];
		slot = options;
		slot.id = caller_id;
		slot.state_failure = true;
		slot.activated = true;

		// Auto is resolved once, when the slot is created. Above 0.1 s the pilot may take over by
		// sticks or mode switch and a Hold delay starts; otherwise only a mode switch counts and
		// no delay is loaded.
		if (slot.allow_user_takeover == UserTakeoverAllowed::Auto) {
			if (_param_com_fail_act_t.get() > 0.1f) {
				slot.allow_user_takeover = UserTakeoverAllowed::Always;

				// A delay that is already running is not reloaded, so further failures during the
				// Hold do not prolong it.
				if (slot.action != Action::Warn && _current_delay == 0) {
					_current_delay = _current_start_delay;
				}

			} else {
				slot.allow_user_takeover = UserTakeoverAllowed::AlwaysModeSwitchOnly;
			}
		}

		if (slot.action == Action::Warn) {
			_notification_required = true;

		} else if (!worse(Action::Hold, slot.action)) {
			_user_takeover_active = false;
		}

	} else if (last_state_failure) {
		bool found = false;

		for (ActionOptions &slot : _actions) {
			if (slot.id == caller_id) {
				if (found) {
					VYR_ERR("Dup action with ID %i", caller_id);
				}

				found = true;
				removeAction(slot);
			}
		}
	}

	return cur_state_failure;
}

void FailsafeBase::removeAction(ActionOptions &action) const
{
	// While deferring, a deferrable slot is freed whatever its clear condition, so a failure that
	// came and went does not trigger an action once the deferral ends.
	if (action.clear_condition == ClearCondition::WhenConditionClears
	    || (_defer_failsafes && action.can_be_deferred)) {
		action.id = -1;

	} else {
		action.state_failure = false; // kept until its clear condition
	}
}

void FailsafeBase::removeActions(ClearCondition condition)
{
	for (ActionOptions &slot : _actions) {
		// A slot whose failure is still present is kept even when its clear condition is met;
		// otherwise a mode change would drop an ongoing failsafe.
		if (slot.valid() && slot.clear_condition == condition && !slot.state_failure) {
			slot.id = -1;
		}
	}
}

// Drops actions whose check did not report a failure in this round, including checks that were not
// run at all, then resets the marks for the next round.
void FailsafeBase::removeNonActivatedActions()
{
	for (ActionOptions &slot : _actions) {
		if (slot.valid() && !slot.activated) {
			removeAction(slot);
		}

		slot.activated = false;
	}
}

void FailsafeBase::clearDelayIfNeeded(const State &state, const failsafe_flags_s &status_flags)
{
	// The delay is a Hold: it ends once something worse is selected, Hold cannot fly or the
	// pilot took over.
	const bool hold_possible = !worse(_selected_action, Action::Hold)
				   && modeCanRun(status_flags, vs::NAVIGATION_STATE_AUTO_LOITER) && !_user_takeover_active;

	if (!hold_possible) {
		_current_delay = 0;
	}
}

// The start delay is a budget: it drains in real time while a delayed action waits and refills at
// a quarter of that speed. With 5 s configured, a 2 s Hold leaves 3 s, and the missing 2 s take 8
// s to return. Failures in quick succession thus get shorter and shorter delays.
void FailsafeBase::updateStartDelay(hrt_abstime dt, bool delay_active)
{
	const float max_s = _param_com_fail_act_t.get();
	const hrt_abstime max_delay = max_s > 0.f ? static_cast<hrt_abstime>(max_s * 1e6f) : 0;

	if (delay_active) {
		_current_start_delay = _current_start_delay > dt ? _current_start_delay - dt : 0;

	} else {
		_current_start_delay += dt / 4;

		if (_current_start_delay > max_delay) {
			_current_start_delay = max_delay;
		}
	}
}

void FailsafeBase::updateFailsafeDeferState(hrt_abstime time_us, bool defer)
{
	if (defer) {
		// Keeps the first timestamp, so the timeout runs from the first failsafe held back and not
		// from the deferral request. 0 means nothing is held back.
		if (_failsafe_defer_started == 0) {
			_failsafe_defer_started = time_us;
		}

	} else {
		_failsafe_defer_started = 0;
	}
}

bool FailsafeBase::deferFailsafes(bool enabled, int timeout_s)
{
	// Refused once an action worse than Warn is in force; the previous deferral settings then stay
	// as they are.
	if (enabled && worse(_selected_action, Action::Warn)) {
		return false;
	}

	// With nothing held back, the rest of a Hold delay is dropped, and the next failure loads its
	// own. A failsafe that is held back keeps its delay and still goes through Hold after release.
	if (!enabled && _defer_failsafes && _failsafe_defer_started == 0) {
		_current_delay = 0;
	}

	// 0 selects the default timeout, a negative value means no timeout, which update() recognises
	// by _defer_timeout being 0.
	if (timeout_s == 0) {
		_defer_timeout = DEFAULT_DEFER_TIMEOUT;

	} else if (timeout_s < 0) {
		_defer_timeout = 0;

	} else {
		_defer_timeout = static_cast<hrt_abstime>(timeout_s) * 1'000'000;
	}

	_defer_failsafes = enabled;
	return true;
}

// Starts from the worst slot and lets each later step see the result of the one before. It is
// const: update() stores the outcome.
void FailsafeBase::getSelectedAction(const State &state, const failsafe_flags_s &status_flags,
				     bool user_intended_mode_updated, bool rc_sticks_takeover_request,
				     SelectedActionState &returned_state) const
{
	returned_state.updated_user_intended_mode = state.user_intended_mode;
	returned_state.cause = Cause::Generic;

	// Tested before the armed state, so disarming does not lift a termination.
	if (state.user_intended_mode == vs::NAVIGATION_STATE_TERMINATION || _selected_action == Action::Terminate) {
		returned_state.action = Action::Terminate; // latches for the run
		return;
	}

	if (!state.armed) {
		returned_state.action = Action::None;
		return;
	}

	Action action = Action::None;
	UserTakeoverAllowed takeover = UserTakeoverAllowed::Always;
	bool all_deferrable = true;

	for (const ActionOptions &slot : _actions) {
		if (!slot.valid()) {
			continue;
		}

		// The comparison is strict, so among equally bad slots the lowest index supplies the
		// cause.
		if (worse(slot.action, action)) {
			action = slot.action;
			returned_state.cause = slot.cause;
		}

		// The highest enumerator among the valid slots wins, so a single stricter slot limits the
		// takeover for all of them.
		if (static_cast<uint8_t>(slot.allow_user_takeover) > static_cast<uint8_t>(takeover)) {
			takeover = slot.allow_user_takeover;
		}

		all_deferrable &= slot.can_be_deferred;
	}

	// One slot that cannot be deferred, even a Warn, brings the whole table into effect. A
	// deferred Warn is suppressed as well but does not start the timeout.
	if (_defer_failsafes && all_deferrable && action != Action::None) {
		returned_state.failsafe_deferred = worse(action, Action::Warn);
		returned_state.action = Action::None;
		return;
	}

	const bool takeover_by_switch = takeover == UserTakeoverAllowed::Always
					|| takeover == UserTakeoverAllowed::AlwaysModeSwitchOnly;
	bool delayed = false;

	// RTL with 3 s left becomes Hold with delayed_action RTL; once _current_delay reaches 0 the
	// swap stops and RTL itself is selected. Terminate is not listed and takes effect at once.
	if (_current_delay > 0 && !_user_takeover_active && takeover_by_switch) {
		switch (action) {
		case Action::Warn:
		case Action::FallbackPosCtrl:
		case Action::FallbackAltCtrl:
		case Action::FallbackStab:
		case Action::RTL:
		case Action::Land:
		case Action::Descend:
			returned_state.delayed_action = action;
			action = Action::Hold;
			delayed = true;
			break;

		default:
			break;
		}
	}

	// Checks the previous update's action, so a mode change arriving together with a new failsafe
	// is not taken for a pilot's reaction to it.
	const bool mode_switch = user_intended_mode_updated && worse(_selected_action, Action::Warn);
	bool user_takeover = false;

	if (delayed) {
		// During the Hold delay only a mode switch takes over: sticks may be moved by accident.
		user_takeover = _user_takeover_active || mode_switch;

	} else if (takeover == UserTakeoverAllowed::Always) {
		user_takeover = _user_takeover_active || mode_switch || rc_sticks_takeover_request;

	} else if (takeover == UserTakeoverAllowed::AlwaysModeSwitchOnly) {
		user_takeover = _user_takeover_active || mode_switch;
	}

	// The Hold of a running delay counts too, so a mode switch during the delay cancels the action
	// that was waiting.
	const bool takes_over_flight = action == Action::Hold || action == Action::RTL
				       || action == Action::Land || action == Action::Descend;

	if (takes_over_flight && user_takeover) {
		// The switch to position control happens only at the moment of takeover; afterwards the
		// pilot's own mode choice stands.
		if (!_user_takeover_active && rc_sticks_takeover_request) {
			returned_state.updated_user_intended_mode = vs::NAVIGATION_STATE_POSCTL;
		}

		action = Action::Warn;
		returned_state.user_takeover = true;
		returned_state.delayed_action = Action::None;

		if (!_user_takeover_active) {
			/* EVENT
			 * The pilot took over from a failsafe action with the sticks or a mode switch.
			 */
			events::send(events::ID("failsafe_rc_override"), {events::LogLevel::Info, events::LogLevel::Info},
				     "Pilot took over using sticks");
		}

		// The mode the pilot takes over into may itself lack inputs, so its fallback can raise the
		// Warn again and then passes through the chain below.
		const Action fallback = checkModeFallback(status_flags, returned_state.updated_user_intended_mode);

		if (worse(fallback, action)) {
			action = fallback;
		}
	}

	// The mode fallback chain: the first of the simpler actions whose mode can run.
	struct Step {
		Action action;
		uint8_t nav_state;
	};
	static constexpr Step kChain[] = {
		{Action::FallbackPosCtrl, vs::NAVIGATION_STATE_POSCTL},
		{Action::FallbackAltCtrl, vs::NAVIGATION_STATE_ALTCTL},
		{Action::FallbackStab, vs::NAVIGATION_STATE_STAB},
		{Action::Hold, vs::NAVIGATION_STATE_AUTO_LOITER},
		{Action::RTL, vs::NAVIGATION_STATE_AUTO_RTL},
		{Action::Land, vs::NAVIGATION_STATE_AUTO_LAND},
		{Action::Descend, vs::NAVIGATION_STATE_DESCEND},
	};

	// One forward pass is enough, as a failed entry is replaced by its successor, which the next
	// iteration tests. If RTL is selected and neither RTL nor Land can run, i = 4 sets Land, i = 5
	// sets Descend, and i = 6 keeps it or ends in Terminate. The table order is the fallback
	// order.
	for (size_t i = 0; i < sizeof(kChain) / sizeof(kChain[0]); ++i) {
		if (action == kChain[i].action && !modeCanRun(status_flags, kChain[i].nav_state)) {
			action = i + 1 < sizeof(kChain) / sizeof(kChain[0]) ? kChain[i + 1].action : Action::Terminate;
			// The action now follows from missing inputs, so the slot's cause would no longer
			// explain it.
			returned_state.cause = Cause::Generic;
		}
	}

	// An intention that already lands or returns finishes what it does.
	const uint8_t intended = returned_state.updated_user_intended_mode;
	const Action delayed_action = returned_state.delayed_action;
	const bool already_doing_it =
		(intended == vs::NAVIGATION_STATE_AUTO_LAND && (action == Action::RTL || delayed_action == Action::RTL))
		|| (intended == vs::NAVIGATION_STATE_AUTO_RTL && action == Action::RTL)
		|| (intended == vs::NAVIGATION_STATE_AUTO_PRECLAND && (action == Action::RTL || action == Action::Land));

	// Warn leaves the intended mode in place, so a landing in progress is not broken off for an
	// RTL. If the intended mode cannot run, the failsafe action stands.
	if (already_doing_it && modeCanRun(status_flags, intended)) {
		action = Action::Warn;
		returned_state.delayed_action = Action::None;
	}

	returned_state.action = action;
}

// None, Warn and Terminate return the intended mode, so a termination shows only in the action,
// not in the mode.
uint8_t FailsafeBase::modeFromAction(Action action, uint8_t user_intended_mode)
{
	switch (action) {
	case Action::FallbackPosCtrl: return vs::NAVIGATION_STATE_POSCTL;

	case Action::FallbackAltCtrl: return vs::NAVIGATION_STATE_ALTCTL;

	case Action::FallbackStab: return vs::NAVIGATION_STATE_STAB;

	case Action::Hold: return vs::NAVIGATION_STATE_AUTO_LOITER;

	case Action::RTL: return vs::NAVIGATION_STATE_AUTO_RTL;

	case Action::Land: return vs::NAVIGATION_STATE_AUTO_LAND;

	case Action::Descend: return vs::NAVIGATION_STATE_DESCEND;

	default: return user_intended_mode;
	}
}

bool FailsafeBase::modeCanRun(const failsafe_flags_s &status_flags, uint8_t mode)
{
	// Each mode_req field is a mask with one bit per mode: mode 5 tests 0x20. Shifting by 32 or
	// more is undefined, so such modes get an empty mask and match no requirement.
	const uint32_t bit = mode < 32 ? 1u << mode : 0u;
	const failsafe_flags_s &f = status_flags;

	return !((f.angular_velocity_invalid && (f.mode_req_angular_velocity & bit))
		 || (f.attitude_invalid && (f.mode_req_attitude & bit))
		 || (f.local_position_invalid && (f.mode_req_local_position & bit))
		 || (f.local_position_invalid_relaxed && (f.mode_req_local_position_relaxed & bit))
		 || (f.global_position_invalid && (f.mode_req_global_position & bit))
		 || (f.global_position_invalid_relaxed && (f.mode_req_global_position_relaxed & bit))
		 || (f.local_altitude_invalid && (f.mode_req_local_alt & bit))
		 || (f.auto_mission_missing && (f.mode_req_mission & bit))
		 || (f.offboard_control_signal_lost && (f.mode_req_offboard_signal & bit))
		 || (f.home_position_invalid && (f.mode_req_home_position & bit))
		 || (f.mode_req_other & bit));
}

void FailsafeBase::failsafeText(const char *fmt, ...)
{
	char text[128];
	va_list args;
	va_start(args, fmt);
	// Longer texts are cut to 127 characters plus the terminator.
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);

	// Sent before the tab is stripped, since the receiver needs the marker. The "%s" keeps a
	// percent sign in the text from being read as a format.
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "%s", text);

	// The tab marks a text also sent as an event; it means nothing on the console.
	const size_t len = strlen(text);

	if (len > 0 && text[len - 1] == '\t') {
		text[len - 1] = '\0';
	}

	VYR_WARN("%s", text);
}

void FailsafeBase::notifyUser(uint8_t user_intended_mode, Action action, Action delayed_action, Cause cause)
{
	if (_on_notify_user_cb) {
		_on_notify_user_cb(_on_notify_user_arg);
	}

	const uint32_t mode = get_vyr_custom_mode(user_intended_mode);
	using events::LogLevel;

	if (action == Action::Hold && delayed_action != Action::None) {
		// Rounds to the nearest second: 4.6 s left is announced as 5, 4.4 s as 4.
		const uint16_t delay_s = static_cast<uint16_t>((_current_delay + 500'000) / 1'000'000);

		if (cause == Cause::Generic) {
			/* EVENT
			 * @arg1 mode
			 * @arg2 delayed_action
			 * @arg3 delay
			 * A failsafe holds the vehicle first; the action follows unless the pilot switches modes.
			 */
			events::send<uint32_t, failsafe_action_t, uint16_t>(events::ID("commander_failsafe_enter_generic_hold"),
					{LogLevel::Critical, LogLevel::Warning},
					"Failsafe activated, triggering {2} in {3} seconds", mode, eventAction(delayed_action), delay_s);

		} else {
			/* EVENT
			 * @arg1 mode
			 * @arg2 delayed_action
			 * @arg3 delay
			 * @arg4 cause
			 * A failsafe holds the vehicle first; the action follows unless the pilot switches modes.
			 */
			events::send<uint32_t, failsafe_action_t, uint16_t, failsafe_cause_t>(events::ID("commander_failsafe_enter_hold"),
					{LogLevel::Critical, LogLevel::Warning},
					"{4}, triggering {2} in {3} seconds", mode, eventAction(delayed_action), delay_s, eventCause(cause));
		}

		failsafeText("Failsafe activated: entering Hold for %i seconds\t", static_cast<int>(delay_s));
		return;
	}

	if (action == Action::Warn) {
		switch (cause) {
		case Cause::Generic:
			/* EVENT
			 * @arg1 mode
			 */
			events::send<uint32_t>(events::ID("commander_failsafe_enter_generic_warn"),
					       {LogLevel::Warning, LogLevel::Warning}, "Failsafe warning triggered", mode);
			break;

		case Cause::BatteryLow:
			/* EVENT
			 * @arg1 mode
			 * The battery is low: land soon.
			 */
			events::send<uint32_t>(events::ID("commander_failsafe_enter_low_bat"),
					       {LogLevel::Warning, LogLevel::Info}, "Low battery level, return advised", mode);
			break;

		case Cause::BatteryCritical:
			/* EVENT
			 * @arg1 mode
			 * The battery is critical: land immediately.
			 */
			events::send<uint32_t>(events::ID("commander_failsafe_enter_crit_bat_warn"),
					       {LogLevel::Critical, LogLevel::Info}, "Critical battery level, land now", mode);
			break;

		case Cause::BatteryEmergency:
			/* EVENT
			 * @arg1 mode
			 * The battery is nearly empty: land immediately.
			 */
			events::send<uint32_t>(events::ID("commander_failsafe_enter_crit_low_bat_warn"),
					       {LogLevel::Emergency, LogLevel::Info}, "Emergency battery level, land immediately", mode);
			break;

		case Cause::RemainingFlightTimeLow:
			/* EVENT
			 * @arg1 mode
			 * The remaining flight time barely covers the way home.
			 */
			events::send<uint32_t>(events::ID("commander_failsafe_enter_low_flight_time_warn"),
					       {LogLevel::Warning, LogLevel::Info}, "Low remaining flight time, return advised", mode);
			break;

		default:
			/* EVENT
			 * @arg1 mode
			 * @arg2 cause
			 */
			events::send<uint32_t, failsafe_cause_t>(events::ID("commander_failsafe_enter_warn"),
					{LogLevel::Warning, LogLevel::Warning}, "Failsafe warning: {2}", mode, eventCause(cause));
			break;
		}

		return;
	}

	// Also reached when the fallback chain replaced the action, as it resets the cause to Generic.
	if (cause == Cause::Generic) {
		if (action == Action::FallbackAltCtrl || action == Action::FallbackStab || action == Action::Descend) {
			/* EVENT
			 * @arg1 mode
			 * @arg2 action
			 * The mode needs inputs that are no longer there; a simpler mode takes over.
			 */
			events::send<uint32_t, failsafe_action_t>(events::ID("commander_failsafe_enter_autopilot_disengaged"),
					{LogLevel::Critical, LogLevel::Warning}, "Autopilot disengaged, switching to {2}",
					mode, eventAction(action));

		} else {
			/* EVENT
			 * @arg1 mode
			 * @arg2 action
			 */
			events::send<uint32_t, failsafe_action_t>(events::ID("commander_failsafe_enter_generic"),
					{LogLevel::Critical, LogLevel::Warning}, "Failsafe activated, triggering {2}",
					mode, eventAction(action));
		}

	} else {
		/* EVENT
		 * @arg1 mode
		 * @arg2 action
		 * @arg3 cause
		 */
		events::send<uint32_t, failsafe_action_t, failsafe_cause_t>(events::ID("commander_failsafe_enter"),
				{LogLevel::Critical, LogLevel::Warning}, "{3}, triggering {2}",
				mode, eventAction(action), eventCause(cause));
	}

	failsafeText("Failsafe activated\t");
}
