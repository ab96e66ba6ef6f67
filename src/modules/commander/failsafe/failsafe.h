/*
 * Failsafe: the vehicle's failsafe table on top of FailsafeBase. Each cycle it maps the
 * conditions of failsafe_flags (from the health and arming checks) to actions under the
 * parameters NAV_RCL_ACT, NAV_DLL_ACT, GF_ACTION, COM_*_ACT and their exceptions, and decides the
 * fallback when the intended mode (or its offboard signal) cannot run.
 *
 * A plain condition uses the byte offset of its flag in failsafe_flags_s as its caller id (all
 * below 97); conditions that are not plain flags take ids from 98 upward.
 *
 * Runs on the commander's thread; no locks, no allocation.
 */
#pragma once

#include "framework.h"

#include <stddef.h>

class Failsafe : public FailsafeBase
{
public:
	explicit Failsafe(ModuleParams *parent) : FailsafeBase(parent) {}
	~Failsafe() override = default;

protected:
	void checkStateAndMode(hrt_abstime time_us, const State &state, const failsafe_flags_s &status_flags) override;
	Action checkModeFallback(const failsafe_flags_s &status_flags, uint8_t user_intended_mode) const override;
	uint8_t modifyUserIntendedMode(Action previous_action, Action current_action, uint8_t user_intended_mode) const override;

private:
	void updateArmingState(hrt_abstime time_us, bool armed, const failsafe_flags_s &status_flags);

	/* Raises the action of a plain flag under the flag's own caller id. */
	void checkFlag(size_t flag_offset, bool cur_state_failure, const ActionOptions &options);

	static ActionOptions fromNavDllOrRclActParam(int param_value);
	static ActionOptions fromGfActParam(int param_value);
	static ActionOptions fromImbalancedPropActParam(int param_value);
	static ActionOptions fromActuatorFailureActParam(int param_value);
	static ActionOptions fromBatteryWarningActParam(int param_value, uint8_t battery_warning);
	static ActionOptions fromQuadchuteActParam(int param_value);
	static ActionOptions fromRemainingFlightTimeLowActParam(int param_value);
	static ActionOptions fromPosLowActParam(int param_value);

	const int _caller_id_mode_fallback{++_next_caller_id};
	bool _last_state_mode_fallback{false};
	const int _caller_id_mission_control_lost{++_next_caller_id};
	bool _last_state_mission_control_lost{false};
	const int _caller_id_battery_warning_low{++_next_caller_id};
	bool _last_state_battery_warning_low{false};
	const int _caller_id_battery_warning_critical{++_next_caller_id};
	bool _last_state_battery_warning_critical{false};
	const int _caller_id_battery_warning_emergency{++_next_caller_id};
	bool _last_state_battery_warning_emergency{false};
	const int _caller_id_fd_esc_arming{++_next_caller_id};
	bool _last_state_fd_esc_arming{false};
	const int _caller_id_battery_unhealthy_spoolup{++_next_caller_id};
	bool _last_state_battery_unhealthy_spoolup{false};

	hrt_abstime _armed_time{0};
	bool _was_armed{false};
	bool _manual_control_lost_at_arming{false};
	uint8_t _battery_warning_at_arming{0};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FailsafeBase,
		(ParamInt<vyr::params::NAV_DLL_ACT>) _param_nav_dll_act,
		(ParamInt<vyr::params::NAV_RCL_ACT>) _param_nav_rcl_act,
		(ParamInt<vyr::params::COM_RCL_EXCEPT>) _param_com_rcl_except,
		(ParamInt<vyr::params::COM_DLL_EXCEPT>) _param_com_dll_except,
		(ParamInt<vyr::params::COM_RC_IN_MODE>) _param_com_rc_in_mode,
		(ParamInt<vyr::params::COM_POS_LOW_ACT>) _param_com_pos_low_act,
		(ParamInt<vyr::params::COM_QC_ACT>) _param_com_qc_act,
		(ParamInt<vyr::params::COM_WIND_MAX_ACT>) _param_com_wind_max_act,
		(ParamInt<vyr::params::GF_ACTION>) _param_gf_action,
		(ParamFloat<vyr::params::COM_SPOOLUP_TIME>) _param_com_spoolup_time,
		(ParamInt<vyr::params::COM_IMB_PROP_ACT>) _param_com_imb_prop_act,
		(ParamFloat<vyr::params::COM_LKDOWN_TKO>) _param_com_lkdown_tko,
		(ParamInt<vyr::params::CBRK_FLIGHTTERM>) _param_cbrk_flightterm,
		(ParamInt<vyr::params::COM_ACT_FAIL_ACT>) _param_com_actuator_failure_act,
		(ParamInt<vyr::params::COM_LOW_BAT_ACT>) _param_com_low_bat_act,
		(ParamInt<vyr::params::COM_OBL_RC_ACT>) _param_com_obl_rc_act,
		(ParamInt<vyr::params::COM_FLTT_LOW_ACT>) _param_com_fltt_low_act
	)
};
