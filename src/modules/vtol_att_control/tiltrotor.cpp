/*
 * The tiltrotor VTOL type (see tiltrotor.hpp).
 */
#include "tiltrotor.hpp"

#include "vtol_att_control_main.hpp"

#include <lib/mathlib/math/Functions.hpp>

using matrix::Eulerf;
using matrix::Quatf;

namespace
{
constexpr float kBackTransitionThrottleFade = 0.5f; // s: forward throttle down before tilting up
// Floor for the thrust in both front phases: a setpoint of 0.1 is raised to 0.25, so the rotors go
// on pulling the vehicle forward.
constexpr float kMinTransitionThrust = 0.25f;
}

Tiltrotor::Tiltrotor(VtolAttitudeControl *att_controller) : VtolType(att_controller)
{
}

// Runs the five-phase sequence and maps it to the common mode; both front phases appear outside as
// one transition to fixed wing. The failure test comes first and overrides the command. Leaving a
// front phase goes straight to hover, while leaving forward flight goes through the timed back
// transition.
void Tiltrotor::update_vtol_state()
{
	if (fixed_wing_failure()) {
		_vtol_mode = vtol_mode::MC_MODE;

	} else if (_attc->get_transition_command() == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW) {
		switch (_vtol_mode) {
		case vtol_mode::MC_MODE:
			resetTransitionStates();
			_vtol_mode = vtol_mode::TRANSITION_FRONT_P1;
			break;

		case vtol_mode::TRANSITION_FRONT_P1:
			if (isFrontTransitionCompleted()) {
				_vtol_mode = vtol_mode::TRANSITION_FRONT_P2;
				_trans_finished_ts = _attc->cycle_time();
				resetTransitionStates(); // phase 2 is timed from here
			}

			break;

		case vtol_mode::TRANSITION_FRONT_P2:
			// The tilt is moved by update_transition_state(), so this sees the value of an earlier
			// cycle. Phase 2 ends on tilt alone; airspeed was already checked at the end of phase
			// 1.
			if (_tilt_control >= _param_vt_tilt_fw.get()) {
				_tilt_control = _param_vt_tilt_fw.get();
				_vtol_mode = vtol_mode::FW_MODE;
			}

			break;

		case vtol_mode::TRANSITION_BACK:
			_vtol_mode = vtol_mode::FW_MODE;
			break;

		case vtol_mode::FW_MODE:
			break;
		}

	} else {
		switch (_vtol_mode) {
		case vtol_mode::TRANSITION_FRONT_P1:
		case vtol_mode::TRANSITION_FRONT_P2:
			_vtol_mode = vtol_mode::MC_MODE;
			break;

		case vtol_mode::FW_MODE:
			resetTransitionStates();
			_vtol_mode = vtol_mode::TRANSITION_BACK;
			break;

		case vtol_mode::TRANSITION_BACK: {
				// The rotors must be up again; being on the ground alone does not end it.
				const float speed = forward_speed();
				// A speed that is not finite does not count as slow, so then only the duration can
				// end the phase.
				const bool slow = isfinite(speed) && speed < _param_mpc_xy_cruise.get();

				if (_tilt_control <= _param_vt_tilt_mc.get() + 0.01f
				    && (slow || _time_since_trans_start > _param_vt_b_trans_dur.get())) {
					_vtol_mode = vtol_mode::MC_MODE;
				}

				break;
			}

		case vtol_mode::MC_MODE:
			break;
		}
	}

	switch (_vtol_mode) {
	case vtol_mode::MC_MODE: _common_vtol_mode = mode::ROTARY_WING; break;

	case vtol_mode::TRANSITION_FRONT_P1:
	case vtol_mode::TRANSITION_FRONT_P2: _common_vtol_mode = mode::TRANSITION_TO_FW; break;

	case vtol_mode::TRANSITION_BACK: _common_vtol_mode = mode::TRANSITION_TO_MC; break;

	case vtol_mode::FW_MODE: _common_vtol_mode = mode::FIXED_WING; break;
	}
}

// Airspeed or time alone is not enough: phase 2 starts its ramp at the transition tilt, so the
// rotors must have reached it.
bool Tiltrotor::isFrontTransitionCompletedBase()
{
	return VtolType::isFrontTransitionCompletedBase() && _tilt_control >= _param_vt_tilt_trans.get();
}

// Picks the source setpoints, moves the tilt by phase time and sets the weights that
// fill_actuator_outputs() applies to the hover torque and thrust. A stale source returns early,
// leaving tilt, weights and setpoint as they were.
void Tiltrotor::update_transition_state()
{
	VtolType::update_transition_state();

	const bool climb_rate_control = _v_control_mode->flag_control_climb_rate_enabled;

	// With climb rate control the hover setpoint gives pitch, yaw and thrust, and the fixed-wing
	// one only roll. Otherwise the fixed-wing setpoint gives everything, with its forward thrust
	// used as rotor thrust.
	if (climb_rate_control) {
		if (!setpoint_is_fresh(*_mc_virtual_att_sp) || !setpoint_is_fresh(*_fw_virtual_att_sp)) {
			return;
		}

		*_v_att_sp = *_mc_virtual_att_sp;
		_thrust_transition = -_mc_virtual_att_sp->thrust_body[2];

	} else {
		if (!setpoint_is_fresh(*_fw_virtual_att_sp)) {
			return;
		}

		*_v_att_sp = *_fw_virtual_att_sp;
		_thrust_transition = _fw_virtual_att_sp->thrust_body[0];
	}

	const Eulerf euler_sp(Quatf(_v_att_sp->q_d));
	float roll = euler_sp.phi();
	float pitch = euler_sp.theta();
	const float yaw = euler_sp.psi();

	if (climb_rate_control) {
		roll = Eulerf(Quatf(_fw_virtual_att_sp->q_d)).phi();
	}

	const float t = _time_since_trans_start;
	const float tilt_mc = _param_vt_tilt_mc.get();
	const float tilt_trans = _param_vt_tilt_trans.get();
	const float tilt_fw = _param_vt_tilt_fw.get();

	if (_vtol_mode == vtol_mode::TRANSITION_FRONT_P1) {
		if (_tilt_control <= tilt_trans) {
			// The maximum keeps a tilt already gained from pusher assist in hover, so the rotors
			// never swing back at the start. From 0 to 0.3 in 5 s, the tilt is 0.15 after 2.5 s.
			_tilt_control = fmaxf(_tilt_control, tilt_mc + fabsf(tilt_trans - tilt_mc) * t / _param_vt_f_trans_dur.get());
		}

		_mc_roll_weight = 1.f;
		_mc_yaw_weight = 1.f;
		const float airspeed = _attc->get_calibrated_airspeed();
		const float blend = getBlendAirspeed();

		// The wing takes over roll as airspeed (or, without one, time) builds up.
		if (isfinite(airspeed) && airspeed >= blend) {
			// The denominator is negative, so the weight falls from 1 at blend speed to 0 at
			// transition speed. With 8 and 10 m/s, 9 m/s gives 1 + 1 / -2 = 0.5.
			_mc_roll_weight = 1.f + (airspeed - blend) / (blend - getTransitionAirspeed());

		} else if (!isfinite(airspeed) && t > getMinimumFrontTransitionTime()) {
			_mc_roll_weight = 1.f + (t - getMinimumFrontTransitionTime())
					  / (getMinimumFrontTransitionTime() - getOpenLoopFrontTransitionTime());
		}

		_thrust_transition = fmaxf(_thrust_transition, kMinTransitionThrust);

	} else if (_vtol_mode == vtol_mode::TRANSITION_FRONT_P2) {
		// From 0.4 to 1 in 0.5 s, the tilt is 0.7 after 0.25 s. The clamp stops it on the forward
		// tilt, the value that ends phase 2.
		_tilt_control = math::constrain(tilt_trans + fabsf(tilt_fw - tilt_trans) * t / _param_vt_trans_p2_dur.get(),
						fminf(tilt_trans, tilt_fw), fmaxf(tilt_trans, tilt_fw));
		_mc_roll_weight = 0.f;
		_mc_yaw_weight = 0.f;
		_thrust_transition = fmaxf(_thrust_transition, kMinTransitionThrust);
		_v_att_sp->thrust_body[0] = _thrust_transition;

	} else if (_vtol_mode == vtol_mode::TRANSITION_BACK) {
		const float tilt_duration = _param_vt_bt_tilt_dur.get();

		// The tilt starts only once the forward throttle has faded out. With a 1 s tilt from 1 to
		// 0, it is 0.5 at t = 1 s.
		if (t > kBackTransitionThrottleFade) {
			_tilt_control = tilt_fw + fminf((t - kBackTransitionThrottleFade) / fmaxf(tilt_duration, 0.1f), 1.f)
					* (tilt_mc - tilt_fw);
		}

		_mc_yaw_weight = 1.f;

		if (climb_rate_control) {
			pitch = Eulerf(Quatf(_mc_virtual_att_sp->q_d)).theta();
		}

		if (t < kBackTransitionThrottleFade) {
			_mc_throttle_weight = 1.f;
			// Fades the last forward throttle to zero: from 0.6, 0.3 remains after 0.25 s.
			blendThrottleDuringBacktransition(t / kBackTransitionThrottleFade, 0.f);

		} else if (t < kBackTransitionThrottleFade + tilt_duration) {
			// Rotors idle while they tilt up.
			_mc_throttle_weight = 0.f;
			_mc_roll_weight = 0.f;
			_mc_pitch_weight = 0.f;

		} else {
			_mc_roll_weight = 1.f;
			_mc_pitch_weight = 1.f;
			// Hover thrust returns over 0.5 s once the tilt time has passed; with a 1 s tilt it
			// starts at 1.5 s and is full at 2 s.
			_mc_throttle_weight = math::constrain(2.f * (t - kBackTransitionThrottleFade - tilt_duration), 0.f, 1.f);
		}
	}

	_v_att_sp->thrust_body[2] = -_thrust_transition;
	// The attitude is rebuilt from angles because roll may come from a different setpoint than
	// pitch and yaw.
	Quatf(Eulerf(roll, pitch, yaw)).copyTo(_v_att_sp->q_d);

	// The blend formulas above run past 0 and 1, so the weights are limited before they scale any
	// torque or thrust.
	_mc_roll_weight = math::constrain(_mc_roll_weight, 0.f, 1.f);
	_mc_yaw_weight = math::constrain(_mc_yaw_weight, 0.f, 1.f);
	_mc_throttle_weight = math::constrain(_mc_throttle_weight, 0.f, 1.f);
}

void Tiltrotor::blendThrottleDuringBacktransition(float scale, float target_throttle)
{
	_thrust_transition = scale * target_throttle + (1.f - scale) * _last_thr_in_fw_mode;
}

void Tiltrotor::update_mc_state()
{
	VtolType::update_mc_state();
	_mc_yaw_weight = 1.f;
	// Assist by tilting the rotors forward instead of pitching the airframe down.
	_tilt_control = _param_vt_tilt_mc.get() + pusher_assist();
}

// Setting the tilt here also brings the rotors fully forward when a back transition is called off,
// since that path enters FW_MODE without a ramp.
void Tiltrotor::update_fw_state()
{
	VtolType::update_fw_state();
	_v_att_sp->thrust_body[2] = -_v_att_sp->thrust_body[0];
	_tilt_control = _param_vt_tilt_fw.get();
}

void Tiltrotor::waiting_on_tecs()
{
	_v_att_sp->thrust_body[0] = _thrust_transition;
}

// Starts from the thrust the transition ended with: at scale 0.5, a throttle of 0.6 and a
// transition thrust of 0.4 give 0.5.
void Tiltrotor::blendThrottleAfterFrontTransition(float scale)
{
	_v_att_sp->thrust_body[0] = scale * _v_att_sp->thrust_body[0] + (1.f - scale) * _thrust_transition;
}

void Tiltrotor::fill_actuator_outputs()
{
	const hrt_abstime now = _attc->cycle_time();
	reset_actuator_outputs(now);
	vehicle_torque_setpoint_s &torque0 = *_torque_setpoint_0;
	vehicle_torque_setpoint_s &torque1 = *_torque_setpoint_1;
	vehicle_thrust_setpoint_s &thrust0 = *_thrust_setpoint_0;
	const vehicle_torque_setpoint_s &mc_torque = *_vehicle_torque_setpoint_virtual_mc;
	const vehicle_torque_setpoint_s &fw_torque = *_vehicle_torque_setpoint_virtual_fw;

	torque0.xyz[0] = mc_torque.xyz[0] * _mc_roll_weight;
	torque0.xyz[1] = mc_torque.xyz[1] * _mc_pitch_weight;
	torque0.xyz[2] = mc_torque.xyz[2] * _mc_yaw_weight;

	float collective_thrust;

	if (_vtol_mode == vtol_mode::FW_MODE) {
		collective_thrust = _vehicle_thrust_setpoint_virtual_fw->xyz[0];
		thrust0.xyz[2] = -collective_thrust;

		if (_param_vt_fw_difthr_en.get() & 1) {
			torque0.xyz[2] = fw_torque.xyz[2] * _param_vt_fw_difthr_s_y.get();
		}

	} else {
		// The weight acts before the collective is derived, so idling the rotors in the back
		// transition reaches both outputs. Thrust is negative upwards; the collective is its
		// positive size.
		thrust0.xyz[2] = _vehicle_thrust_setpoint_virtual_mc->xyz[2] * _mc_throttle_weight;
		collective_thrust = -thrust0.xyz[2];
	}

	if (!(_vtol_mode == vtol_mode::MC_MODE && _param_vt_elev_mc_lock.get())) {
		for (int i = 0; i < 3; i++) {
			torque1.xyz[i] = fw_torque.xyz[i];
		}
	}

	// Sent from here, so tilt and collective are out before Run() publishes the torque that starts
	// the allocator.
	tiltrotor_extra_controls_s extra{};
	extra.timestamp = now;
	extra.collective_tilt_normalized_setpoint = _tilt_control;
	extra.collective_thrust_normalized_setpoint = collective_thrust;
	_tiltrotor_extra_controls_pub.publish(extra);
}
