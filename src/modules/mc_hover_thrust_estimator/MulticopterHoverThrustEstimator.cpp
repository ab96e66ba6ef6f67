/*
 * The hover thrust estimator module (see MulticopterHoverThrustEstimator.hpp).
 */
#define MODULE_NAME "mc_hover_thrust_estimator"

#include "MulticopterHoverThrustEstimator.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <matrix/math.hpp>
#include <vyr_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>

using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

// C linkage keeps the plain name, which is how the command is found.
extern "C" int mc_hover_thrust_estimator_main(int argc, char *argv[]);

namespace
{
// Thrust and attitude samples older than 20 ms are not paired with the current acceleration.
constexpr hrt_abstime kInputMaxAgeUs = 20000;
// The estimate must look good for 2 s without a break before it is reported as valid.
constexpr hrt_abstime kValidHysteresisUs = 2000000;
constexpr float kValidVarianceMax = 0.001f;
} // namespace

MulticopterHoverThrustEstimator::MulticopterHoverThrustEstimator() :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, vyr::wq_configurations::nav_and_controllers),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle time"))
{
	// Only the way from false to true is delayed; losing validity takes effect at once.
	_valid_hysteresis.set_hysteresis_time_from(false, kValidHysteresisUs);
	updateParams();
	// After updateParams(), so the filter starts from loaded parameters and with its limits
	// already set.
	reset();
}

MulticopterHoverThrustEstimator::~MulticopterHoverThrustEstimator()
{
	perf_free(_cycle_perf);
}

bool MulticopterHoverThrustEstimator::init()
{
	if (!_vehicle_local_position_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return false;
	}

	return true;
}

// Throws away what was learned and starts again from the hover thrust parameter. Run() calls it in
// the cycles while disarmed, so each flight begins from the parameter and not from the last
// flight.
void MulticopterHoverThrustEstimator::reset()
{
	_hover_thrust_ekf.setHoverThrust(_param_mpc_thr_hover.get());
	_hover_thrust_ekf.setHoverThrustStdDev(_param_hte_ht_err_init.get());
	_hover_thrust_ekf.resetAccelNoise();
}

void MulticopterHoverThrustEstimator::updateParams()
{
	// Taken before the base class reloads the values; afterwards the change could no longer be
	// detected.
	const float ht_err_init_prev = _param_hte_ht_err_init.get();
	ModuleParams::updateParams();

	_hover_thrust_ekf.setProcessNoiseStdDev(_param_hte_ht_noise.get());

	// A new initial uncertainty in flight restarts the learning from the current estimate.
	if (fabsf(_param_hte_ht_err_init.get() - ht_err_init_prev) > FLT_EPSILON) {
		// Done only when this parameter really changed, because any other parameter update would
		// otherwise widen the uncertainty in flight.
		_hover_thrust_ekf.setHoverThrustStdDev(_param_hte_ht_err_init.get());
	}

	_hover_thrust_ekf.setAccelInnovGate(_param_hte_acc_gate.get());

	const float hover = _param_mpc_thr_hover.get();
	const float range = _param_hte_thr_range.get();
	// The allowed band around the parameter, cut to sensible ends: hover 0.5 with range 0.2 gives
	// 0.3 to 0.7, while hover 0.8 gives 0.6 to 0.9 instead of 1.0.
	_hover_thrust_ekf.setMinHoverThrust(math::constrain(hover - range, 0.f, 0.8f));
	_hover_thrust_ekf.setMaxHoverThrust(math::constrain(hover + range, 0.2f, 0.9f));
}

// Called once when a valid estimate is lost, to tell readers to stop using it. The attitude
// controller then goes back to its hover thrust parameter.
void MulticopterHoverThrustEstimator::publish_invalid()
{
	hover_thrust_estimate_s estimate{};
	estimate.hover_thrust = NAN;
	estimate.hover_thrust_var = NAN;
	estimate.accel_innov = NAN;
	estimate.accel_innov_var = NAN;
	estimate.accel_innov_test_ratio = NAN;
	estimate.accel_noise_var = NAN;
	estimate.valid = false;
	estimate.timestamp = hrt_absolute_time();
	_hover_thrust_ekf_pub.publish(estimate);
}

void MulticopterHoverThrustEstimator::Run()
{
	if (should_exit()) {
		_vehicle_local_position_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	vehicle_land_detected_s land_detected;

	if (_vehicle_land_detected_sub.update(&land_detected)) {
		_landed = land_detected.landed;

		if (_landed) {
			// Landing clears the flag here, but leaving the ground does not set it; that also
			// needs the height check below. In between, the flag holds, so a low pass in flight
			// does not stop the estimation.
			_in_air = false;
		}
	}

	vehicle_local_position_s local_pos;

	// The land state is read before this return, so a landing is noticed even on a wake-up without
	// a new position.
	if (!_vehicle_local_position_sub.update(&local_pos)) {
		return;
	}

	// In the air only once clear of the ground: ground effect and contact bias the model.
	if (!_landed && local_pos.dist_bottom > 1.f) {
		_in_air = true;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	perf_begin(_cycle_perf);

	vehicle_status_s vehicle_status;

	if (_vehicle_status_sub.update(&vehicle_status)) {
		_armed = (vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED);
	}

	// The difference is made signed first: a timestamp that steps back by 10 ms gives -0.01 and
	// fails the check below, where an unsigned difference would be huge.
	const float dt = static_cast<float>(static_cast<int64_t>(local_pos.timestamp - _timestamp_last)) * 1e-6f;
	_timestamp_last = local_pos.timestamp;

	if (_armed && _in_air && (dt > 0.001f) && (dt < 1.f) && isfinite(local_pos.az)) {
		// Predicts in each accepted cycle, also when no thrust sample follows, so the uncertainty
		// grows with the time that has really passed.
		_hover_thrust_ekf.predict(dt);

		vehicle_attitude_s attitude{};
		_vehicle_attitude_sub.copy(&attitude);

		vehicle_thrust_setpoint_s thrust_setpoint;
		control_allocator_status_s allocator_status;

		// Both must be new before either is consumed, so the requested thrust is not combined with
		// an allocator status already used.
		if (_vehicle_thrust_setpoint_sub.updated() && _control_allocator_status_sub.updated()) {
			_vehicle_thrust_setpoint_sub.copy(&thrust_setpoint);
			_control_allocator_status_sub.copy(&allocator_status);

			const hrt_abstime now = hrt_absolute_time();

			if ((now - thrust_setpoint.timestamp < kInputMaxAgeUs) && (now - attitude.timestamp < kInputMaxAgeUs)) {
				// What the motors really give, in the earth frame.
				const Vector3f thrust_body = Vector3f(thrust_setpoint.xyz) - Vector3f(allocator_status.unallocated_thrust);
				// Only the vertical part carries the weight: at 60 degrees of tilt half of the
				// thrust counts.
				const Vector3f thrust_earth = Quatf(attitude.q).rotateVector(thrust_body);

				if (isfinite(thrust_earth(2))) {
					// Fast flight biases the measurement (drag, inflow): trust it less.
					const float vz_excess = fabsf(local_pos.vz) - _param_hte_vz_thr.get() + 1.f;
					const float vxy_excess = Vector2f(local_pos.vx, local_pos.vy).norm() - _param_hte_vxy_thr.get() + 1.f;
					// The larger excess decides, and never less than 1. With a threshold of 10
					// m/s, a speed of 12 gives 12 - 10 + 1 = 3, and at 10 or below the factor is
					// 1, so it grows without a step.
					_hover_thrust_ekf.setMeasurementNoiseScale(fmaxf(fmaxf(vz_excess, 1.f), fmaxf(vxy_excess, 1.f)));

					// Both z axes point down, so the signs are turned to make upward acceleration
					// and upward thrust positive.
					_hover_thrust_ekf.fuseAccZ(-local_pos.az, -thrust_earth(2));

					bool valid = _hover_thrust_ekf.getHoverThrustEstimateVar() < kValidVarianceMax;

					// Becoming valid also needs a consistent innovation.
					if (!_valid) {
						// Asked only on the way in: once valid, a single outlier does not withdraw
						// the estimate, only a variance that grows too large does.
						valid = valid && (_hover_thrust_ekf.getInnovationTestRatio() < 1.f);
					}

					_valid_hysteresis.set_state_and_update(valid, local_pos.timestamp);
					_valid = _valid_hysteresis.get_state();

					hover_thrust_estimate_s estimate{};
					// The time of the thrust sample, not of the publication, so readers can match
					// the estimate to its input.
					estimate.timestamp_sample = thrust_setpoint.timestamp;
					estimate.hover_thrust = _hover_thrust_ekf.getHoverThrustEstimate();
					estimate.hover_thrust_var = _hover_thrust_ekf.getHoverThrustEstimateVar();
					estimate.accel_innov = _hover_thrust_ekf.getInnovation();
					estimate.accel_innov_var = _hover_thrust_ekf.getInnovationVar();
					estimate.accel_innov_test_ratio = _hover_thrust_ekf.getInnovationTestRatio();
					estimate.accel_noise_var = _hover_thrust_ekf.getAccelNoiseVar();
					estimate.valid = _valid;
					estimate.timestamp = hrt_absolute_time();
					_hover_thrust_ekf_pub.publish(estimate);
				}
			}
		}

	} else {
		// Restarts the 2 s wait, so validity has to be earned again after any interruption.
		_valid_hysteresis.set_state_and_update(false, hrt_absolute_time());

		if (!_armed) {
			// Only when disarmed: a gap in the data or a touchdown with running motors keeps the
			// learned value.
			reset();
		}

		// Limits the message to the moment of the loss instead of repeating it in each idle cycle.
		if (_valid) {
			publish_invalid();
			_valid = false;
		}
	}

	perf_end(_cycle_perf);
}

int MulticopterHoverThrustEstimator::print_status()
{
	perf_print_counter(_cycle_perf);
	return 0;
}

int MulticopterHoverThrustEstimator::task_spawn(int argc, char *argv[])
{
	// The nothrow form yields a null pointer instead of an exception when memory runs out.
	return start_work_item(new (std::nothrow) MulticopterHoverThrustEstimator());
}

int MulticopterHoverThrustEstimator::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int MulticopterHoverThrustEstimator::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("mc_hover_thrust_estimator", "estimator");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int mc_hover_thrust_estimator_main(int argc, char *argv[])
{
	return MulticopterHoverThrustEstimator::main(argc, argv);
}
