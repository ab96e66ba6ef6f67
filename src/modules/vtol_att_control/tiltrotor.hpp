/*
 * Tiltrotor: the VTOL type whose rotors tilt forward for cruise. Besides the common phase it
 * drives the collective tilt (tiltrotor_extra_controls, with the collective thrust) for the
 * allocator's tiltrotor model. The front transition tilts to the transition angle and gains
 * airspeed (phase 1), then tilts fully forward within a fixed time (phase 2); the back
 * transition idles the rotors, tilts them up, then restores hover thrust.
 */
#pragma once

#include "vtol_type.hpp"

#include <vEDO/Publication.hpp>
#include <vEDO/topics/tiltrotor_extra_controls.h>

class Tiltrotor : public VtolType
{
public:
	explicit Tiltrotor(VtolAttitudeControl *att_controller);

	void update_vtol_state() override;
	void update_transition_state() override;
	void update_mc_state() override;
	void update_fw_state() override;
	void fill_actuator_outputs() override;
	void waiting_on_tecs() override;
	void blendThrottleAfterFrontTransition(float scale) override;
	void parameters_update() override { updateParams(); }
	bool isFrontTransitionCompletedBase() override;

	/* Back transition: the forward throttle faded towards target_throttle, scale 0 .. 1. */
	void blendThrottleDuringBacktransition(float scale, float target_throttle);

	enum class vtol_mode {
		MC_MODE = 0,
		TRANSITION_FRONT_P1,
		TRANSITION_FRONT_P2,
		TRANSITION_BACK,
		FW_MODE
	};

private:
	vtol_mode _vtol_mode{vtol_mode::MC_MODE};
	float _tilt_control{0.f}; // 0 rotors up .. 1 fully forward

	vEDO::Publication<tiltrotor_extra_controls_s> _tiltrotor_extra_controls_pub{ORB_ID(tiltrotor_extra_controls)};

	DEFINE_PARAMETERS_CUSTOM_PARENT(VtolType,
					(ParamFloat<vyr::params::VT_TILT_MC>) _param_vt_tilt_mc,
					(ParamFloat<vyr::params::VT_TILT_TRANS>) _param_vt_tilt_trans,
					(ParamFloat<vyr::params::VT_TILT_FW>) _param_vt_tilt_fw,
					(ParamFloat<vyr::params::VT_TRANS_P2_DUR>) _param_vt_trans_p2_dur,
					(ParamFloat<vyr::params::VT_BT_TILT_DUR>) _param_vt_bt_tilt_dur
				       )
};
