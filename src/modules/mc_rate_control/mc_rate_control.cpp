/*
 * The multicopter rate controller (see mc_rate_control.hpp).
 */
#define MODULE_NAME "mc_rate_control"

#include "mc_rate_control.hpp"

#include <drivers/drv_hrt.h>
#include <lib/mathlib/math/Functions.hpp>

#include <float.h>
#include <math.h>
#include <new>
#include <string.h>

using matrix::Vector3f;

namespace
{
// Used to turn the acro rate limits from degrees to radians per second.
constexpr float kDegToRad = 0.017453292f;
// Lower bound of the time step: a repeated or older sample time still gives the PID and the yaw
// filter a small positive step.
constexpr float kDtMin = 0.000125f;  // s
// Upper bound: the first sample and a sample after a gap count as 20 ms, which keeps the integral
// from jumping.
constexpr float kDtMax = 0.02f;      // s
constexpr float kControlEnergyWindow = 0.5f; // s
}

// The vtol flag only selects the two output topics, once. Run() publishes through the same two
// members in either mode.
MulticopterRateControl::MulticopterRateControl(bool vtol) :
	WorkItemModule(MODULE_NAME, MODULE_NAME": cycle", vyr::wq_configurations::rate_ctrl),
	_vehicle_thrust_setpoint_pub(vtol ? ORB_ID(vehicle_thrust_setpoint_virtual_mc) : ORB_ID(vehicle_thrust_setpoint)),
	_vehicle_torque_setpoint_pub(vtol ? ORB_ID(vehicle_torque_setpoint_virtual_mc) : ORB_ID(vehicle_torque_setpoint))
{
	// Until the first vehicle_status record arrives, Run() compares this preset type, so an armed
	// vehicle keeps its integral instead of resetting it each cycle.
	_vehicle_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;

	// Run() reloads only when a parameter has changed, so the gains have to be in place before the
	// first cycle.
	parameters_updated();

	// Advertised now so that this controller's instance number is fixed early.
	_controller_status_pub.advertise();
}

bool MulticopterRateControl::init()
{
	return register_wake_up(_vehicle_angular_velocity_sub);
}

// Runs from the constructor and then from Run() on a change, before that cycle uses any gain.
void MulticopterRateControl::parameters_updated()
{
	const Vector3f rate_k(_param_mc_rollrate_k.get(), _param_mc_pitchrate_k.get(), _param_mc_yawrate_k.get());

	_rate_control.setPidGains(
		rate_k.emult(Vector3f(_param_mc_rollrate_p.get(), _param_mc_pitchrate_p.get(), _param_mc_yawrate_p.get())),
		rate_k.emult(Vector3f(_param_mc_rollrate_i.get(), _param_mc_pitchrate_i.get(), _param_mc_yawrate_i.get())),
		rate_k.emult(Vector3f(_param_mc_rollrate_d.get(), _param_mc_pitchrate_d.get(), _param_mc_yawrate_d.get())));

	_rate_control.setIntegratorLimit(
		Vector3f(_param_mc_rr_int_lim.get(), _param_mc_pr_int_lim.get(), _param_mc_yr_int_lim.get()));

	_rate_control.setFeedForwardGain(
		Vector3f(_param_mc_rollrate_ff.get(), _param_mc_pitchrate_ff.get(), _param_mc_yawrate_ff.get()));

	// The parameters are in deg/s while the setpoints are in rad/s: 100 deg/s becomes about 1.745
	// rad/s.
	_acro_rate_max = Vector3f(_param_mc_acro_r_max.get(), _param_mc_acro_p_max.get(), _param_mc_acro_y_max.get())
			 * kDegToRad;

	_output_lpf_yaw.setCutoffFreq(_param_mc_yaw_tq_cutoff.get());
}

// Setpoints and modes are taken in first, then the PID runs, then the outputs go out. Once
// cycle_starts() has succeeded, each way out has to call perf_end().
void MulticopterRateControl::Run()
{
	if (!cycle_starts(_vehicle_angular_velocity_sub)) {
		return;
	}

	if (reload_changed_parameters()) {
		parameters_updated();
	}

	vehicle_angular_velocity_s angular_velocity;

	if (!_vehicle_angular_velocity_sub.update(&angular_velocity)) {
		perf_end(_loop_perf);
		return;
	}

	// The time step comes from the sample times, not from when this cycle happens to run.
	const hrt_abstime now = angular_velocity.timestamp_sample;
	// Computed ahead of the rate-control check below, so _last_run follows the samples while rate
	// control is off and switching it on does not look like a gap.
	const float dt = cycle_step_s(now, _last_run, kDtMin, kDtMax);

	const Vector3f rates(angular_velocity.xyz);
	const Vector3f angular_accel(angular_velocity.xyz_derivative);

	_vehicle_control_mode_sub.update(&_vehicle_control_mode);

	vehicle_land_detected_s land_detected;

	// The local record is read only after a successful update. Otherwise both flags keep their
	// last value, which is true at the start.
	if (_vehicle_land_detected_sub.update(&land_detected)) {
		_landed = land_detected.landed;
		_maybe_landed = land_detected.maybe_landed;
	}

	_vehicle_status_sub.update(&_vehicle_status);

	if (_vehicle_control_mode.flag_control_manual_enabled && !_vehicle_control_mode.flag_control_attitude_enabled) {
		// Acro: the sticks command body rates directly.
		manual_control_setpoint_s manual_control_setpoint;

		if (_manual_control_setpoint_sub.update(&manual_control_setpoint)) {
			// Pitch is negated: stick forward (+1) commands a negative pitch rate, nose down.
			const Vector3f stick(
				math::superexpo(manual_control_setpoint.roll, _param_mc_acro_expo.get(), _param_mc_acro_supexpo.get()),
				math::superexpo(-manual_control_setpoint.pitch, _param_mc_acro_expo.get(), _param_mc_acro_supexpo.get()),
				math::superexpo(manual_control_setpoint.yaw, _param_mc_acro_expo_y.get(), _param_mc_acro_supexpoy.get()));

			_rates_setpoint = stick.emult(_acro_rate_max);
			// Throttle -1..1 maps to body z thrust 0..-1, as z points down: centre stick gives -(0
			// + 1) * 0.5 = -0.5.
			_thrust_setpoint = Vector3f(0.f, 0.f, -(manual_control_setpoint.throttle + 1.f) * 0.5f);

			vehicle_rates_setpoint_s rates_setpoint{};
			rates_setpoint.roll = _rates_setpoint(0);
			rates_setpoint.pitch = _rates_setpoint(1);
			rates_setpoint.yaw = _rates_setpoint(2);
			_thrust_setpoint.copyTo(rates_setpoint.thrust_body);
			rates_setpoint.reset_integral = false;
			rates_setpoint.timestamp = hrt_absolute_time();
			_vehicle_rates_setpoint_pub.publish(rates_setpoint);
		}

	} else {
		vehicle_rates_setpoint_s rates_setpoint;

		// Without a new record the previous setpoint stays. The rate put in for a missing axis is
		// the one measured in the cycle that reads the record, and it stays until the next record.
		if (_vehicle_rates_setpoint_sub.update(&rates_setpoint)) {
			// An axis without a setpoint holds the rate it has: no proportional action on it.
			_rates_setpoint(0) = isfinite(rates_setpoint.roll) ? rates_setpoint.roll : rates(0);
			_rates_setpoint(1) = isfinite(rates_setpoint.pitch) ? rates_setpoint.pitch : rates(1);
			_rates_setpoint(2) = isfinite(rates_setpoint.yaw) ? rates_setpoint.yaw : rates(2);
			_thrust_setpoint = Vector3f(rates_setpoint.thrust_body);
		}
	}

	// Placed after the setpoint handling, so the newest setpoint is already held when rate control
	// is switched on.
	if (!_vehicle_control_mode.flag_control_rates_enabled) {
		perf_end(_loop_perf);
		return;
	}

	// On the ground or when another vehicle type flies, an integral would only wind up.
	if (!_vehicle_control_mode.flag_armed
	    || _vehicle_status.vehicle_type != vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
		// Comes before update(): when not landed, the same cycle still adds one integration step,
		// starting from zero.
		_rate_control.resetIntegral();
	}

	control_allocator_status_s allocator_status;

	if (_control_allocator_status_sub.update(&allocator_status)) {
		matrix::Vector<bool, 3> saturation_positive;
		matrix::Vector<bool, 3> saturation_negative;

		// Both vectors start out false, so a record with the torque achieved clears an earlier
		// saturation. Otherwise the sign of the remainder picks the side: +0.05 on yaw blocks only
		// positive growth of the yaw integral.
		if (!allocator_status.torque_setpoint_achieved) {
			for (int i = 0; i < 3; i++) {
				if (allocator_status.unallocated_torque[i] > FLT_EPSILON) {
					saturation_positive(i) = true;

				} else if (allocator_status.unallocated_torque[i] < -FLT_EPSILON) {
					saturation_negative(i) = true;
				}
			}
		}

		_rate_control.setSaturationStatus(saturation_positive, saturation_negative);
	}

	// Either landed flag freezes the integral, while the proportional part keeps acting.
	Vector3f torque = _rate_control.update(rates, _rates_setpoint, angular_accel, dt, _maybe_landed || _landed);

	// The yaw torque of propeller drag reacts slowly: filter out what the motors cannot follow.
	torque(2) = _output_lpf_yaw.update(torque(2), dt);

	// One time stamp for this cycle's records: reading the clock is not free on every board.
	const hrt_abstime publish_time = hrt_absolute_time();

	rate_ctrl_status_s rate_ctrl_status{};
	// Read after update(), so the record holds the integral of this cycle.
	_rate_control.getRateControlStatus(rate_ctrl_status);
	rate_ctrl_status.timestamp = publish_time;
	_controller_status_pub.publish(rate_ctrl_status);

	vehicle_thrust_setpoint_s thrust_setpoint{};
	_thrust_setpoint.copyTo(thrust_setpoint.xyz);

	vehicle_torque_setpoint_s torque_setpoint{};

	for (int i = 0; i < 3; i++) {
		// One axis that is not finite becomes zero without affecting the other two.
		torque_setpoint.xyz[i] = isfinite(torque(i)) ? torque(i) : 0.f;
	}

	if (_param_mc_bat_scale_en.get()) {
		battery_status_s battery_status;

		// A disconnected battery or a scale of zero is ignored and the last good scale stays. The
		// initial 0 means no scaling until a good record is seen.
		if (_battery_status_sub.update(&battery_status) && battery_status.connected && battery_status.scale > 0.f) {
			_battery_status_scale = battery_status.scale;
		}

		// A sagging battery gives less thrust per command: scale up, within the range.
		if (_battery_status_scale > 0.f) {
			for (int i = 0; i < 3; i++) {
				// With scale 1.2, thrust -0.5 becomes -0.6, and torque 0.9 would become 1.08 and
				// is cut to 1.
				thrust_setpoint.xyz[i] = math::constrain(thrust_setpoint.xyz[i] * _battery_status_scale, -1.f, 1.f);
				torque_setpoint.xyz[i] = math::constrain(torque_setpoint.xyz[i] * _battery_status_scale, -1.f, 1.f);
			}
		}
	}

	// Thrust first: the allocator runs when the torque arrives and takes the thrust then.
	thrust_setpoint.timestamp_sample = now;
	thrust_setpoint.timestamp = publish_time;
	_vehicle_thrust_setpoint_pub.publish(thrust_setpoint);

	torque_setpoint.timestamp_sample = now;
	torque_setpoint.timestamp = publish_time;
	_vehicle_torque_setpoint_pub.publish(torque_setpoint);

	// Takes the torque as published, after scaling and limiting.
	publish_control_energy(torque_setpoint, dt);

	perf_end(_loop_perf);
}

// Sums torque squared times dt per axis and publishes the time-weighted mean: a constant torque of
// 0.15 gives 0.0225.
void MulticopterRateControl::publish_control_energy(const vehicle_torque_setpoint_s &torque_setpoint, float dt)
{
	for (int i = 0; i < 3; i++) {
		_control_energy[i] += torque_setpoint.xyz[i] * torque_setpoint.xyz[i] * dt;
	}

	_energy_integration_time += dt;

	if (_energy_integration_time > kControlEnergyWindow) {
		actuator_controls_status_s status{};
		status.timestamp = torque_setpoint.timestamp;

		for (int i = 0; i < 3; i++) {
			// Divides by the time really summed, which is slightly above the window and so not
			// zero.
			status.control_power[i] = _control_energy[i] / _energy_integration_time;
			_control_energy[i] = 0.f;
		}

		_actuator_controls_status_pub.publish(status);
		_energy_integration_time = 0.f;
	}
}

WORK_ITEM_CONTROLLER_COMMAND(mc_rate_control, MulticopterRateControl)
