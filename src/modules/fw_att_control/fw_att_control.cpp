/*
 * The fixed-wing attitude loop (see fw_att_control.hpp).
 */
#define MODULE_NAME "fw_att_control"

#include "fw_att_control.hpp"

#include <drivers/drv_hrt.h>
#include <lib/airspeed/controller_airspeed.hpp>
#include <lib/mathlib/math/Functions.hpp>

#include <new>
#include <string.h>

using matrix::Dcmf;
using matrix::Eulerf;
using matrix::Quatf;

namespace
{
constexpr hrt_abstime kBackupInterval = 20000;     // us: a cycle without a new attitude sample
constexpr float kDtMin = 0.002f;                   // s
constexpr float kDtMax = 0.04f;                    // s
constexpr hrt_abstime kRecordTimeout = 1000000;    // us: airspeed, runway control and autotune records
constexpr float kWheelTimeConstant = 0.1f;         // s
// The glide angle of a small plane (a lift-to-drag ratio of about 10): gliding with the motor off,
// the nose this far below its level-flight pitch keeps the angle of attack, and so the airspeed, of
// level flight, well above the stall.
constexpr float kGlideAngle_deg = 6.f;

bool autotune_excites(uint8_t state)
{
	// Amplitude detection and excitation on each axis, and the test phase.
	switch (state) {
	case 2: case 3: case 5: case 6: case 8: case 9: case 13:
		return true;

	default:
		return false;
	}
}
}

FixedwingAttitudeControl::FixedwingAttitudeControl(bool vtol) :
	WorkItemModule(MODULE_NAME, MODULE_NAME": cycle", vyr::wq_configurations::nav_and_controllers),
	_attitude_sp_pub(vtol ? ORB_ID(fw_virtual_attitude_setpoint) : ORB_ID(vehicle_attitude_setpoint))
{
	_landing_gear_wheel_pub.advertise();
	parameters_update();
}

bool FixedwingAttitudeControl::init()
{
	return register_wake_up(_att_sub);
}

void FixedwingAttitudeControl::parameters_update()
{
	_roll_ctrl.set_time_constant(_param_fw_r_tc.get());
	_roll_ctrl.set_max_rate(math::radians(_param_fw_r_rmax.get()));

	_pitch_ctrl.set_time_constant(_param_fw_p_tc.get());
	_pitch_ctrl.set_max_rate_pos(math::radians(_param_fw_p_rmax_pos.get()));
	_pitch_ctrl.set_max_rate_neg(math::radians(_param_fw_p_rmax_neg.get()));

	_yaw_ctrl.set_max_rate(math::radians(_param_fw_y_rmax.get()));

	_wheel_ctrl.set_time_constant(kWheelTimeConstant);
	_wheel_ctrl.set_k_p(_param_fw_wr_p.get());
	_wheel_ctrl.set_k_i(_param_fw_wr_i.get());
	_wheel_ctrl.set_k_ff(_param_fw_wr_ff.get());
	_wheel_ctrl.set_integrator_max(_param_fw_wr_imax.get());
	_wheel_ctrl.set_max_rate(math::radians(_param_fw_w_rmax.get()));
}

void FixedwingAttitudeControl::vehicle_manual_poll(float yaw)
{
	if (!_vcontrol_mode.flag_control_manual_enabled || !_in_fw_or_transition_wo_tailsitter_transition) {
		return;
	}

	if (!_manual_control_setpoint_sub.copy(&_manual_control_setpoint)) {
		return;
	}

	if (_vcontrol_mode.flag_control_climb_rate_enabled || !_vcontrol_mode.flag_control_attitude_enabled) {
		return;
	}

	const float man_p_max = math::radians(_param_fw_man_p_max.get());
	const float roll = _manual_control_setpoint.roll * math::radians(_param_fw_man_r_max.get());
	const float pitch = math::constrain(math::radians(_param_fw_psp_off.get())
					    - _manual_control_setpoint.pitch * man_p_max, -man_p_max, man_p_max);

	Quatf(Eulerf(roll, pitch, yaw)).copyTo(_att_sp.q_d);
	_att_sp.thrust_body[0] = (_manual_control_setpoint.throttle + 1.f) * 0.5f;
	_att_sp.timestamp = hrt_absolute_time();
	_attitude_sp_pub.publish(_att_sp);
}

void FixedwingAttitudeControl::glide_without_guidance(float yaw)
{
	const vehicle_control_mode_s &m = _vcontrol_mode;

	if (!_in_fw_or_transition_wo_tailsitter_transition || m.flag_control_manual_enabled || m.flag_control_offboard_enabled
	    || !m.flag_control_attitude_enabled || !(m.flag_control_auto_enabled || m.flag_control_climb_rate_enabled)) {
		return;
	}

	// Wings level, the motor off, the nose down by the glide angle: a plane glides down at about
	// its cruise airspeed, and a VTOL slowing down into hover keeps its wings level while its hover
	// controllers take over (they give the pitch then).
	Quatf(Eulerf(0.f, math::radians(_param_fw_psp_off.get() - kGlideAngle_deg), yaw)).copyTo(_att_sp.q_d);
	_att_sp.thrust_body[0] = 0.f;
	_att_sp.thrust_body[1] = 0.f;
	_att_sp.thrust_body[2] = 0.f;
	_att_sp.timestamp = hrt_absolute_time();
	_attitude_sp_pub.publish(_att_sp);
}

void FixedwingAttitudeControl::vehicle_attitude_setpoint_poll()
{
	if (_att_sp_sub.update(&_att_sp)) {
		_rates_sp.thrust_body[0] = _att_sp.thrust_body[0];
		_rates_sp.thrust_body[1] = _att_sp.thrust_body[1];
		_rates_sp.thrust_body[2] = _att_sp.thrust_body[2];
	}
}

float FixedwingAttitudeControl::get_airspeed_constrained()
{
	_airspeed_validated_sub.update(&_airspeed_validated);

	const float airspeed = controller_airspeed(_airspeed_validated, _vehicle_status, hrt_absolute_time(),
					 kRecordTimeout, _param_fw_use_airspd.get(), _param_fw_airspd_stall.get(),
					 _param_fw_airspd_trim.get());

	return math::constrain(airspeed, _param_fw_airspd_stall.get(), _param_fw_airspd_max.get());
}

void FixedwingAttitudeControl::wheel_control(float dt, float yaw)
{
	const hrt_abstime now = hrt_absolute_time();
	fixed_wing_runway_control_s runway_control{};
	const bool have_runway_control = _fixed_wing_runway_control_sub.copy(&runway_control);
	const hrt_abstime age = now > runway_control.timestamp ? now - runway_control.timestamp : 0;

	float wheel_u;

	if (_param_fw_w_en.get() && _vcontrol_mode.flag_control_auto_enabled && have_runway_control
	    && age < kRecordTimeout && runway_control.wheel_steering_enabled) {

		vehicle_local_position_s local_pos;

		if (_local_pos_sub.update(&local_pos)) {
			_groundspeed = sqrtf(local_pos.vx * local_pos.vx + local_pos.vy * local_pos.vy);
		}

		const float stall = _param_fw_airspd_stall.get();
		const float groundspeed_scaler = _groundspeed > stall ? stall / _groundspeed : 1.f;

		// Heading hold on the heading the aircraft had when automatic steering began.
		if (!isfinite(_steering_wheel_yaw_setpoint)) {
			_steering_wheel_yaw_setpoint = yaw;
		}

		vehicle_angular_velocity_s angular_velocity{};
		_vehicle_rates_sub.copy(&angular_velocity);

		_wheel_ctrl.control_attitude(_steering_wheel_yaw_setpoint, yaw);
		wheel_u = _wheel_ctrl.control_bodyrate(dt, angular_velocity.xyz[2], _groundspeed, groundspeed_scaler)
			  + runway_control.wheel_steering_nudging_rate;

	} else {
		// The operator's current stick, also outside manual flight (the copy kept for the
		// attitude setpoint is refreshed only in manual flight).
		_manual_control_setpoint_sub.copy(&_manual_control_setpoint);
		wheel_u = _manual_control_setpoint.yaw;
		_wheel_ctrl.reset_integrator();
		_steering_wheel_yaw_setpoint = NAN;
	}

	_landing_gear_wheel.normalized_wheel_setpoint = isfinite(wheel_u) ? wheel_u : 0.f;
	_landing_gear_wheel.timestamp = now;
	_landing_gear_wheel_pub.publish(_landing_gear_wheel);
}

void FixedwingAttitudeControl::Run()
{
	const hrt_abstime now = hrt_absolute_time();

	if (!cycle_starts(_att_sub, now, _last_run, kBackupInterval)) {
		return;
	}

	if (reload_changed_parameters()) {
		parameters_update();
	}

	float dt;
	vehicle_attitude_s att;

	if (_att_sub.update(&att)) {
		dt = cycle_step_s(att.timestamp_sample, _last_run, kDtMin, kDtMax);
		_R = Dcmf(Quatf(att.q));

	} else {
		dt = cycle_step_s(now, _last_run, kDtMin, kDtMax);
	}

	Dcmf R = _R;

	if (_vehicle_status.is_vtol_tailsitter) {
		// The wing's frame: its nose is the hover frame's up (-z), its belly the hover nose (x).
		for (int i = 0; i < 3; i++) {
			R(i, 0) = -_R(i, 2);
			R(i, 2) = _R(i, 0);
		}
	}

	const Eulerf euler(R);
	const float roll = euler.phi();
	const float pitch = euler.theta();
	const float yaw = euler.psi();

	vehicle_manual_poll(yaw);
	glide_without_guidance(yaw);
	vehicle_attitude_setpoint_poll();

	_vehicle_status_sub.update(&_vehicle_status);
	_in_fw_or_transition_wo_tailsitter_transition =
		(_vehicle_status.in_transition_mode && !_vehicle_status.is_vtol_tailsitter)
		|| _vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;

	_vehicle_control_mode_sub.update(&_vcontrol_mode);

	vehicle_land_detected_s land_detected;

	if (_vehicle_land_detected_sub.update(&land_detected)) {
		_landed = land_detected.landed;
	}

	if (_vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING && !_vehicle_status.is_vtol) {
		perf_end(_loop_perf);
		return;
	}

	if (_vcontrol_mode.flag_control_rates_enabled) {
		if (!_landed && _in_fw_or_transition_wo_tailsitter_transition) {
			_rates_sp.reset_integral = false;

		} else {
			_rates_sp.reset_integral = true;
			_wheel_ctrl.reset_integrator();
		}

		const Quatf q_d(_att_sp.q_d);

		// The rate setpoint belongs to whoever flies the attitude: in hover or acro another
		// loop publishes it, and a non-finite attitude setpoint gives none.
		if (_vcontrol_mode.flag_control_attitude_enabled && _in_fw_or_transition_wo_tailsitter_transition
		    && q_d.isAllFinite()) {

			const Eulerf euler_sp(q_d);
			const float roll_sp = euler_sp.phi();
			const float pitch_sp = euler_sp.theta();

			// Roll and pitch take the yaw controller's Euler rate of the previous cycle.
			_roll_ctrl.control_roll(roll_sp, _yaw_ctrl.get_euler_rate_setpoint(), roll, pitch);
			_pitch_ctrl.control_pitch(pitch_sp, _yaw_ctrl.get_euler_rate_setpoint(), roll, pitch);
			_yaw_ctrl.control_yaw(roll_sp, _pitch_ctrl.get_euler_rate_setpoint(), roll, pitch,
					      get_airspeed_constrained());

			matrix::Vector3f body_rates_setpoint(_roll_ctrl.get_body_rate_setpoint(),
							     _pitch_ctrl.get_body_rate_setpoint(),
							     _yaw_ctrl.get_body_rate_setpoint());

			autotune_attitude_control_status_s autotune{};

			if (_autotune_attitude_control_status_sub.copy(&autotune) && autotune.timestamp != 0
			    && now < autotune.timestamp + kRecordTimeout && autotune_excites(autotune.state)) {
				body_rates_setpoint += matrix::Vector3f(autotune.rate_sp);
			}

			if (_vcontrol_mode.flag_control_manual_enabled) {
				const float y_rmax = math::radians(_param_fw_y_rmax.get());
				body_rates_setpoint(2) += math::constrain(_manual_control_setpoint.yaw
							  * math::radians(_param_fw_man_yr_max.get()), -y_rmax, y_rmax);
			}

			if (_vehicle_status.is_vtol_tailsitter) {
				body_rates_setpoint = matrix::Vector3f(body_rates_setpoint(2), body_rates_setpoint(1),
								       -body_rates_setpoint(0));
			}

			_rates_sp.roll = body_rates_setpoint(0);
			_rates_sp.pitch = body_rates_setpoint(1);
			_rates_sp.yaw = body_rates_setpoint(2);
			_rates_sp.timestamp = now;
			_rate_sp_pub.publish(_rates_sp);
		}
	}

	wheel_control(dt, yaw);

	schedule_backup(kBackupInterval);
	perf_end(_loop_perf);
}

WORK_ITEM_CONTROLLER_COMMAND(fw_att_control, FixedwingAttitudeControl)
