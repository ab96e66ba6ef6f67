/*
 * VtolType: what every VTOL airframe type shares, under the VTOL module (VtolAttitudeControl).
 *
 * Owns the common flight phase, the rotor weights by axis (1 = the multicopter controller
 * flies that axis, 0 = the fixed-wing one), the transition clock and its air-density scaled
 * limits, the quad-chute checks that abort forward flight, and pusher assist (forward thrust
 * instead of pitching down in hover). The airframe types (Standard, Tiltrotor, Tailsitter) run
 * their own phase machine and map the multicopter and fixed-wing setpoints onto the two
 * allocator instances. Called only from the module's work item; no allocation after start.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/tecs_status.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_local_position_setpoint.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>
#include <vEDO/topics/vtol_vehicle_status.h>
#include <vyr_platform_common/module_params.h>

#include <math.h>

class VtolAttitudeControl;

/* The common flight phase; the values are those of vtol_vehicle_status. */
enum class mode {
	TRANSITION_TO_FW = 1,
	TRANSITION_TO_MC = 2,
	ROTARY_WING = 3,
	FIXED_WING = 4
};

/* VT_TYPE. */
enum class vtol_type {
	TAILSITTER = 0,
	TILTROTOR = 1,
	STANDARD = 2
};

enum class QuadchuteReason {
	None = 0,
	TransitionTimeout,
	ExternalCommand,
	MinimumAltBreached,
	UncommandedDescent,
	TransitionAltitudeLoss,
	MaximumPitchExceeded,
	MaximumRollExceeded,
};

/* VT_FWD_THRUST_EN: where pusher assist may act. */
enum class VtolForwardActuationMode {
	DISABLE = 0,
	ENABLE_WITHOUT_LAND,
	ENABLE_ABOVE_MPC_LAND_ALT1,
	ENABLE_ABOVE_MPC_LAND_ALT2,
	ENABLE_ALL_MODES,
	ENABLE_ABOVE_MPC_LAND_ALT1_WITHOUT_LAND,
	ENABLE_ABOVE_MPC_LAND_ALT2_WITHOUT_LAND,
};

class VtolType : public ModuleParams
{
public:
	explicit VtolType(VtolAttitudeControl *att_controller);
	~VtolType() override = default;

	VtolType(const VtolType &) = delete;
	VtolType &operator=(const VtolType &) = delete;

	/* Nothing can fail here; kept as the start hook of the first cycle. */
	bool init() { return true; }

	/* The type's phase machine; sets the common phase. Every cycle. */
	virtual void update_vtol_state() = 0;

	/* Transition clock and quad-chute checks; every type calls this first. */
	virtual void update_transition_state();

	/* Hover: the multicopter setpoint, full rotor weights. */
	virtual void update_mc_state();

	/* Forward flight: the fixed-wing setpoint, no rotor attitude control, the throttle held
	 * until the altitude controller runs after a front transition, quad-chute checks. */
	virtual void update_fw_state();

	/* The four output records of this cycle. */
	virtual void fill_actuator_outputs() = 0;

	/* Forward flight while the altitude controller has not yet taken over. */
	virtual void waiting_on_tecs() {}

	/* The first second of that controller: its throttle blended in, scale 0 .. 1. */
	virtual void blendThrottleAfterFrontTransition(float scale) { (void)scale; }

	/* Refreshes the parameters (no parent holder: only through this call). */
	virtual void parameters_update() = 0;

	/* Whether the front transition has gained enough airspeed or time. */
	virtual bool isFrontTransitionCompletedBase();

	mode get_mode() const { return _common_vtol_mode; }

	/* Transition to forward flight may end at once on the ground (or disarmed). */
	bool can_transition_on_ground() const;
	bool isFrontTransitionCompleted() { return isFrontTransitionCompletedBase() || can_transition_on_ground(); }

	/* Air-density scaled transition times (s) and the weight-scaled transition airspeed (m/s). */
	float getMinimumFrontTransitionTime() const;
	float getFrontTransitionTimeout() const;
	float getOpenLoopFrontTransitionTime() const;
	float getTransitionAirspeed() const;
	float getBlendAirspeed() const { return _param_vt_arsp_blend.get(); }

	/* Shifts the transition's references by an estimator reset of the height. */
	void handleEkfResets();

	/* Runs the quad-chute checks; the first reason found triggers it. */
	void check_quadchute_condition();

	/* Forward actuation of pusher assist (0 .. 0.9); may lower the commanded pitch. */
	float pusher_assist();

	/* Seconds since the transition started (as of the last transition cycle). */
	float time_since_transition_start() const { return _time_since_trans_start; }

protected:
	void resetTransitionStates();

	/* All four output records zeroed, stamped now and with their sources' sample times. */
	void reset_actuator_outputs(hrt_abstime now);

	/* Height above ground, home or origin (m); NaN without any. */
	float height_above_ground() const;

	/* Forward speed for the end of the back transition (m/s); NaN when unknown. */
	float forward_speed() const;

	/* The time factor of thin air: (1.225 / rho)^1.5. */
	float air_density_factor() const;

	/* Older virtual attitude setpoints are stale, us. */
	static constexpr hrt_abstime kSetpointTimeout = 1000000;

	bool setpoint_is_fresh(const vehicle_attitude_setpoint_s &sp) const;

	bool fixed_wing_failure() const { return _vtol_vehicle_status->fixed_wing_system_failure; }

	VtolAttitudeControl *const _attc;
	mode _common_vtol_mode{mode::ROTARY_WING};

	const vehicle_attitude_s *_v_att;
	vehicle_attitude_setpoint_s *_v_att_sp;
	const vehicle_attitude_setpoint_s *_mc_virtual_att_sp;
	const vehicle_attitude_setpoint_s *_fw_virtual_att_sp;
	const vehicle_control_mode_s *_v_control_mode;
	vtol_vehicle_status_s *_vtol_vehicle_status;
	const vehicle_torque_setpoint_s *_vehicle_torque_setpoint_virtual_mc;
	const vehicle_torque_setpoint_s *_vehicle_torque_setpoint_virtual_fw;
	const vehicle_thrust_setpoint_s *_vehicle_thrust_setpoint_virtual_mc;
	const vehicle_thrust_setpoint_s *_vehicle_thrust_setpoint_virtual_fw;
	const vehicle_local_position_s *_local_pos;
	const vehicle_local_position_setpoint_s *_local_pos_sp;
	const tecs_status_s *_tecs_status;
	const vehicle_land_detected_s *_land_detected;
	vehicle_torque_setpoint_s *_torque_setpoint_0;
	vehicle_torque_setpoint_s *_torque_setpoint_1;
	vehicle_thrust_setpoint_s *_thrust_setpoint_0;
	vehicle_thrust_setpoint_s *_thrust_setpoint_1;

	float _mc_roll_weight{1.f};
	float _mc_pitch_weight{1.f};
	float _mc_yaw_weight{1.f};
	float _mc_throttle_weight{1.f};

	float _thrust_transition{0.f};
	float _last_thr_in_fw_mode{0.f};
	float _last_thr_in_mc{0.f};

	hrt_abstime _trans_finished_ts{0};
	hrt_abstime _transition_start_timestamp{0};
	float _time_since_trans_start{0.f};

	bool _tecs_running{false};
	hrt_abstime _tecs_running_ts{0};

	hrt_abstime _last_loop_ts{0};
	float _transition_dt{0.f};

	float _quadchute_ref_alt{NAN};
	bool _quadchute_command_treated{false};

	float _local_position_z_start_of_transition{0.f};
	uint8_t _altitude_reset_counter{0};

	hrt_abstime _throttle_blend_start_ts{0};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::VT_ELEV_MC_LOCK>) _param_vt_elev_mc_lock,
		(ParamFloat<vyr::params::VT_FW_MIN_ALT>) _param_vt_fw_min_alt,
		(ParamFloat<vyr::params::VT_QC_ALT_LOSS>) _param_vt_qc_alt_loss,
		(ParamInt<vyr::params::VT_FW_QC_P>) _param_vt_fw_qc_p,
		(ParamInt<vyr::params::VT_FW_QC_R>) _param_vt_fw_qc_r,
		(ParamFloat<vyr::params::VT_QC_T_ALT_LOSS>) _param_vt_qc_t_alt_loss,
		(ParamInt<vyr::params::VT_FW_QC_HMAX>) _param_vt_fw_qc_hmax,
		(ParamFloat<vyr::params::VT_F_TR_OL_TM>) _param_vt_f_tr_ol_tm,
		(ParamFloat<vyr::params::VT_TRANS_MIN_TM>) _param_vt_trans_min_tm,
		(ParamFloat<vyr::params::VT_F_TRANS_DUR>) _param_vt_f_trans_dur,
		(ParamFloat<vyr::params::VT_B_TRANS_DUR>) _param_vt_b_trans_dur,
		(ParamFloat<vyr::params::VT_ARSP_TRANS>) _param_vt_arsp_trans,
		(ParamFloat<vyr::params::VT_F_TRANS_THR>) _param_vt_f_trans_thr,
		(ParamFloat<vyr::params::VT_ARSP_BLEND>) _param_vt_arsp_blend,
		(ParamFloat<vyr::params::VT_TRANS_TIMEOUT>) _param_vt_trans_timeout,
		(ParamFloat<vyr::params::MPC_XY_CRUISE>) _param_mpc_xy_cruise,
		(ParamInt<vyr::params::VT_FW_DIFTHR_EN>) _param_vt_fw_difthr_en,
		(ParamFloat<vyr::params::VT_FW_DIFTHR_S_Y>) _param_vt_fw_difthr_s_y,
		(ParamFloat<vyr::params::VT_FW_DIFTHR_S_P>) _param_vt_fw_difthr_s_p,
		(ParamFloat<vyr::params::VT_FW_DIFTHR_S_R>) _param_vt_fw_difthr_s_r,
		(ParamFloat<vyr::params::VT_PITCH_MIN>) _param_vt_pitch_min,
		(ParamFloat<vyr::params::VT_LND_PITCH_MIN>) _param_vt_lnd_pitch_min,
		(ParamFloat<vyr::params::VT_FWD_THRUST_SC>) _param_vt_fwd_thrust_sc,
		(ParamInt<vyr::params::VT_FWD_THRUST_EN>) _param_vt_fwd_thrust_en,
		(ParamFloat<vyr::params::MPC_LAND_ALT1>) _param_mpc_land_alt1,
		(ParamFloat<vyr::params::MPC_LAND_ALT2>) _param_mpc_land_alt2,
		(ParamFloat<vyr::params::WEIGHT_BASE>) _param_weight_base,
		(ParamFloat<vyr::params::WEIGHT_GROSS>) _param_weight_gross
	)
};
