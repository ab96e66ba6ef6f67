/*
 * Standard: the VTOL type with separate lift rotors, a forward pusher (or puller) and
 * fixed-wing control surfaces. The front transition ramps the pusher up while the rotors fade
 * out with airspeed (or time without one); the back transition fades the rotors back in; in
 * hover the pusher can give forward thrust instead of pitching down (pusher assist).
 */
#pragma once

#include "vtol_type.hpp"

class Standard : public VtolType
{
public:
	explicit Standard(VtolAttitudeControl *att_controller);

	void update_vtol_state() override;
	void update_transition_state() override;
	void update_mc_state() override;
	void update_fw_state() override;
	void fill_actuator_outputs() override;
	void waiting_on_tecs() override;
	void blendThrottleAfterFrontTransition(float scale) override;
	void parameters_update() override;

	enum class vtol_mode {
		MC_MODE = 0,
		TRANSITION_TO_FW,
		TRANSITION_TO_MC,
		FW_MODE
	};

private:
	vtol_mode _vtol_mode{vtol_mode::MC_MODE};
	float _pusher_throttle{0.f};
	float _airspeed_trans_blend_margin{0.f};
	hrt_abstime _last_time_pusher_transition_update{0};

	// VT_B_TRANS_RAMP, capped at VT_B_TRANS_DUR.
	float _back_transition_ramp{0.f};

	DEFINE_PARAMETERS_CUSTOM_PARENT(VtolType,
					(ParamFloat<vyr::params::VT_PSHER_SLEW>) _param_vt_psher_slew,
					(ParamFloat<vyr::params::VT_B_TRANS_RAMP>) _param_vt_b_trans_ramp,
					(ParamFloat<vyr::params::FW_PSP_OFF>) _param_fw_psp_off
				       )
};
