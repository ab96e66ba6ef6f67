/*
 * The standard VTOL type (see standard.hpp).
 */
#include "standard.hpp"

#include "vtol_att_control_main.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <float.h>

using matrix::Eulerf;
using matrix::Quatf;

Standard::Standard(VtolAttitudeControl *att_controller) : VtolType(att_controller)
{
}

void Standard::parameters_update()
{
	updateParams();
	// The ramp is never longer than the back transition itself: with a ramp of 6 s and a duration
	// of 4 s it becomes 4 s, so the rotors have full weight when the time runs out.
	_back_transition_ramp = fminf(_param_vt_b_trans_ramp.get(), _param_vt_b_trans_dur.get());
}

// Moves on by at most one state per cycle, from the commanded direction and the current mode, then
// sets the common weight and the mode shown to the rest of the module.
void Standard::update_vtol_state()
{
	const hrt_abstime now = _attc->cycle_time();
	// Starts from the weight of the last cycle, so a state that sets none here, such as a running
	// transition, keeps the blend from update_transition_state().
	float weight = _mc_roll_weight;

	if (fixed_wing_failure()) {
		// Quad-chute: hover at once.
		_vtol_mode = vtol_mode::MC_MODE;
		_pusher_throttle = 0.f;

	} else if (_attc->get_transition_command() == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW) {
		switch (_vtol_mode) {
		case vtol_mode::MC_MODE:
		// A command for forward flight during a back transition turns it round directly, without
		// hover in between.
		case vtol_mode::TRANSITION_TO_MC:
			resetTransitionStates();
			_vtol_mode = vtol_mode::TRANSITION_TO_FW;
			break;

		case vtol_mode::TRANSITION_TO_FW:
			if (isFrontTransitionCompleted()) {
				_vtol_mode = vtol_mode::FW_MODE;
				_trans_finished_ts = now;
			}

			break;

		case vtol_mode::FW_MODE:
			weight = 0.f;
			break;
		}

	} else {
		switch (_vtol_mode) {
		case vtol_mode::TRANSITION_TO_FW:
			// A front transition called off goes straight to hover: pusher off and rotors at full
			// weight in the same cycle, with no back transition.
			_vtol_mode = vtol_mode::MC_MODE;
			_pusher_throttle = 0.f;
			weight = 1.f;
			break;

		case vtol_mode::MC_MODE:
			weight = 1.f;
			break;

		case vtol_mode::TRANSITION_TO_MC: {
				const float speed = forward_speed();
				// An unknown speed does not count as slow; the transition then ends on the ground
				// or by its duration.
				const bool slow = isfinite(speed) && speed < _param_mpc_xy_cruise.get();

				if (can_transition_on_ground() || slow || _time_since_trans_start > _param_vt_b_trans_dur.get()) {
					_vtol_mode = vtol_mode::MC_MODE;
				}

				break;
			}

		case vtol_mode::FW_MODE:
			resetTransitionStates();
			_vtol_mode = vtol_mode::TRANSITION_TO_MC;
			// The pusher stops with the first cycle of the back transition, not only once both
			// controllers' setpoints are fresh: the hover controllers start only now, and until
			// then the transition throttle of the front transition would still be applied.
			_pusher_throttle = 0.f;
			break;
		}
	}

	_mc_roll_weight = _mc_pitch_weight = _mc_yaw_weight = _mc_throttle_weight = weight;

	switch (_vtol_mode) {
	case vtol_mode::MC_MODE: _common_vtol_mode = mode::ROTARY_WING; break;

	case vtol_mode::TRANSITION_TO_FW: _common_vtol_mode = mode::TRANSITION_TO_FW; break;

	case vtol_mode::TRANSITION_TO_MC: _common_vtol_mode = mode::TRANSITION_TO_MC; break;

	case vtol_mode::FW_MODE: _common_vtol_mode = mode::FIXED_WING; break;
	}
}

void Standard::update_transition_state()
{
	const hrt_abstime now = _attc->cycle_time();
	VtolType::update_transition_state();

	const bool climb_rate_control = _v_control_mode->flag_control_climb_rate_enabled;

	if (climb_rate_control) {
		// The return leaves the weights, the pusher throttle and the attitude setpoint as they are
		// until fresh setpoints arrive.
		if (!setpoint_is_fresh(*_mc_virtual_att_sp) || !setpoint_is_fresh(*_fw_virtual_att_sp)) {
			return;
		}

		*_v_att_sp = *_mc_virtual_att_sp;

	} else {
		if (!setpoint_is_fresh(*_fw_virtual_att_sp)) {
			return;
		}

		*_v_att_sp = *_fw_virtual_att_sp;
		// The body z axis points down, so a forward throttle of 0.6 becomes a lift thrust of -0.6.
		_v_att_sp->thrust_body[2] = -_fw_virtual_att_sp->thrust_body[0];
	}

	const Eulerf euler_sp(Quatf(_v_att_sp->q_d));
	float roll = euler_sp.phi();
	float pitch = euler_sp.theta();
	const float yaw = euler_sp.psi();

	if (climb_rate_control) {
		// The setpoint is that of the hover controller, but its roll comes from the fixed-wing
		// one.
		roll = Eulerf(Quatf(_fw_virtual_att_sp->q_d)).phi();
	}

	float weight = 1.f;

	if (_vtol_mode == vtol_mode::TRANSITION_TO_FW) {
		const float target = _param_vt_f_trans_thr.get();

		if (_param_vt_psher_slew.get() <= FLT_EPSILON) {
			_pusher_throttle = target;

		} else if (_pusher_throttle <= target) {
			// However old the last update is, one step counts at most 0.05 s: with a slew rate of
			// 0.4 per second the throttle rises by no more than 0.02.
			const float dt = fminf(static_cast<float>(now - _last_time_pusher_transition_update) * 1e-6f, 0.05f);
			_pusher_throttle = fminf(_pusher_throttle + _param_vt_psher_slew.get() * dt, target);
			_last_time_pusher_transition_update = now;
		}

		_airspeed_trans_blend_margin = getTransitionAirspeed() - getBlendAirspeed();
		const float airspeed = _attc->get_calibrated_airspeed();

		if (_airspeed_trans_blend_margin > 0.f && isfinite(airspeed) && airspeed > 0.f
		    && airspeed >= getBlendAirspeed() && _time_since_trans_start > getMinimumFrontTransitionTime()) {
			// With a blend airspeed of 8 and a transition airspeed of 10, the weight is 1 at 8,
			// 0.5 at 9 and 0 at 10. The check for a positive margin also prevents a division by
			// zero.
			weight = 1.f - fabsf(airspeed - getBlendAirspeed()) / _airspeed_trans_blend_margin;

		} else if (!isfinite(airspeed)) {
			// Without airspeed: full rotors for half the minimum time, then fade out by it.
			weight = math::constrain(2.f * (1.f - _time_since_trans_start / getMinimumFrontTransitionTime()), 0.f, 1.f);
		}

		// The pitch approaches the fixed-wing offset as the rotors fade: none of it at weight 1,
		// half of it at 0.5.
		pitch = math::radians(_param_fw_psp_off.get()) * (1.f - weight);
		_v_att_sp->thrust_body[0] = _pusher_throttle;
		Quatf(Eulerf(roll, pitch, yaw)).copyTo(_v_att_sp->q_d);

	} else if (_vtol_mode == vtol_mode::TRANSITION_TO_MC) {
		if (climb_rate_control) {
			pitch = Eulerf(Quatf(_mc_virtual_att_sp->q_d)).theta();
		}

		Quatf(Eulerf(roll, pitch, yaw)).copyTo(_v_att_sp->q_d);
		_pusher_throttle = 0.f;
		// With a ramp of 3 s the rotors have half their weight after 1.5 s. Without a ramp they
		// get all of it at once, which also avoids dividing by zero.
		weight = _back_transition_ramp > FLT_EPSILON ? _time_since_trans_start / _back_transition_ramp : 1.f;
	}

	// Needed because time and airspeed can run past the end of their ramps.
	weight = math::constrain(weight, 0.f, 1.f);
	_mc_roll_weight = _mc_pitch_weight = _mc_yaw_weight = _mc_throttle_weight = weight;
}

void Standard::update_mc_state()
{
	VtolType::update_mc_state();
	// Replaces in every hover cycle whatever throttle a transition left behind.
	_pusher_throttle = pusher_assist();
}

void Standard::update_fw_state()
{
	VtolType::update_fw_state();
}

void Standard::waiting_on_tecs()
{
	_v_att_sp->thrust_body[0] = _pusher_throttle;
}

void Standard::blendThrottleAfterFrontTransition(float scale)
{
	// At scale 0 this is the pusher throttle, at 1 the controller's thrust: with 0.25, a thrust of
	// 0.8 and a throttle of 0.6 the result is 0.65.
	_v_att_sp->thrust_body[0] = scale * _v_att_sp->thrust_body[0] + (1.f - scale) * _pusher_throttle;
}

void Standard::fill_actuator_outputs()
{
	const hrt_abstime now = _attc->cycle_time();
	// Must come first: the modes below write only their own entries, and the rest keep what the
	// reset gave them.
	reset_actuator_outputs(now);
	vehicle_torque_setpoint_s &torque0 = *_torque_setpoint_0;
	vehicle_torque_setpoint_s &torque1 = *_torque_setpoint_1;
	vehicle_thrust_setpoint_s &thrust0 = *_thrust_setpoint_0;
	const vehicle_torque_setpoint_s &mc_torque = *_vehicle_torque_setpoint_virtual_mc;
	const vehicle_torque_setpoint_s &fw_torque = *_vehicle_torque_setpoint_virtual_fw;

	switch (_vtol_mode) {
	case vtol_mode::MC_MODE:
		for (int i = 0; i < 3; i++) {
			torque0.xyz[i] = mc_torque.xyz[i];
		}

		thrust0.xyz[2] = _vehicle_thrust_setpoint_virtual_mc->xyz[2];
		thrust0.xyz[0] = _pusher_throttle;

		// Without the lock, roll and pitch reach the control surfaces in hover too, but yaw does
		// not.
		if (!_param_vt_elev_mc_lock.get()) {
			torque1.xyz[0] = fw_torque.xyz[0];
			torque1.xyz[1] = fw_torque.xyz[1];
		}

		break;

	case vtol_mode::TRANSITION_TO_FW:
	case vtol_mode::TRANSITION_TO_MC:
		// Only the rotors are weighted; the surfaces get the full fixed-wing torque throughout a
		// transition.
		torque0.xyz[0] = mc_torque.xyz[0] * _mc_roll_weight;
		torque0.xyz[1] = mc_torque.xyz[1] * _mc_pitch_weight;
		torque0.xyz[2] = mc_torque.xyz[2] * _mc_yaw_weight;
		thrust0.xyz[2] = _vehicle_thrust_setpoint_virtual_mc->xyz[2] * _mc_throttle_weight;
		thrust0.xyz[0] = _pusher_throttle;

		for (int i = 0; i < 3; i++) {
			torque1.xyz[i] = fw_torque.xyz[i];
		}

		break;

	case vtol_mode::FW_MODE:
		thrust0.xyz[0] = _vehicle_thrust_setpoint_virtual_fw->xyz[0];

		for (int i = 0; i < 3; i++) {
			torque1.xyz[i] = fw_torque.xyz[i];
		}

		break;
	}
}
