/*
 * FailsafeBase: the generic failsafe state machine of the commander. Once per commander cycle
 * update() lets the vehicle's table (a derived class, checkStateAndMode) raise actions keyed by
 * a caller id, keeps at most 8 of them, selects the most severe one and turns it into the
 * navigation state the vehicle should fly.
 *
 * - A new action (other than a warning) is first preceded by a Hold delay of COM_FAIL_ACT_T
 *   during which the pilot can take over; the delay a new episode gets drains while it is used
 *   and recharges at a quarter of real time.
 * - An external mode may ask to defer failsafes (deferFailsafes); deferrable actions are then
 *   held back until the request ends or times out.
 * - An action whose mode cannot run falls back along Position, Altitude, Stabilized, Hold,
 *   Return, Land, Descend, Terminate.
 * - The operator is told through events, critical texts and WARN console lines ("failsafe").
 *
 * Runs on the commander's thread; no locks, no allocation. Times are microseconds of the
 * high-resolution timer, passed in by the caller.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

namespace events
{
namespace vyr
{
namespace enums
{

// EVENT ENUM: failsafe actions, in order of severity
enum class failsafe_action_t : uint8_t {
	none = 0, // None
	warn = 1, // Warning
	fallback_posctrl = 2, // Position mode
	fallback_altctrl = 3, // Altitude mode
	fallback_stabilized = 4, // Stabilized mode
	hold = 5, // Hold
	rtl = 6, // Return
	land = 7, // Land
	descend = 8, // Descend
	disarm = 9, // Disarm
	terminate = 10, // Terminate
};

// EVENT ENUM: causes of a failsafe
enum class failsafe_cause_t : uint8_t {
	generic = 0, // Generic
	manual_control_loss = 1, // Manual control loss
	gcs_connection_loss = 2, // Ground station connection loss
	low_battery_level = 3, // Low battery level
	critical_battery_level = 4, // Critical battery level
	emergency_battery_level = 5, // Emergency battery level
	low_remaining_flight_time = 6, // Low remaining flight time
};

} // namespace enums
} // namespace vyr
} // namespace events

class FailsafeBase : public ModuleParams
{
public:
	/* Ordered by severity; the values are those of failsafe_action_t. */
	enum class Action : uint8_t {
		None = 0,
		Warn,
		FallbackPosCtrl,
		FallbackAltCtrl,
		FallbackStab,
		Hold,
		RTL,
		Land,
		Descend,
		Disarm,
		Terminate,
		Count,
	};

	enum class ClearCondition : uint8_t {
		WhenConditionClears = 0, // the first cycle without the condition
		OnModeChangeOrDisarm = 1, // the next user mode change, takeover or arming change
		OnDisarm = 2, // the next arming change
		Never = 3,
	};

	/* How the pilot may take over during an action (larger is stricter). */
	enum class UserTakeoverAllowed : uint8_t {
		Always = 0, // by a mode switch or the sticks
		AlwaysModeSwitchOnly = 1, // by a mode switch
		Auto = 2, // decided when raised, from COM_FAIL_ACT_T
		Never = 3,
	};

	enum class Cause : uint8_t {
		Generic = 0,
		ManualControlLoss,
		GCSConnectionLoss,
		BatteryLow,
		BatteryCritical,
		BatteryEmergency,
		RemainingFlightTimeLow,
		Count,
	};

	struct ActionOptions {
		ActionOptions(Action action_ = Action::None) : action(action_) {}

		bool valid() const { return id != -1; }

		Action action;
		ClearCondition clear_condition{ClearCondition::WhenConditionClears};
		Cause cause{Cause::Generic};
		UserTakeoverAllowed allow_user_takeover{UserTakeoverAllowed::Auto};
		bool can_be_deferred{true};
		bool state_failure{false}; // the condition is still present
		bool activated{false}; // raised in the current cycle
		int id{-1}; // the caller id; -1 = free slot
	};

	struct State {
		bool armed{false};
		uint8_t user_intended_mode{0};
		uint8_t vehicle_type{0};
		bool vtol_in_transition_mode{false};
		bool mission_finished{false};
	};

	struct SelectedActionState {
		Action action{Action::None};
		Action delayed_action{Action::None}; // what follows the Hold delay
		Cause cause{Cause::Generic};
		uint8_t updated_user_intended_mode{0};
		bool user_takeover{false};
		bool failsafe_deferred{false};
	};

	/* Called before every operator notification. */
	typedef void (*notify_user_cb)(void *arg);

	static constexpr int max_num_actions = 8;
	static constexpr hrt_abstime DEFAULT_DEFER_TIMEOUT = 30'000'000;

	explicit FailsafeBase(ModuleParams *parent);
	~FailsafeBase() override = default;

	void updateParams() override;

	/*
	 * One cycle: evaluates the table, selects the action and returns the user-intended nav state,
	 * possibly changed (a stick takeover sets Position mode; Orbit left by a failsafe becomes
	 * Hold). The caller passes it back as state.user_intended_mode in the next cycle.
	 */
	uint8_t update(hrt_abstime time_us, const State &state, bool user_intended_mode_updated,
		       bool rc_sticks_takeover_request, const failsafe_flags_s &status_flags);

	Action selectedAction() const { return _selected_action; }
	bool userTakeoverActive() const { return _user_takeover_active; }
	bool getDeferFailsafes() const { return _defer_failsafes; }
	bool failsafeDeferred() const { return _failsafe_defer_started != 0; }

	/*
	 * Holds back deferrable failsafes while enabled. Enabling is refused (false) while an action
	 * more severe than a warning is selected. timeout_s 0 means 30 s, a negative one none.
	 */
	bool deferFailsafes(bool enabled, int timeout_s);

	void setOnNotifyUserCallback(notify_user_cb cb, void *arg)
	{
		_on_notify_user_cb = cb;
		_on_notify_user_arg = arg;
	}

	/* The nav state an action flies; the user's for actions that keep it. */
	static uint8_t modeFromAction(Action action, uint8_t user_intended_mode);

	/* Whether every input mode needs, by the requirement masks, is there. */
	static bool modeCanRun(const failsafe_flags_s &status_flags, uint8_t mode);

protected:
	/* The table: calls checkFailsafe once per condition. */
	virtual void checkStateAndMode(hrt_abstime time_us, const State &state, const failsafe_flags_s &status_flags) = 0;

	/* The action needed because the intended mode (or its signal) cannot run; None if it can. */
	virtual Action checkModeFallback(const failsafe_flags_s &status_flags, uint8_t user_intended_mode) const = 0;

	virtual void getSelectedAction(const State &state, const failsafe_flags_s &status_flags,
				       bool user_intended_mode_updated, bool rc_sticks_takeover_request,
				       SelectedActionState &returned_state) const;

	virtual uint8_t modifyUserIntendedMode(Action previous_action, Action current_action, uint8_t user_intended_mode) const
	{
		return user_intended_mode;
	}

	/* Raises (cur_state_failure) or withdraws (after last_state_failure) the caller's action.
	 * Returns cur_state_failure. */
	bool checkFailsafe(int caller_id, bool last_state_failure, bool cur_state_failure, const ActionOptions &options);

	int _next_caller_id{97}; // ids below are the flags' offsets in failsafe_flags_s
	failsafe_flags_s _last_status_flags{};

private:
	void removeAction(ActionOptions &action) const;
	void removeActions(ClearCondition condition);
	void removeNonActivatedActions();
	void clearDelayIfNeeded(const State &state, const failsafe_flags_s &status_flags);
	void updateStartDelay(hrt_abstime dt, bool delay_active);
	void updateFailsafeDeferState(hrt_abstime time_us, bool defer);
	void notifyUser(uint8_t user_intended_mode, Action action, Action delayed_action, Cause cause);
	void failsafeText(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

	ActionOptions _actions[max_num_actions];
	hrt_abstime _last_update{0};
	bool _last_armed{false};
	uint8_t _last_user_intended_mode{0};
	Action _selected_action{Action::None};
	bool _user_takeover_active{false};
	bool _notification_required{false};

	bool _defer_failsafes{false};
	hrt_abstime _defer_timeout{DEFAULT_DEFER_TIMEOUT};
	hrt_abstime _failsafe_defer_started{0};

	hrt_abstime _current_start_delay{0}; // the Hold delay a new action gets
	hrt_abstime _current_delay{0}; // the Hold delay still running

	bool _duplicate_reported_once{false};
	orb_advert_t _mavlink_log_pub{nullptr};
	notify_user_cb _on_notify_user_cb{nullptr};
	void *_on_notify_user_arg{nullptr};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::COM_FAIL_ACT_T>) _param_com_fail_act_t
	)
};
