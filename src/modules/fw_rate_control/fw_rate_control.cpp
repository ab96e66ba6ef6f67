/*
 * The fixed-wing rate loop (see fw_rate_control.hpp).
 */
#define MODULE_NAME "fw_rate_control"

#include "fw_rate_control.hpp"

#include <drivers/drv_hrt.h>
#include <lib/airspeed/controller_airspeed.hpp>
#include <lib/mathlib/math/Functions.hpp>

#include <float.h>
#include <math.h>
#include <new>
#include <string.h>

using matrix::Vector3f;

namespace
{
constexpr hrt_abstime kBackupInterval = 20000;   // us
// These bound the time step handed to the rate controller: gyro samples 1 ms apart are integrated
// as 2 ms, and the first cycle or a long gap counts as 40 ms at the most.
constexpr float kDtMin = 0.002f;                 // s
constexpr float kDtMax = 0.04f;                  // s
constexpr hrt_abstime kAirspeedTimeout = 1000000; // us
constexpr float kControlEnergyWindow = 0.5f;     // s

// VT_FW_DIFTHR_EN: the axes on which a VTOL's rotors help in forward flight.
constexpr int32_t kDiffThrustYaw = 1 << 0;
constexpr int32_t kDiffThrustRoll = 1 << 1;
constexpr int32_t kDiffThrustPitch = 1 << 2;

// A stick that is not a finite positive deflection deploys nothing.
float positive_or_zero(float stick)
{
	// NaN would already fail the comparison; the finite check is what turns away positive
	// infinity.
	return (isfinite(stick) && stick > 0.f) ? stick : 0.f;
}
}

// The vtol flag only selects the output topics, once, for the life of the object. Whether the
// aircraft is a VTOL or a tailsitter is taken from vehicle_status in each cycle instead.
FixedwingRateControl::FixedwingRateControl(bool vtol) :
	WorkItemModule(MODULE_NAME, MODULE_NAME": cycle", vyr::wq_configurations::nav_and_controllers),
	_actuator_controls_status_pub(vtol ? ORB_ID(actuator_controls_status_1) : ORB_ID(actuator_controls_status_0)),
	_vehicle_thrust_setpoint_pub(vtol ? ORB_ID(vehicle_thrust_setpoint_virtual_fw) : ORB_ID(vehicle_thrust_setpoint)),
	_vehicle_torque_setpoint_pub(vtol ? ORB_ID(vehicle_torque_setpoint_virtual_fw) : ORB_ID(vehicle_torque_setpoint))
{
	// The lookup has to come before parameters_update(), which reads the value only through a
	// valid handle. If the name is not found the axis mask stays 0, and the surfaces' allocation
	// drives the anti-windup on each axis.
	_handle_param_vt_fw_difthr_en = param_find("VT_FW_DIFTHR_EN");

	// Advertised now so that this controller's instance number is fixed early.
	_rate_ctrl_status_pub.advertise();

	parameters_update();
}

bool FixedwingRateControl::init()
{
	return register_wake_up(_vehicle_angular_velocity_sub);
}

void FixedwingRateControl::parameters_update()
{
	// The vectors are ordered roll, pitch, yaw, like the rates given to the controller. The
	// feed-forward gain is not set here because it depends on the airspeed; Run() sets it before
	// each update.
	_rate_control.setPidGains(
		Vector3f(_param_fw_rr_p.get(), _param_fw_pr_p.get(), _param_fw_yr_p.get()),
		Vector3f(_param_fw_rr_i.get(), _param_fw_pr_i.get(), _param_fw_yr_i.get()),
		Vector3f(_param_fw_rr_d.get(), _param_fw_pr_d.get(), _param_fw_yr_d.get()));

	_rate_control.setIntegratorLimit(
		Vector3f(_param_fw_rr_imax.get(), _param_fw_pr_imax.get(), _param_fw_yr_imax.get()));

	if (_handle_param_vt_fw_difthr_en != PARAM_INVALID) {
		param_get(_handle_param_vt_fw_difthr_en, &_param_vt_fw_difthr_en);
	}
}

float FixedwingRateControl::get_airspeed_and_update_scaling()
{
	_airspeed_validated_sub.update(&_airspeed_validated);

	const float airspeed = controller_airspeed(_airspeed_validated, _vehicle_status, hrt_absolute_time(),
					 kAirspeedTimeout, _param_fw_use_airspd.get(), _param_fw_airspd_stall.get(),
					 _param_fw_airspd_trim.get());

	// The surfaces' effect grows with the dynamic pressure: less deflection at speed.
	if (_param_fw_arsp_scale_en.get()) {
		// With a trim airspeed of 15 and a stall speed of 7, 30 m/s gives 0.5, and 3 m/s is held
		// at the stall speed and gives 15/7, about 2.14. The 0.1 floor keeps the divisor above
		// zero when the stall parameter is 0.
		_airspeed_scaling = _param_fw_airspd_trim.get()
				    / fmaxf(airspeed, fmaxf(_param_fw_airspd_stall.get(), 0.1f));

	} else {
		_airspeed_scaling = 1.f;
	}

	return airspeed;
}

void FixedwingRateControl::vehicle_land_detected_poll()
{
	vehicle_land_detected_s land_detected;

	// Without a new record the last state is kept. It starts as landed, so the integral is held at
	// zero until a first report says that the aircraft flies.
	if (_vehicle_land_detected_sub.update(&land_detected)) {
		_landed = land_detected.landed;
	}
}

void FixedwingRateControl::vehicle_manual_poll()
{
	// Both conditions use state that Run() refreshes just before this call, so the control mode
	// and the vehicle status must be read first. On an early return the previous setpoints stay as
	// they are.
	if (!_vcontrol_mode.flag_control_manual_enabled || !_in_fw_or_transition_wo_tailsitter_transition) {
		return;
	}

	if (!_manual_control_setpoint_sub.copy(&_manual_control_setpoint)) {
		return;
	}

	const manual_control_setpoint_s &man = _manual_control_setpoint;

	// Manual flight with the attitude loop on also takes the direct branch below. That does no
	// harm while the rate loop is on, because Run() then overwrites torque and thrust with its own
	// result.
	if (_vcontrol_mode.flag_control_rates_enabled && !_vcontrol_mode.flag_control_attitude_enabled) {
		// Acro: the sticks command body rates.
		_rates_sp.roll = man.roll * math::radians(_param_fw_acro_x_max.get());
		// A positive pitch stick commands a negative pitch rate: stick 0.5 with a limit of 90
		// deg/s gives -45 deg/s.
		_rates_sp.pitch = -man.pitch * math::radians(_param_fw_acro_y_max.get());
		_rates_sp.yaw = man.yaw * math::radians(_param_fw_acro_z_max.get());

		if (_vehicle_status.is_vtol_tailsitter && _vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			// The rate setpoint is read in the hover frame, where the wing's roll is yaw.
			_rates_sp.roll = man.yaw * math::radians(_param_fw_acro_z_max.get());
			// This reads the stick again because _rates_sp.roll has just been overwritten. Roll
			// stick 0.5 at 90 deg/s becomes a hover yaw rate of -45 deg/s, which Run() negates
			// back into a wing roll rate of +45 deg/s.
			_rates_sp.yaw = -man.roll * math::radians(_param_fw_acro_x_max.get());
		}

		// Maps the throttle stick from -1..1 to 0..1, so the centre position gives half thrust.
		_rates_sp.thrust_body[0] = (man.throttle + 1.f) * 0.5f;
		_rates_sp.timestamp = hrt_absolute_time();
		// Run() picks this record up again through _rates_sp_sub later in the same cycle, so acro
		// and an outer loop feed the rate controller by the same path.
		_rate_sp_pub.publish(_rates_sp);

	} else {
		// Direct: sticks to the surfaces, with the trim.
		const float scaling2 = _airspeed_scaling * _airspeed_scaling;
		_vehicle_torque_setpoint.xyz[0] = math::constrain(man.roll * _param_fw_man_r_sc.get()
						  + _param_trim_roll.get() * scaling2, -1.f, 1.f);
		_vehicle_torque_setpoint.xyz[1] = math::constrain(-man.pitch * _param_fw_man_p_sc.get()
						  + _param_trim_pitch.get() * scaling2, -1.f, 1.f);
		_vehicle_torque_setpoint.xyz[2] = math::constrain(man.yaw * _param_fw_man_y_sc.get()
						  + _param_trim_yaw.get() * scaling2, -1.f, 1.f);
		_vehicle_thrust_setpoint.xyz[0] = math::constrain((man.throttle + 1.f) * 0.5f, 0.f, 1.f);
	}
}

void FixedwingRateControl::update_saturation_flags()
{
	// The array is indexed roll, pitch, yaw to match unallocated_torque, whereas the parameter's
	// bits run yaw, roll, pitch. A value of 2 therefore marks only index 0.
	bool rotor_axis[3] {
		(_param_vt_fw_difthr_en & kDiffThrustRoll) != 0,
		(_param_vt_fw_difthr_en & kDiffThrustPitch) != 0,
		(_param_vt_fw_difthr_en & kDiffThrustYaw) != 0,
	};

	if (_vehicle_status.is_vtol_tailsitter) {
		// The wing's roll is the rotors' yaw and the other way round.
		const bool roll = rotor_axis[0];
		rotor_axis[0] = rotor_axis[2];
		rotor_axis[2] = roll;
	}

	control_allocator_status_s status;

	// Without rotor-assisted axes the rotors' record is left unread here: on a plane it is the
	// surfaces' own record, read below.
	const bool any_rotor_axis = rotor_axis[0] || rotor_axis[1] || rotor_axis[2];

	if (any_rotor_axis && _control_allocator_status_subs[0].update(&status)) {
		for (int axis = 0; axis < 3; axis++) {
			if (rotor_axis[axis]) {
				// Both directions are written for each record, so a flag also clears again: 0.2
				// left over sets the positive flag and clears the negative one, and 0 clears both.
				// Without a new record the flags keep their state.
				_rate_control.setPositiveSaturationFlag(axis, status.unallocated_torque[axis] > FLT_EPSILON);
				_rate_control.setNegativeSaturationFlag(axis, status.unallocated_torque[axis] < -FLT_EPSILON);
			}
		}
	}

	// On a VTOL the surfaces have the second allocation; rotor-assisted axes took theirs above.
	vEDO::Subscription &surfaces = _control_allocator_status_subs[_vehicle_status.is_vtol ? 1 : 0];

	if (surfaces.update(&status)) {
		for (int axis = 0; axis < 3; axis++) {
			if (!rotor_axis[axis]) {
				_rate_control.setPositiveSaturationFlag(axis, status.unallocated_torque[axis] > FLT_EPSILON);
				_rate_control.setNegativeSaturationFlag(axis, status.unallocated_torque[axis] < -FLT_EPSILON);
			}
		}
	}
}

// Adds up the squared torque change times the step for each axis. A single step of 0.5 in a 40 ms
// cycle adds 0.25 * 0.04 = 0.01, which over a window of 0.502 s gives a power of about 0.02.
void FixedwingRateControl::updateActuatorControlsStatus(float dt)
{
	for (int i = 0; i < 3; i++) {
		const float change = _vehicle_torque_setpoint.xyz[i] - _control_prev[i];
		_control_energy[i] += change * change * dt;
		_control_prev[i] = _vehicle_torque_setpoint.xyz[i];
	}

	_energy_integration_time += dt;

	if (_energy_integration_time > kControlEnergyWindow) {
		actuator_controls_status_s status{};
		// The time is copied from the torque setpoint, so Run() has to stamp the torque before it
		// calls this method.
		status.timestamp = _vehicle_torque_setpoint.timestamp;

		for (int i = 0; i < 3; i++) {
			// Divides by the time really summed, which overshoots the window by up to one step,
			// and not by the nominal 0.5 s.
			status.control_power[i] = _control_energy[i] / _energy_integration_time;
			_control_energy[i] = 0.f;
		}

		_actuator_controls_status_pub.publish(status);
		_energy_integration_time = 0.f;
	}
}

void FixedwingRateControl::publish_manual_surfaces()
{
	const hrt_abstime now = hrt_absolute_time();

	normalized_unsigned_setpoint_s flaps{};
	flaps.normalized_setpoint = positive_or_zero(_manual_control_setpoint.flaps);
	flaps.timestamp = now;
	_flaps_setpoint_pub.publish(flaps);

	normalized_unsigned_setpoint_s spoilers{};

	// Each setting leads to a publication, so choosing another value retracts the spoilers with an
	// explicit 0. In case 1 one stick drives both surfaces: 0.6 gives flaps 0.6 and spoilers 0.6.
	switch (_param_fw_spoilers_man.get()) {
	case 1:
		spoilers.normalized_setpoint = positive_or_zero(_manual_control_setpoint.flaps);
		break;

	case 2:
		spoilers.normalized_setpoint = positive_or_zero(_manual_control_setpoint.aux1);
		break;

	default:
		spoilers.normalized_setpoint = 0.f;
		break;
	}

	spoilers.timestamp = now;
	_spoilers_setpoint_pub.publish(spoilers);
}

void FixedwingRateControl::Run()
{
	const hrt_abstime now = hrt_absolute_time();

	// Once past this check, each way out of the method must call perf_end().
	if (!cycle_starts(_vehicle_angular_velocity_sub, now, _last_run, kBackupInterval)) {
		return;
	}

	if (reload_changed_parameters()) {
		parameters_update();
	}

	float dt;
	vehicle_angular_velocity_s angular_velocity{};

	// A new sample is timed by when it was taken, so a delay in waking up does not distort the
	// step. A backup cycle has no new sample and uses the current time.
	if (_vehicle_angular_velocity_sub.update(&angular_velocity)) {
		dt = cycle_step_s(angular_velocity.timestamp_sample, _last_run, kDtMin, kDtMax);

	} else {
		dt = cycle_step_s(now, _last_run, kDtMin, kDtMax);
	}

	// The latest sample, also in a backup cycle.
	_vehicle_rates_sub.copy(&angular_velocity);
	Vector3f rates(angular_velocity.xyz);
	Vector3f angular_accel(angular_velocity.xyz_derivative);

	if (_vehicle_status.is_vtol_tailsitter) {
		// The wing's frame: its roll axis is the hover frame's -z, its yaw axis the hover x.
		rates = Vector3f(-rates(2), rates(1), rates(0));
		angular_accel = Vector3f(-angular_accel(2), angular_accel(1), angular_accel(0));
	}

	_vehicle_status_sub.update(&_vehicle_status);
	// A tailsitter in transition is left out unless its vehicle type is already fixed wing. While
	// this is false the sticks are not read and the integral is held at zero.
	_in_fw_or_transition_wo_tailsitter_transition =
		(_vehicle_status.in_transition_mode && !_vehicle_status.is_vtol_tailsitter)
		|| _vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;

	_vehicle_control_mode_sub.update(&_vcontrol_mode);
	vehicle_land_detected_poll();
	vehicle_manual_poll();
	vehicle_land_detected_poll();

	// A pure multicopter stops here and publishes nothing. A hovering VTOL goes on, with its
	// integral reset in each cycle, so the fixed-wing outputs keep flowing before the transition.
	if (_vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING && !_vehicle_status.is_vtol) {
		perf_end(_loop_perf);
		return;
	}

	if (_vcontrol_mode.flag_control_rates_enabled) {
		// This call also sets _airspeed_scaling, so it has to come before the square is taken.
		const float airspeed = get_airspeed_and_update_scaling();
		const float scaling2 = _airspeed_scaling * _airspeed_scaling;

		// The reset request is that of the setpoint held since the previous cycle, as the new one
		// is read further down. The update below still integrates one step after such a reset,
		// unless landed.
		if (_rates_sp.reset_integral || _landed || !_in_fw_or_transition_wo_tailsitter_transition) {
			_rate_control.resetIntegral();
		}

		update_saturation_flags();

		// Trim: the base trim grows as the surfaces lose effect, plus the scheduled increment.
		Vector3f trim(_param_trim_roll.get(), _param_trim_pitch.get(), _param_trim_yaw.get());
		trim *= scaling2;

		const float v_min = _param_fw_airspd_min.get();
		const float v_trim = _param_fw_airspd_trim.get();
		const float v_max = _param_fw_airspd_max.get();

		// With 10, 15 and 20 m/s as minimum, trim and maximum, and increments of 0.1 and 0.2 at
		// the ends, 12.5 m/s adds 0.05 and 17.5 m/s adds 0.1. Both branches give 0 at the trim
		// airspeed, so the trim does not jump there.
		if (airspeed < v_trim) {
			trim += Vector3f(math::interpolate(airspeed, v_min, v_trim, _param_fw_dtrim_r_vmin.get(), 0.f),
					 math::interpolate(airspeed, v_min, v_trim, _param_fw_dtrim_p_vmin.get(), 0.f),
					 math::interpolate(airspeed, v_min, v_trim, _param_fw_dtrim_y_vmin.get(), 0.f));

		} else {
			trim += Vector3f(math::interpolate(airspeed, v_trim, v_max, 0.f, _param_fw_dtrim_r_vmax.get()),
					 math::interpolate(airspeed, v_trim, v_max, 0.f, _param_fw_dtrim_p_vmax.get()),
					 math::interpolate(airspeed, v_trim, v_max, 0.f, _param_fw_dtrim_y_vmax.get()));
		}

		_rates_sp_sub.update(&_rates_sp);

		Vector3f body_rates_setpoint(_rates_sp.roll, _rates_sp.pitch, _rates_sp.yaw);

		if (_vehicle_status.is_vtol_tailsitter) {
			// Undoes the hover-frame convention of the setpoint: a hover yaw rate of 0.4 rad/s
			// becomes a wing roll rate of -0.4, matching how the gyro rates were turned above.
			body_rates_setpoint = Vector3f(-_rates_sp.yaw, _rates_sp.pitch, _rates_sp.roll);
		}

		// P, I and D act with the square of the scaling, the feed-forward with the scaling.
		_rate_control.setFeedForwardGain(
			Vector3f(_param_fw_rr_ff.get(), _param_fw_pr_ff.get(), _param_fw_yr_ff.get()) / _airspeed_scaling);

		// The product with scaling2 is why the feed-forward gain was divided by the scaling: at a
		// scaling of 2 a gain of 0.5 is set as 0.25, and 0.25 * 4 = 1 = 0.5 * 2.
		Vector3f u = _rate_control.update(rates, body_rates_setpoint, angular_accel, dt, _landed) * scaling2;

		if (!_vcontrol_mode.flag_control_attitude_enabled && _vcontrol_mode.flag_control_manual_enabled
		    && !_param_fw_acro_yaw_en.get()) {
			// Acro without a yaw loop: the rudder follows the stick.
			_rate_control.resetIntegral(2);
			u(2) = _manual_control_setpoint.yaw * _param_fw_man_y_sc.get();
		}

		// One non-finite axis drops all three to the trim. The integral is cleared as well, since
		// a NaN held in it would spoil each later cycle.
		if (u.isAllFinite()) {
			for (int i = 0; i < 3; i++) {
				_vehicle_torque_setpoint.xyz[i] = math::constrain(u(i) + trim(i), -1.f, 1.f);
			}

		} else {
			_rate_control.resetIntegral();

			for (int i = 0; i < 3; i++) {
				_vehicle_torque_setpoint.xyz[i] = trim(i);
			}
		}

		_vehicle_thrust_setpoint.xyz[0] = isfinite(_rates_sp.thrust_body[0]) ? _rates_sp.thrust_body[0] : 0.f;
		_vehicle_thrust_setpoint.xyz[1] = 0.f;
		_vehicle_thrust_setpoint.xyz[2] = 0.f;

		// Low thrust is left unscaled. The last valid scale is kept between battery records, so
		// 0.5 with a scale of 1.2 goes out as 0.6 in each cycle, not only in those with a new
		// record.
		if (_param_fw_bat_scale_en.get() && _vehicle_thrust_setpoint.xyz[0] > 0.1f) {
			battery_status_s battery_status;

			if (_battery_status_sub.update(&battery_status) && battery_status.connected && battery_status.scale > 0.f) {
				_battery_scale = battery_status.scale;
			}

			_vehicle_thrust_setpoint.xyz[0] *= _battery_scale;
		}

		rate_ctrl_status_s rate_ctrl_status{};
		_rate_control.getRateControlStatus(rate_ctrl_status);
		rate_ctrl_status.timestamp = hrt_absolute_time();
		_rate_ctrl_status_pub.publish(rate_ctrl_status);

	} else {
		// Clearing here means that the rate loop starts from zero when it is switched on again.
		_rate_control.resetIntegral();
	}

	// Adverse yaw of the ailerons, compensated with the rudder.
	_vehicle_torque_setpoint.xyz[2] = math::constrain(_vehicle_torque_setpoint.xyz[2]
					  + _param_fw_rll_to_yaw_ff.get() * _vehicle_torque_setpoint.xyz[0], -1.f, 1.f);

	if (_vehicle_status.is_vtol_tailsitter) {
		// Back to the hover frame: the wing's roll is the rotors' yaw.
		const float x = _vehicle_torque_setpoint.xyz[0];
		_vehicle_torque_setpoint.xyz[0] = _vehicle_torque_setpoint.xyz[2];
		_vehicle_torque_setpoint.xyz[2] = -x;
	}

	if (_vcontrol_mode.flag_control_rates_enabled || _vcontrol_mode.flag_control_attitude_enabled
	    || _vcontrol_mode.flag_control_manual_enabled) {
		// Both records carry the same time and gyro sample. Thrust goes out first, so a reader
		// that reacts to the torque finds the thrust of the same cycle already there.
		const hrt_abstime publish_time = hrt_absolute_time();
		_vehicle_thrust_setpoint.timestamp = publish_time;
		_vehicle_thrust_setpoint.timestamp_sample = angular_velocity.timestamp_sample;
		_vehicle_thrust_setpoint_pub.publish(_vehicle_thrust_setpoint);

		_vehicle_torque_setpoint.timestamp = publish_time;
		_vehicle_torque_setpoint.timestamp_sample = angular_velocity.timestamp_sample;
		_vehicle_torque_setpoint_pub.publish(_vehicle_torque_setpoint);
	}

	// Runs after the frame change and the stamping, so the power describes the torque as it is
	// published.
	updateActuatorControlsStatus(dt);

	if (_vcontrol_mode.flag_control_manual_enabled) {
		publish_manual_surfaces();
	}

	schedule_backup(kBackupInterval);
	perf_end(_loop_perf);
}

WORK_ITEM_CONTROLLER_COMMAND(fw_rate_control, FixedwingRateControl)
