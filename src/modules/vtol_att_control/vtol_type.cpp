/*
 * What every VTOL type shares (see vtol_type.hpp).
 */
#include "vtol_type.hpp"

#include "vtol_att_control_main.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <float.h>

using matrix::Dcmf;
using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;

namespace
{
// Past this age (1 s) a TECS record no longer supports the uncommanded descent check.
constexpr hrt_abstime kTecsTimeout = 1000000;            // us
// Keeps the transition altitude-loss check alive for 5 s after the mode has left TRANSITION_TO_FW,
// when lift may still be building up.
constexpr hrt_abstime kTransitionAltitudeLossWindow = 5000000; // us after a front transition
constexpr float kSeaLevelDensity = 1.225f;               // kg/m^3
}

// The pointers refer to the controller's own records, not to copies: what a type writes through
// them is what the controller holds, and the controller must outlive this object.
VtolType::VtolType(VtolAttitudeControl *att_controller) :
	ModuleParams(nullptr),
	_attc(att_controller),
	_v_att(&att_controller->_vehicle_attitude),
	_v_att_sp(&att_controller->_vehicle_attitude_sp),
	_mc_virtual_att_sp(&att_controller->_mc_virtual_att_sp),
	_fw_virtual_att_sp(&att_controller->_fw_virtual_att_sp),
	_v_control_mode(&att_controller->_vehicle_control_mode),
	_vtol_vehicle_status(&att_controller->_vtol_vehicle_status),
	_vehicle_torque_setpoint_virtual_mc(&att_controller->_vehicle_torque_setpoint_virtual_mc),
	_vehicle_torque_setpoint_virtual_fw(&att_controller->_vehicle_torque_setpoint_virtual_fw),
	_vehicle_thrust_setpoint_virtual_mc(&att_controller->_vehicle_thrust_setpoint_virtual_mc),
	_vehicle_thrust_setpoint_virtual_fw(&att_controller->_vehicle_thrust_setpoint_virtual_fw),
	_local_pos(&att_controller->_local_pos),
	_local_pos_sp(&att_controller->_local_pos_sp),
	_tecs_status(&att_controller->_tecs_status),
	_land_detected(&att_controller->_land_detected),
	_torque_setpoint_0(&att_controller->_torque_setpoint_0),
	_torque_setpoint_1(&att_controller->_torque_setpoint_1),
	_thrust_setpoint_0(&att_controller->_thrust_setpoint_0),
	_thrust_setpoint_1(&att_controller->_thrust_setpoint_1)
{
	updateParams();
}

// A timestamp of 0 means nothing was received yet. The timeout is added to the stamp instead of
// subtracting the stamp from now, because the times are unsigned and a stamp slightly newer than
// the cycle time would wrap to a huge age.
bool VtolType::setpoint_is_fresh(const vehicle_attitude_setpoint_s &sp) const
{
	const hrt_abstime now = _attc->cycle_time();
	return sp.timestamp != 0 && now < sp.timestamp + kSetpointTimeout;
}

// Clears all four output records, so it has to run before a cycle fills them; an axis that is not
// written afterwards goes out as zero.
void VtolType::reset_actuator_outputs(hrt_abstime now)
{
	*_torque_setpoint_0 = {};
	*_torque_setpoint_1 = {};
	*_thrust_setpoint_0 = {};
	*_thrust_setpoint_1 = {};
	_torque_setpoint_0->timestamp = _torque_setpoint_1->timestamp = now;
	_thrust_setpoint_0->timestamp = _thrust_setpoint_1->timestamp = now;

	// Each record carries the sample time of what it is made from: the rotors' of the multicopter
	// rate loop, the surfaces' of the fixed-wing one.
	_torque_setpoint_0->timestamp_sample = _vehicle_torque_setpoint_virtual_mc->timestamp_sample;
	_thrust_setpoint_0->timestamp_sample = _vehicle_thrust_setpoint_virtual_mc->timestamp_sample;
	_torque_setpoint_1->timestamp_sample = _vehicle_torque_setpoint_virtual_fw->timestamp_sample;
	_thrust_setpoint_1->timestamp_sample = _vehicle_thrust_setpoint_virtual_fw->timestamp_sample;
}

// Hover takes the multicopter attitude setpoint unchanged and gives the multicopter controls full
// weight on every axis.
void VtolType::update_mc_state()
{
	*_v_att_sp = *_mc_virtual_att_sp;
	_mc_roll_weight = 1.f;
	_mc_pitch_weight = 1.f;
	_mc_yaw_weight = 1.f;
	_mc_throttle_weight = 1.f;
}

void VtolType::update_fw_state()
{
	const hrt_abstime now = _attc->cycle_time();

	_last_thr_in_fw_mode = _vehicle_thrust_setpoint_virtual_fw->xyz[0];
	*_v_att_sp = *_fw_virtual_att_sp;
	_mc_roll_weight = 0.f;
	_mc_pitch_weight = 0.f;
	_mc_yaw_weight = 0.f;

	// After a front transition the altitude controller takes over the throttle only once it
	// runs; until then the transition throttle is held, then blended over one second.
	if (_tecs_status->timestamp < _trans_finished_ts) {
		// The latest TECS record predates the end of the transition, so its throttle does not
		// belong to this stretch of forward flight yet.
		_tecs_running = false;

	} else if (!_tecs_running) {
		_tecs_running = true;
		_tecs_running_ts = now;
	}

	// TECS running is not enough: the attitude setpoint must also be newer than the cycle that
	// first noticed it, since an older one can still carry a throttle computed before TECS took
	// over.
	if (!_tecs_running || _fw_virtual_att_sp->timestamp <= _tecs_running_ts) {
		if (_v_control_mode->flag_control_altitude_enabled) {
			waiting_on_tecs();
			// Restarted on each waiting cycle, so the blend begins near zero progress once the
			// wait ends, however long that took.
			_throttle_blend_start_ts = now;
		}

	} else if (_throttle_blend_start_ts != 0) {
		const float progress = static_cast<float>(now - _throttle_blend_start_ts) * 1e-6f;

		// Progress is in seconds and doubles as the blend fraction: 0.25 s after the last waiting
		// cycle it is 0.25.
		if (progress < 1.f) {
			blendThrottleAfterFrontTransition(progress);

		} else {
			// Zero marks the blend as finished; it stays off until another transition or wait sets
			// the time again.
			_throttle_blend_start_ts = 0;
		}
	}

	check_quadchute_condition();
}

void VtolType::update_transition_state()
{
	const hrt_abstime now = _attc->cycle_time();
	// The step is held between 0.1 ms and 20 ms. A gap of 3 s since the last transition cycle thus
	// counts as 0.02 s, and a repeated time never gives a zero step.
	_transition_dt = math::constrain(static_cast<float>(now - _last_loop_ts) * 1e-6f, 0.0001f, 0.02f);
	_last_loop_ts = now;
	// Keeps the blend armed during the transition, so the first forward-flight cycles find a
	// recent start time.
	_throttle_blend_start_ts = now;
	// Must be set before the quad-chute check below, which compares it with the transition
	// timeouts.
	_time_since_trans_start = static_cast<float>(now - _transition_start_timestamp) * 1e-6f;

	check_quadchute_condition();

	_last_thr_in_mc = _vehicle_thrust_setpoint_virtual_mc->xyz[2];
}

// Sets the baselines of a new transition: the elapsed time and the altitude-loss check both count
// from here. Skipping it would measure them from the previous transition.
void VtolType::resetTransitionStates()
{
	_transition_start_timestamp = _attc->cycle_time();
	_time_since_trans_start = 0.f;
	_local_position_z_start_of_transition = _local_pos->z;
}

bool VtolType::can_transition_on_ground() const
{
	return !_v_control_mode->flag_armed || _land_detected->landed;
}

// With a valid airspeed both the minimum time and the transition airspeed must be reached. Without
// one, speed cannot be judged and the open-loop time alone decides.
bool VtolType::isFrontTransitionCompletedBase()
{
	const float airspeed = _attc->get_calibrated_airspeed();

	if (isfinite(airspeed)) {
		return _time_since_trans_start > getMinimumFrontTransitionTime() && airspeed >= getTransitionAirspeed();
	}

	return _time_since_trans_start > getOpenLoopFrontTransitionTime();
}

// Scales the transition times by (1.225 / rho)^1.5. At 1.0 kg/m^3 that is about 1.36, so 10 s
// become 13.6 s; the limits on rho keep the factor between about 0.74 and 2.32. An unknown density
// leaves the times unscaled.
float VtolType::air_density_factor() const
{
	const float rho = _attc->get_air_density();

	if (!isfinite(rho)) {
		return 1.f;
	}

	// Thin air: more time to reach the same dynamic pressure.
	return powf(kSeaLevelDensity / math::constrain(rho, 0.7f, 1.5f), 1.5f);
}

float VtolType::getMinimumFrontTransitionTime() const
{
	return air_density_factor() * _param_vt_trans_min_tm.get();
}

float VtolType::getFrontTransitionTimeout() const
{
	return air_density_factor() * _param_vt_trans_timeout.get();
}

float VtolType::getOpenLoopFrontTransitionTime() const
{
	return air_density_factor() * _param_vt_f_tr_ol_tm.get();
}

float VtolType::getTransitionAirspeed() const
{
	float ratio = 1.f;

	// Both weights must be set for the correction to apply. A ratio of 1.21 raises the speed by
	// 1.1; the limits on the ratio keep the speed factor between about 0.71 and 1.41.
	if (_param_weight_gross.get() > FLT_EPSILON && _param_weight_base.get() > FLT_EPSILON) {
		ratio = math::constrain(_param_weight_gross.get() / _param_weight_base.get(), 0.5f, 2.f);
	}

	// The same lift at a higher weight needs the square root more speed.
	return sqrtf(ratio) * _param_vt_arsp_trans.get();
}

void VtolType::handleEkfResets()
{
	// The counter makes each estimator reset count once. z points down and altitude up, hence the
	// opposite signs: with delta_z = 3 the start z grows by 3 and the reference altitude drops by
	// 3, so neither check sees the jump as a loss of height.
	if (_local_pos->z_reset_counter != _altitude_reset_counter) {
		_local_position_z_start_of_transition += _local_pos->delta_z;

		if (isfinite(_quadchute_ref_alt)) {
			_quadchute_ref_alt -= _local_pos->delta_z;
		}

		_altitude_reset_counter = _local_pos->z_reset_counter;
	}
}

// Prefers the measured distance to the ground, then the height over home, then the height over the
// local origin. As z points down, home at 1 and the vehicle at -30 give 31 m. The result can be
// NaN if z is, and callers must handle that.
float VtolType::height_above_ground() const
{
	if (_local_pos->dist_bottom_valid) {
		return _local_pos->dist_bottom;
	}

	if (isfinite(_attc->get_home_position_z())) {
		return _attc->get_home_position_z() - _local_pos->z;
	}

	return -_local_pos->z;
}

// Turns the earth-frame velocity into the body frame and takes its x part, which is ground speed
// along the nose. The fallback is airspeed, so wind can separate the two.
float VtolType::forward_speed() const
{
	if (_local_pos->v_xy_valid) {
		const Vector3f velocity(_local_pos->vx, _local_pos->vy, _local_pos->vz);
		return Quatf(_v_att->q).rotateVectorInverse(velocity)(0);
	}

	return _attc->get_calibrated_airspeed(); // NaN when none
}

// The checks run in a fixed order and the first one that trips reports its reason and ends the
// cycle's check. A threshold of zero switches its check off.
void VtolType::check_quadchute_condition()
{
	// An external command to hover at once is a quad-chute, reported once per command.
	if (_attc->get_transition_command() == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_MC
	    && _attc->get_immediate_transition() && !_quadchute_command_treated) {
		_attc->quadchute(QuadchuteReason::ExternalCommand);
		_quadchute_command_treated = true;
		_attc->reset_immediate_transition();

	} else {
		_quadchute_command_treated = false;
	}

	// The external command above is handled even when disarmed or landed; the flight checks below
	// apply only in the air.
	if (!_v_control_mode->flag_armed || _land_detected->landed) {
		return;
	}

	const float height = height_above_ground();

	// Above the configured height the remaining checks are skipped. The negated comparison makes a
	// NaN height count as too high as well.
	if (_param_vt_fw_qc_hmax.get() > 0 && !(height <= static_cast<float>(_param_vt_fw_qc_hmax.get()))) {
		return;
	}

	const hrt_abstime now = _attc->cycle_time();
	const Eulerf euler(Quatf(_v_att->q));

	// Uses altitude over the local origin, not height_above_ground(), so terrain and home position
	// do not enter.
	if (_param_vt_fw_min_alt.get() > FLT_EPSILON && -_local_pos->z < _param_vt_fw_min_alt.get()) {
		_attc->quadchute(QuadchuteReason::MinimumAltBreached);
		return;
	}

	// Uncommanded descent: below the altitude controller's reference, and sinking further
	// from the highest point reached since.
	const float current_alt = _local_pos->ref_alt - _local_pos->z;
	const bool tecs_fresh = _tecs_status->timestamp != 0 && now < _tecs_status->timestamp + kTecsTimeout;

	if (_param_vt_qc_alt_loss.get() > FLT_EPSILON && _local_pos->z_valid && _local_pos->z_global
	    && _v_control_mode->flag_control_altitude_enabled && tecs_fresh && isfinite(_tecs_status->altitude_reference)
	    && current_alt < _tecs_status->altitude_reference) {

		// The reference follows the vehicle up but not down. With TECS asking for 100 m, a climb
		// from 95 to 97 sets it to 97; with a limit of 20 m, sinking below 77 trips the check.
		if (!isfinite(_quadchute_ref_alt) || _quadchute_ref_alt < current_alt) {
			_quadchute_ref_alt = current_alt;
		}

		_quadchute_ref_alt = fminf(_quadchute_ref_alt, _tecs_status->altitude_reference);

		if (_quadchute_ref_alt - current_alt > _param_vt_qc_alt_loss.get()) {
			_attc->quadchute(QuadchuteReason::UncommandedDescent);
			return;
		}

	} else {
		// Once a condition lapses the peak is forgotten, so the next descent is measured from
		// where it begins.
		_quadchute_ref_alt = NAN;
	}

	// Down is positive in z, so the difference is height lost since the transition began. Unlike
	// the check above, it needs neither a TECS reference nor a global altitude.
	if (_param_vt_qc_t_alt_loss.get() > FLT_EPSILON && _local_pos->z_valid
	    && _v_control_mode->flag_control_altitude_enabled
	    && (_common_vtol_mode == mode::TRANSITION_TO_FW || now < _trans_finished_ts + kTransitionAltitudeLossWindow)
	    && _local_pos->z - _local_position_z_start_of_transition > _param_vt_qc_t_alt_loss.get()) {
		_attc->quadchute(QuadchuteReason::TransitionAltitudeLoss);
		return;
	}

	if (_param_vt_fw_qc_p.get() > 0 && fabsf(euler.theta()) > math::radians(static_cast<float>(_param_vt_fw_qc_p.get()))) {
		_attc->quadchute(QuadchuteReason::MaximumPitchExceeded);
		return;
	}

	if (_param_vt_fw_qc_r.get() > 0 && fabsf(euler.phi()) > math::radians(static_cast<float>(_param_vt_fw_qc_r.get()))) {
		_attc->quadchute(QuadchuteReason::MaximumRollExceeded);
		return;
	}

	if (_common_vtol_mode == mode::TRANSITION_TO_FW) {
		const float airspeed = _attc->get_calibrated_airspeed();
		// An invalid airspeed cannot prove the vehicle too slow; the overall timeout still ends
		// such a transition.
		const bool too_slow = isfinite(airspeed) && _time_since_trans_start > getOpenLoopFrontTransitionTime()
				      && airspeed < getBlendAirspeed();

		if (too_slow || _time_since_trans_start > getFrontTransitionTimeout()) {
			_attc->quadchute(QuadchuteReason::TransitionTimeout);
		}
	}
}

// Returns the pusher thrust and, when it takes over, rewrites the attitude setpoint in place. The
// setpoint must therefore already hold this cycle's hover attitude, as update_mc_state() leaves
// it. Each early return of zero leaves it untouched.
float VtolType::pusher_assist()
{
	const float height = height_above_ground();
	const position_setpoint_s &current = _attc->get_pos_sp_triplet().current;
	const bool landing_setpoint = current.valid && current.type == position_setpoint_s::SETPOINT_TYPE_LAND;
	// In auto, climb-rate control without altitude control counts as landing too, even without a
	// land setpoint.
	const bool landing = _v_control_mode->flag_control_auto_enabled
			     && (landing_setpoint || (_v_control_mode->flag_control_climb_rate_enabled
						      && !_v_control_mode->flag_control_altitude_enabled));

	// An unknown height counts as below the floor, which keeps the pusher off.
	const auto above = [height](float floor) { return isfinite(height) && height >= floor; };

	switch (static_cast<VtolForwardActuationMode>(_param_vt_fwd_thrust_en.get())) {
	case VtolForwardActuationMode::DISABLE:
		return 0.f;

	case VtolForwardActuationMode::ENABLE_WITHOUT_LAND:
		if (landing) { return 0.f; }

		break;

	case VtolForwardActuationMode::ENABLE_ABOVE_MPC_LAND_ALT1:
		if (!above(_param_mpc_land_alt1.get())) { return 0.f; }

		break;

	case VtolForwardActuationMode::ENABLE_ABOVE_MPC_LAND_ALT2:
		if (!above(_param_mpc_land_alt2.get())) { return 0.f; }

		break;

	case VtolForwardActuationMode::ENABLE_ABOVE_MPC_LAND_ALT1_WITHOUT_LAND:
		if (landing || !above(_param_mpc_land_alt1.get())) { return 0.f; }

		break;

	case VtolForwardActuationMode::ENABLE_ABOVE_MPC_LAND_ALT2_WITHOUT_LAND:
		if (landing || !above(_param_mpc_land_alt2.get())) { return 0.f; }

		break;

	case VtolForwardActuationMode::ENABLE_ALL_MODES:
	default:
		break;
	}

	if (_param_vt_fwd_thrust_sc.get() < FLT_EPSILON || !_v_control_mode->flag_control_climb_rate_enabled
	    || fixed_wing_failure()) {
		return 0.f;
	}

	// The commanded tilt in the heading frame.
	const float yaw = Eulerf(Quatf(_v_att->q)).psi();
	const Quatf q_sp(_v_att_sp->q_d);
	// The third column is the body z axis in the earth frame. Turning it back by the current yaw
	// separates the tilt into a part along the nose (x) and one to the side (y).
	Vector3f body_z_sp = Dcmf(q_sp).col(2);
	body_z_sp = Dcmf(Eulerf(0.f, 0.f, -yaw)) * body_z_sp;
	body_z_sp.normalize();

	const float pitch_setpoint = atan2f(body_z_sp(0), body_z_sp(2));
	const float pitch_floor = math::radians(landing_setpoint ? _param_vt_lnd_pitch_min.get() : _param_vt_pitch_min.get());

	if (pitch_setpoint >= pitch_floor) {
		return 0.f;
	}

	// Fly the forward acceleration with the pusher instead of pitching further down.
	const float roll_new = -asinf(body_z_sp(1));
	// With a floor of -5 degrees, a setpoint of -15 and a scale of 0.7, this is (-0.087 + 0.259) *
	// 0.7, about 0.12.
	const float forward_thrust = math::constrain((sinf(pitch_floor) - sinf(pitch_setpoint))
				     * _param_vt_fwd_thrust_sc.get(), 0.f, 0.9f);
	// With a floor at or below zero the vehicle goes level rather than to the floor; a positive
	// floor is kept as the pitch.
	const float pitch_new = pitch_floor > 0.f ? pitch_floor : 0.f;

	const float yaw_sp = Eulerf(q_sp).psi();
	Vector3f z_new = Dcmf(Eulerf(roll_new, pitch_new, 0.f)).col(2);
	// The new tilt was built along the current heading, but the quaternion is composed with the
	// yaw setpoint. Without this turn, a yaw error would point the tilt in the wrong direction.
	z_new = Dcmf(Eulerf(0.f, 0.f, -matrix::wrap_pi(yaw_sp - yaw))) * z_new;

	const float roll_out = -asinf(z_new(1));
	const float pitch_out = atan2f(z_new(0), z_new(2));
	Quatf(Eulerf(roll_out, pitch_out, yaw_sp)).copyTo(_v_att_sp->q_d);

	return forward_thrust;
}
