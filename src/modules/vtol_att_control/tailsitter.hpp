/*
 * Tailsitter: the VTOL type that takes off on its tail and pitches the whole airframe forward
 * by about 90 deg to fly as a wing; the same rotors lift in hover and pull in forward flight.
 * Transitions rotate the attitude setpoint about a horizontal axis at a constant rate, so that
 * the airframe sweeps through 90 deg within the configured duration.
 */
#pragma once

#include "vtol_type.hpp"

class Tailsitter : public VtolType
{
public:
	explicit Tailsitter(VtolAttitudeControl *att_controller);

	void update_vtol_state() override;
	void update_transition_state() override;
	void update_fw_state() override { VtolType::update_fw_state(); }
	void fill_actuator_outputs() override;
	void waiting_on_tecs() override;
	void blendThrottleAfterFrontTransition(float scale) override;
	void parameters_update() override { updateParams(); }
	bool isFrontTransitionCompletedBase() override;

	/* Back transition: forward throttle handed over to hover thrust, scale 0 .. 1. */
	void blendThrottleBeginningBackTransition(float scale);

	enum class vtol_mode {
		MC_MODE = 0,
		TRANSITION_FRONT_P1,
		TRANSITION_BACK,
		FW_MODE
	};

private:
	void set_mode(vtol_mode m);

	vtol_mode _vtol_mode{vtol_mode::MC_MODE};
	bool _flag_was_in_trans_mode{false};
	matrix::Quatf _q_trans_start{1.f, 0.f, 0.f, 0.f};
	matrix::Quatf _q_trans_sp{1.f, 0.f, 0.f, 0.f};
	matrix::Vector3f _trans_rot_axis;

	DEFINE_PARAMETERS_CUSTOM_PARENT(VtolType,
					(ParamFloat<vyr::params::FW_PSP_OFF>) _param_fw_psp_off
				       )
};
