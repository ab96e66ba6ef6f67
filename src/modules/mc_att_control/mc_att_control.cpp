/*
 * The multicopter attitude controller (see mc_att_control.hpp).
 */
#define MODULE_NAME "mc_att_control"

#include "mc_att_control.hpp"

#include <drivers/drv_hrt.h>
#include <lib/mathlib/math/Functions.hpp>

#include <new>
#include <string.h>

using matrix::AxisAnglef;
using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
// Limits for the time step in seconds. Every filter and ramp in the cycle uses the limited step,
// so a pause of 1 s between estimates moves them by 0.02 s only.
constexpr float kDtMin = 0.0002f; // s
constexpr float kDtMax = 0.02f;   // s
// At this rate a change of the hover thrust from 0.5 to 0.6 takes 2 s, so the stick centre does
// not jump under the pilot.
constexpr float kHoverThrustSlewRate = 0.05f;   // per second
constexpr float kThrottleMinimumSlewRate = 0.05f; // per second
// From closed to fully open takes 1 / 0.5 = 2 s.
constexpr float kThrottleMaximumSlewRate = 0.5f;  // per second
// Excitation from a status message this old is dropped, so a stopped autotuner cannot keep shaking
// the vehicle.
constexpr hrt_abstime kAutotuneTimeoutUs = 1000000;

// A quaternion holds the half angle: a heading of 1 rad gives (cos 0.5, 0, 0, sin 0.5).
Quatf yaw_rotation(float yaw)
{
	return Quatf(cosf(yaw / 2.f), 0.f, 0.f, sinf(yaw / 2.f));
}
} // namespace

// The topic is fixed here for the life of the object, while _vtol is overwritten by each
// vehicle_status message in Run().
MulticopterAttitudeControl::MulticopterAttitudeControl(bool vtol) :
	WorkItemModule(MODULE_NAME, MODULE_NAME": cycle", vyr::wq_configurations::nav_and_controllers),
	_vehicle_attitude_setpoint_pub(vtol ? ORB_ID(mc_virtual_attitude_setpoint) : ORB_ID(vehicle_attitude_setpoint)),
	_vtol(vtol)
{
	// No estimate has arrived yet, so this also places the hover thrust ramp at its parameter
	// instead of letting it start from nothing.
	parameters_updated();

	_hover_thrust_slew_rate.setSlewRate(kHoverThrustSlewRate);
	_manual_throttle_minimum.setSlewRate(kThrottleMinimumSlewRate);
	_manual_throttle_maximum.setSlewRate(kThrottleMaximumSlewRate);
}

bool MulticopterAttitudeControl::init()
{
	return register_wake_up(_vehicle_attitude_sub);
}

void MulticopterAttitudeControl::parameters_updated()
{
	// The gains, the rate limits and the tilt limit are copies, so a parameter change has no
	// effect on them until this method runs again. The rate and tilt parameters are in degrees and
	// the controller works in radians.
	_attitude_control.setProportionalGain(Vector3f(_param_mc_roll_p.get(), _param_mc_pitch_p.get(), _param_mc_yaw_p.get()),
					      _param_mc_yaw_weight.get());

	_attitude_control.setRateLimit(Vector3f(math::radians(_param_mc_rollrate_max.get()),
						math::radians(_param_mc_pitchrate_max.get()),
						math::radians(_param_mc_yawrate_max.get())));

	// Without an estimate the parameter is the hover thrust.
	if (!isfinite(_hover_thrust_estimate)) {
		// Forced, not ramped: with no estimate there is nothing to blend from. Once
		// _hover_thrust_estimate is finite, Run() owns the ramp and this must not interrupt it.
		_hover_thrust_slew_rate.setForcedValue(_param_mpc_thr_hover.get());
	}

	_man_tilt_max = math::radians(_param_mpc_man_tilt_max.get());
}

float MulticopterAttitudeControl::throttle_curve(float throttle_stick) const
{
	const float thrust_min = _manual_throttle_minimum.getState();
	const float thrust_max = _param_mpc_thr_max.get();
	float thrust;

	// A straight line from minimum to maximum that ignores hover: with limits of 0.08 and 1, the
	// stick centre gives 0.54.
	if (_param_mpc_thr_curve.get() == 1) {
		thrust = math::interpolate(throttle_stick, -1.f, 1.f, thrust_min, thrust_max);

	} else {
		// Stick centre is hover: the estimate (rescaled) or, in mode 2, the parameter.
		const float hover = (_param_mpc_thr_curve.get() == 2) ? _param_mpc_thr_hover.get() :
				    _hover_thrust_slew_rate.getState();
		const float x[3] {-1.f, 0.f, 1.f};
		// Two straight pieces that meet at hover. With 0.08, 0.35 and 1, a stick of 0.5 gives 0.35
		// + 0.5 * 0.65 = 0.675 and a stick of -0.5 gives 0.215.
		const float y[3] {thrust_min, hover, thrust_max};
		thrust = math::interpolateNXY(throttle_stick, x, y);
	}

	// Closed until the motors have spooled up after arming, then opening gradually.
	return fminf(thrust, _manual_throttle_maximum.getState());
}

// Run() calls this in every cycle that does not generate a setpoint, so no old filter value or
// heading lock survives until the stabilized mode is entered again.
void MulticopterAttitudeControl::reset_stabilized_setpoint(float yaw)
{
	_man_roll_input_filter.reset(0.f);
	_man_pitch_input_filter.reset(0.f);
	_yaw_setpoint_stabilized = NAN;
	_stick_yaw.reset(yaw, _unaided_heading);
}

void MulticopterAttitudeControl::generate_attitude_setpoint(const Quatf &q, float dt)
{
	// Throttle down (unless air mode keeps yaw authority there) or an unusable heading: nothing
	// to hold.
	if ((_manual_control_setpoint.throttle < -0.9f && _param_mc_airmode.get() != 2) || !_heading_good_for_control) {
		// NAN is the mark for "no heading locked"; the yaw setpoint below then falls back to the
		// current heading.
		_yaw_setpoint_stabilized = NAN;
	}

	const float yaw = Eulerf(q).psi();
	const float stick_yaw = math::expo_deadzone(_manual_control_setpoint.yaw, 0.6f, _param_man_deadzone.get());

	float yaw_sp_move_rate = 0.f;
	// Receives the lock and the yaw rate by reference and updates both; the rate is published
	// beside the attitude as feed-forward for the controller.
	_stick_yaw.generateYawSetpoint(yaw_sp_move_rate, _yaw_setpoint_stabilized, stick_yaw, yaw, dt, _unaided_heading);

	_man_roll_input_filter.setParameters(dt, _param_mc_man_tilt_tau.get());
	_man_pitch_input_filter.setParameters(dt, _param_mc_man_tilt_tau.get());

	// Tilt towards the stick, proportional to its deflection; a diagonal stick does not tilt
	// further than a straight one.
	Vector2f v(_man_roll_input_filter.update(_manual_control_setpoint.roll * _man_tilt_max),
		   -_man_pitch_input_filter.update(_manual_control_setpoint.pitch * _man_tilt_max));
	// The vector is a rotation axis in the level plane whose length is the tilt angle. Pitch is
	// negated because a forward stick must put the nose down, which is a negative rotation about
	// y.
	const float v_norm = v.norm();

	if (v_norm > _man_tilt_max) {
		// With a 60 degree limit, full roll and full pitch give (60, -60), a length of 84.9;
		// scaling by 0.707 gives (42.4, -42.4), which is 60 degrees again in the same direction.
		v = v * (_man_tilt_max / v_norm);
	}

	Quatf q_sp_rpy(1.f, 0.f, 0.f, 0.f);
	const float tilt = v.norm();

	// A zero vector has no direction to normalise, so a centred stick keeps the identity rotation.
	if (tilt > 1e-10f) {
		q_sp_rpy = Quatf(AxisAnglef(Vector3f(v(0), v(1), 0.f), tilt));
	}

	const Quatf q_sp_yaw = yaw_rotation(isfinite(_yaw_setpoint_stabilized) ? _yaw_setpoint_stabilized : yaw);

	if (_vtol) {
		// Works on the tilt part alone and therefore has to come before the product with the yaw
		// rotation.
		AttitudeControlMath::correctTiltSetpointForYawError(q_sp_rpy, q, q_sp_yaw);
	}

	// Heading first, then tilt in that heading's frame, so "forward" on the stick means forward
	// along the yaw setpoint.
	const Quatf q_sp = q_sp_yaw * q_sp_rpy;

	vehicle_attitude_setpoint_s attitude_setpoint{};
	q_sp.copyTo(attitude_setpoint.q_d);
	attitude_setpoint.yaw_sp_move_rate = yaw_sp_move_rate;
	// The body z axis points down, so upward thrust is negative.
	attitude_setpoint.thrust_body[2] = -throttle_curve(_manual_control_setpoint.throttle);
	// Run() accepts only a setpoint with a later timestamp than the last one used, so this must be
	// set on each publication.
	attitude_setpoint.timestamp = hrt_absolute_time();
	_vehicle_attitude_setpoint_pub.publish(attitude_setpoint);
}

// One cycle: read the inputs, make a setpoint from the sticks if the mode asks for it, take the
// newest setpoint from the bus, handle an estimator reset, compute and publish the rates, and
// finally advance the thrust ramps. The ramps come last, so a new ramp value shows in the next
// cycle's setpoint.
void MulticopterAttitudeControl::Run()
{
	if (!cycle_starts(_vehicle_attitude_sub)) {
		return;
	}

	if (reload_changed_parameters()) {
		parameters_updated();
	}

	hover_thrust_estimate_s hover_thrust_estimate;

	if (_hover_thrust_estimate_sub.update(&hover_thrust_estimate)) {
		_hover_thrust_estimate = hover_thrust_estimate.valid ?
					 math::constrain(hover_thrust_estimate.hover_thrust, 0.05f, 0.9f) : _param_mpc_thr_hover.get();
	}

	vehicle_attitude_s attitude;

	// Leaves before cycle_step_s(), so a wake-up without a new estimate does not disturb the time
	// step of the next real one.
	if (!_vehicle_attitude_sub.update(&attitude)) {
		perf_end(_loop_perf);
		return;
	}

	const float dt = cycle_step_s(attitude.timestamp_sample, _last_run, kDtMin, kDtMax);

	const Quatf q(attitude.q);

	// Both targets are members: with no new message the previous sticks and mode stay in force.
	_manual_control_setpoint_sub.update(&_manual_control_setpoint);
	_vehicle_control_mode_sub.update(&_vehicle_control_mode);

	vehicle_status_s vehicle_status;

	if (_vehicle_status_sub.update(&vehicle_status)) {
		_vehicle_type_rotary_wing = vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		_vtol = vehicle_status.is_vtol;
		_vtol_tailsitter = vehicle_status.is_vtol_tailsitter;
		_vtol_in_transition_mode = vehicle_status.in_transition_mode;

		const hrt_abstime now = hrt_absolute_time();
		// The times are unsigned, so an arming time at or after now would wrap to a huge age and
		// open the throttle; it counts as 0 instead.
		const hrt_abstime since_arming = now > vehicle_status.armed_time ? now - vehicle_status.armed_time : 0;
		_spooled_up = vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED
			      && static_cast<float>(since_arming) > _param_com_spoolup_time.get() * 1e6f;
	}

	vehicle_land_detected_s land_detected;

	if (_vehicle_land_detected_sub.update(&land_detected)) {
		_landed = land_detected.landed;
	}

	vehicle_local_position_s local_position;

	if (_vehicle_local_position_sub.update(&local_position)) {
		_heading_good_for_control = local_position.heading_good_for_control;
		_unaided_heading = local_position.unaided_heading;
	}

	// A VTOL in a transition is left to others, except a tailsitter, which still needs attitude
	// control from here.
	const bool is_hovering = _vehicle_type_rotary_wing && !_vtol_in_transition_mode;
	const bool is_tailsitter_transition = _vtol_tailsitter && _vtol_in_transition_mode;

	if (!_vehicle_control_mode.flag_control_attitude_enabled || !(is_hovering || is_tailsitter_transition)) {
		// Not flying as a multicopter: no rate setpoint from here.
		reset_stabilized_setpoint(Eulerf(q).psi());

	} else {
		if (_vehicle_control_mode.flag_control_manual_enabled && !_vehicle_control_mode.flag_control_altitude_enabled
		    && !_vehicle_control_mode.flag_control_velocity_enabled
		    && !_vehicle_control_mode.flag_control_position_enabled) {
			generate_attitude_setpoint(q, dt);

		} else {
			reset_stabilized_setpoint(Eulerf(q).psi());
		}

		// The setpoint made just above comes back through the bus (in VTOL mode the VTOL module's).
		vehicle_attitude_setpoint_s attitude_setpoint;

		// The strict comparison means that a setpoint with an equal timestamp is ignored, and so
		// is one with time 0.
		if (_vehicle_attitude_setpoint_sub.update(&attitude_setpoint)
		    && attitude_setpoint.timestamp > _last_attitude_setpoint) {
			_attitude_control.setAttitudeSetpoint(Quatf(attitude_setpoint.q_d), attitude_setpoint.yaw_sp_move_rate);
			_thrust_setpoint_body = Vector3f(attitude_setpoint.thrust_body);
			_last_attitude_setpoint = attitude_setpoint.timestamp;
		}

		// The estimator moved its heading: move the heading lock and the setpoint with it.
		if (attitude.quat_reset_counter != _quat_reset_counter) {
			const Quatf delta_q_reset(attitude.delta_q_reset);
			const float delta_yaw = Eulerf(delta_q_reset).psi();

			if (isfinite(_yaw_setpoint_stabilized)) {
				// Near the seam the sum leaves the range: 3.1 + 0.1 = 3.2 becomes -3.083.
				_yaw_setpoint_stabilized = matrix::wrap_pi(_yaw_setpoint_stabilized + delta_yaw);
			}

			_stick_yaw.ekfResetHandler(delta_yaw);

			// A setpoint made after this estimate already knows the new heading.
			if (attitude.timestamp > _last_attitude_setpoint) {
				_attitude_control.adaptAttitudeSetpoint(delta_q_reset);
			}

			// Compared for inequality, so the 8-bit counter may roll over from 255 to 0 and still
			// signal a reset.
			_quat_reset_counter = attitude.quat_reset_counter;
		}

		// Runs after the reset handling; otherwise a jump of the estimate would look like a real
		// attitude error and turn the vehicle.
		Vector3f rates_setpoint = _attitude_control.update(q);

		autotune_attitude_control_status_s autotune;

		// copy() and not update(): the excitation has to be added in every cycle, also between two
		// autotune messages.
		if (_autotune_attitude_control_status_sub.copy(&autotune)) {
			const bool exciting = autotune.state == autotune_attitude_control_status_s::STATE_ROLL
					      || autotune.state == autotune_attitude_control_status_s::STATE_PITCH
					      || autotune.state == autotune_attitude_control_status_s::STATE_YAW
					      || autotune.state == autotune_attitude_control_status_s::STATE_TEST;

			if (exciting && hrt_elapsed_time(&autotune.timestamp) < kAutotuneTimeoutUs) {
				// Added after the controller has limited its own rates, so the excitation is not
				// clipped by those limits.
				rates_setpoint += Vector3f(autotune.rate_sp);
			}
		}

		vehicle_rates_setpoint_s rates_sp{};
		rates_sp.roll = rates_setpoint(0);
		rates_sp.pitch = rates_setpoint(1);
		rates_sp.yaw = rates_setpoint(2);
		_thrust_setpoint_body.copyTo(rates_sp.thrust_body);
		rates_sp.reset_integral = false;
		rates_sp.timestamp = hrt_absolute_time();
		_vehicle_rates_setpoint_pub.publish(rates_sp);
	}

	// Stick thrust limits: a minimum only in the air, a ceiling that opens after spool-up.
	_manual_throttle_minimum.update(_landed ? 0.f : _param_mpc_manthr_min.get(), dt);

	if (_spooled_up) {
		_manual_throttle_maximum.update(1.f, dt);

	} else {
		// Closes at once, without a ramp, so each arming starts from zero thrust.
		_manual_throttle_maximum.setForcedValue(0.f);
	}

	if (isfinite(_hover_thrust_estimate)) {
		// Outside the mode branches, so the ramp keeps following the estimate in all modes and is
		// already settled when the pilot takes over.
		_hover_thrust_slew_rate.update(_hover_thrust_estimate, dt);
	}

	perf_end(_loop_perf);
}

WORK_ITEM_CONTROLLER_COMMAND(mc_att_control, MulticopterAttitudeControl)
