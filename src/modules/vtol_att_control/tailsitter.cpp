/*
 * The tailsitter VTOL type (see tailsitter.hpp).
 */
#include "tailsitter.hpp"

#include "vtol_att_control_main.hpp"

#include <lib/mathlib/math/Functions.hpp>

using matrix::AxisAnglef;
using matrix::Dcmf;
using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;

namespace
{
constexpr float kFrontTransitionDonePitch = -1.05f; // rad: nose down far enough to fly
constexpr float kBackTransitionDonePitch = -0.26f;  // rad: upright enough to hover
constexpr hrt_abstime kThrustHandover = 50000;      // us: rotors keep the last phase's thrust
}

Tailsitter::Tailsitter(VtolAttitudeControl *att_controller) : VtolType(att_controller)
{
}

// Each phase change passes through here. Reaching hover or forward flight clears
// _flag_was_in_trans_mode, so the next transition captures a new start attitude and rotation axis
// in update_transition_state().
void Tailsitter::set_mode(vtol_mode m)
{
	if (m == vtol_mode::MC_MODE || m == vtol_mode::FW_MODE) {
		_flag_was_in_trans_mode = false;
	}

	_vtol_mode = m;
}

// Moves the phase by at most one step per call, then maps it to the common mode that the module
// reads. The failure test comes before the transition command, so a standing request for forward
// flight cannot pull the vehicle out of hover while the failure lasts.
void Tailsitter::update_vtol_state()
{
	const hrt_abstime now = _attc->cycle_time();
	const float pitch = Eulerf(Quatf(_v_att->q)).theta();

	if (fixed_wing_failure()) {
		// No back transition is flown: hover at once, with a short thrust hand-over.
		if (_vtol_mode != vtol_mode::MC_MODE) {
			// Restarts the window that fill_actuator_outputs() checks, so hover begins with the
			// last forward-flight thrust for 50 ms.
			_transition_start_timestamp = now;
		}

		set_mode(vtol_mode::MC_MODE);

	} else if (_attc->get_transition_command() == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW) {
		switch (_vtol_mode) {
		case vtol_mode::MC_MODE:
			set_mode(vtol_mode::TRANSITION_FRONT_P1);
			resetTransitionStates();
			break;

		case vtol_mode::TRANSITION_FRONT_P1:
			if (isFrontTransitionCompleted()) {
				set_mode(vtol_mode::FW_MODE);
				_trans_finished_ts = now;
			}

			break;

		case vtol_mode::TRANSITION_BACK:
			set_mode(vtol_mode::FW_MODE);
			_trans_finished_ts = now;
			break;

		case vtol_mode::FW_MODE:
			break;
		}

	} else {
		switch (_vtol_mode) {
		case vtol_mode::TRANSITION_BACK:
			// Reaching the pitch ends the phase early; the duration ends it even if the airframe
			// never gets upright.
			if (pitch >= kBackTransitionDonePitch || _time_since_trans_start > _param_vt_b_trans_dur.get()) {
				set_mode(vtol_mode::MC_MODE);
			}

			break;

		case vtol_mode::FW_MODE:
			resetTransitionStates();
			set_mode(vtol_mode::TRANSITION_BACK);
			break;

		case vtol_mode::TRANSITION_FRONT_P1:
			set_mode(vtol_mode::MC_MODE);
			break;

		case vtol_mode::MC_MODE:
			break;
		}
	}

	switch (_vtol_mode) {
	case vtol_mode::MC_MODE: _common_vtol_mode = mode::ROTARY_WING; break;

	case vtol_mode::TRANSITION_FRONT_P1: _common_vtol_mode = mode::TRANSITION_TO_FW; break;

	case vtol_mode::TRANSITION_BACK: _common_vtol_mode = mode::TRANSITION_TO_MC; break;

	case vtol_mode::FW_MODE: _common_vtol_mode = mode::FIXED_WING; break;
	}
}

// Needs the nose at least 1.05 rad (about 60 deg) down first, then enough airspeed. Without a
// finite airspeed the pitch alone decides.
bool Tailsitter::isFrontTransitionCompletedBase()
{
	const float pitch = Eulerf(Quatf(_v_att->q)).theta();

	if (pitch > kFrontTransitionDonePitch) {
		return false;
	}

	const float airspeed = _attc->get_calibrated_airspeed();
	return !isfinite(airspeed) || airspeed >= _param_vt_arsp_trans.get();
}

void Tailsitter::update_transition_state()
{
	const hrt_abstime now = _attc->cycle_time();
	VtolType::update_transition_state();

	// With an old hover setpoint the attitude setpoint stays as it was, and the capture of the
	// start attitude below waits too.
	if (!setpoint_is_fresh(*_mc_virtual_att_sp)) {
		return;
	}

	// Captured once per transition: the angle below is counted from the start, so a new start on a
	// later cycle would add the elapsed rotation twice.
	if (!_flag_was_in_trans_mode) {
		_flag_was_in_trans_mode = true;
		const Dcmf R(Quatf(_v_att->q));

		if (_vtol_mode == vtol_mode::TRANSITION_FRONT_P1) {
			const Eulerf mc_sp(Quatf(_mc_virtual_att_sp->q_d));
			_q_trans_start = Quatf(Eulerf(0.f, mc_sp.theta(), mc_sp.psi()));
			const Vector3f x = R.col(0);
			// Horizontal and at right angles to the body x axis. Facing north, x is (1, 0, 0) and
			// the axis (0, -1, 0), about which a positive angle pitches the nose down.
			_trans_rot_axis = Vector3f(x(1), -x(0), 0.f);

		} else if (_vtol_mode == vtol_mode::TRANSITION_BACK) {
			const Vector3f z = R.col(2);
			_trans_rot_axis = Vector3f(z(1), -z(0), 0.f);
			// In forward flight the nose lies along body -z, so heading comes from that axis.
			// Flying north, z is (-1, 0, 0), which gives yaw 0 and the axis (0, 1, 0): nose up.
			const float yaw = atan2f(-z(1), -z(0));
			const bool fw_fresh = _fw_virtual_att_sp->timestamp != 0
					      && now < _fw_virtual_att_sp->timestamp + kSetpointTimeout;
			const float pitch = fw_fresh ? Eulerf(Quatf(_fw_virtual_att_sp->q_d)).theta() : 0.f;
			// The fixed-wing setpoint describes the wing; the extra -90 deg of pitch turns it into
			// the hover frame used for the rotation.
			_q_trans_start = Quatf(Eulerf(0.f, pitch, yaw)) * Quatf(Eulerf(0.f, -static_cast<float>(matrix::kHalfPi), 0.f));
		}

		_q_trans_sp = _q_trans_start;
	}

	_q_trans_sp.normalize();

	// Angle between the setpoint's body z axis and the vertical.
	const float w = _q_trans_sp(0), x = _q_trans_sp(1), y = _q_trans_sp(2), z = _q_trans_sp(3);
	const float tilt = acosf(math::constrain(w * w - x * x - y * y + z * z, -1.f, 1.f));
	const float t = _time_since_trans_start;

	if (_vtol_mode == vtol_mode::TRANSITION_FRONT_P1) {
		// Past this tilt the setpoint is no longer recomputed and simply holds, short of
		// horizontal by the pitch offset. With a 5 s duration the rate is 18 deg/s, so 45 deg are
		// covered after 2.5 s.
		if (tilt < static_cast<float>(matrix::kHalfPi) - math::radians(_param_fw_psp_off.get())) {
			const float rate = static_cast<float>(matrix::kHalfPi) / fmaxf(_param_vt_f_trans_dur.get(), 0.1f);
			_q_trans_sp = Quatf(AxisAnglef(_trans_rot_axis, rate * t)) * _q_trans_start;
		}

	} else if (_vtol_mode == vtol_mode::TRANSITION_BACK) {
		if (tilt > 0.01f) {
			const float rate = static_cast<float>(matrix::kHalfPi) / fmaxf(_param_vt_b_trans_dur.get(), 0.1f);
			_q_trans_sp = Quatf(AxisAnglef(_trans_rot_axis, rate * t)) * _q_trans_start;
		}
	}

	_v_att_sp->thrust_body[2] = _mc_virtual_att_sp->thrust_body[2];

	if (_vtol_mode == vtol_mode::TRANSITION_BACK) {
		// Full hover thrust is reached after 0.5 s.
		blendThrottleBeginningBackTransition(math::constrain(2.f * t, 0.f, 1.f));
	}

	_v_att_sp->timestamp = now;
	_q_trans_sp.copyTo(_v_att_sp->q_d);
}

// Hover thrust is negative along body z and the stored forward thrust positive, hence the minus.
// With scale 0.5, hover thrust -0.5 and forward thrust 0.3 the result is -0.4.
void Tailsitter::blendThrottleBeginningBackTransition(float scale)
{
	_v_att_sp->thrust_body[2] = scale * _v_att_sp->thrust_body[2] - (1.f - scale) * _last_thr_in_fw_mode;
}

void Tailsitter::waiting_on_tecs()
{
	_v_att_sp->thrust_body[0] = -_last_thr_in_mc;
}

// The stored hover thrust is negative, so subtracting it gives forward thrust: scale 0 holds the
// hover value, scale 1 passes the new throttle through.
void Tailsitter::blendThrottleAfterFrontTransition(float scale)
{
	_v_att_sp->thrust_body[0] = scale * _v_att_sp->thrust_body[0] - (1.f - scale) * _last_thr_in_mc;
}

void Tailsitter::fill_actuator_outputs()
{
	const hrt_abstime now = _attc->cycle_time();
	reset_actuator_outputs(now);
	vehicle_torque_setpoint_s &torque0 = *_torque_setpoint_0;
	vehicle_torque_setpoint_s &torque1 = *_torque_setpoint_1;
	vehicle_thrust_setpoint_s &thrust0 = *_thrust_setpoint_0;
	const vehicle_torque_setpoint_s &mc_torque = *_vehicle_torque_setpoint_virtual_mc;
	const vehicle_torque_setpoint_s &fw_torque = *_vehicle_torque_setpoint_virtual_fw;

	// The rotors pull along body -z in both regimes, so forward thrust on x becomes negative
	// thrust on z.
	if (_vtol_mode == vtol_mode::FW_MODE) {
		thrust0.xyz[2] = -_vehicle_thrust_setpoint_virtual_fw->xyz[0];

		// The fixed-wing torques arrive in the hover frame: x is the wing's yaw, z its roll.
		const int32_t diff_thrust = _param_vt_fw_difthr_en.get();

		if (diff_thrust & 1) {
			torque0.xyz[0] = fw_torque.xyz[0] * _param_vt_fw_difthr_s_y.get();
		}

		if (diff_thrust & 4) {
			torque0.xyz[1] = fw_torque.xyz[1] * _param_vt_fw_difthr_s_p.get();
		}

		if (diff_thrust & 2) {
			torque0.xyz[2] = fw_torque.xyz[2] * _param_vt_fw_difthr_s_r.get();
		}

		// For the first 50 ms the rotors keep the hover thrust and get no differential torque,
		// overriding what was set just above.
		if (now < _trans_finished_ts + kThrustHandover) {
			thrust0.xyz[2] = _last_thr_in_mc;
			torque0.xyz[0] = torque0.xyz[1] = torque0.xyz[2] = 0.f;
		}

	} else {
		thrust0.xyz[2] = _vehicle_thrust_setpoint_virtual_mc->xyz[2];

		if (_vtol_mode != vtol_mode::TRANSITION_FRONT_P1 && now < _transition_start_timestamp + kThrustHandover) {
			thrust0.xyz[2] = -_last_thr_in_fw_mode;
		}

		for (int i = 0; i < 3; i++) {
			torque0.xyz[i] = mc_torque.xyz[i];
		}
	}

	// In hover with the lock set, torque1 keeps what reset_actuator_outputs() left; otherwise the
	// surfaces follow the fixed-wing torque, in transitions too.
	if (!(_vtol_mode == vtol_mode::MC_MODE && _param_vt_elev_mc_lock.get())) {
		for (int i = 0; i < 3; i++) {
			torque1.xyz[i] = fw_torque.xyz[i];
		}
	}
}
