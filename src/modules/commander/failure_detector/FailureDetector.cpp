// Turns sensor and actuator records into failure flags by comparing them with parameter limits
// and, for several of them, requiring the condition to last a while. update() first lets the
// failure injector take its commands, then runs the attitude and external trigger checks, the two
// ESC checks on one shared and possibly manipulated record, and the propeller check, which all
// write into _status. Some verdicts follow their input both ways, while the ESC arming and
// under-current ones latch until an ESC record is handled with the vehicle disarmed.
#define MODULE_NAME "failure_detector"

#include "FailureDetector.hpp"

#include <lib/mathlib/mathlib.h>
#include <lib/matrix/matrix/math.hpp>
#include <lib/mixer_module/output_functions.hpp>
#include <vEDO/vEDO.h>

#include <float.h>
#include <math.h>
#include <matrix/constants.hpp>

namespace
{

constexpr hrt_abstime kEscTelemetryTimeout = 300'000;
constexpr hrt_abstime kEscArmingDelay = 300'000;
constexpr hrt_abstime kExtAtsDelay = 100'000;
constexpr uint32_t kExtAtsMaxPulse_us = 3000;

// Converts a trigger time to microseconds, for example 0.3 to 300000. Zero, negative and NaN
// inputs fail the comparison and give 0, so no negative float is cast to the unsigned type.
hrt_abstime seconds(float s) { return s > 0.f ? static_cast<hrt_abstime>(s * 1e6f) : 0; }

} // namespace

FailureDetector::FailureDetector(ModuleParams *parent) : ModuleParams(parent)
{
	// The delay applies to leaving false, so a fault must last before it shows. The roll and pitch
	// delays are parameters and are set with each attitude record instead.
	_esc_failure_hysteresis.set_hysteresis_time_from(false, kEscArmingDelay);
	_ext_ats_failure_hysteresis.set_hysteresis_time_from(false, kExtAtsDelay);
}

bool FailureDetector::update(const vehicle_status_s &vehicle_status, const vehicle_control_mode_s &vehicle_control_mode)
{
	const uint16_t status_prev = _status.value;

	// Comes before the ESC record is read, so a command received in this cycle already affects the
	// record handled below.
	_failure_injector.update();

	if (vehicle_control_mode.flag_control_attitude_enabled) {
		updateAttitudeStatus(vehicle_status);

		if (_param_fd_ext_ats_en.get()) {
			updateExternalAtsStatus();
		}

	} else {
		// Flown by hand: an attitude the pilot chose is no failure.
		_status.flags.roll = false;
		_status.flags.pitch = false;
		_status.flags.alt = false;
		_status.flags.ext = false;
	}

	esc_status_s esc_status;

	if (_esc_status_sub.update(&esc_status)) {
		// Changes the local copy ahead of both checks, so they judge the same injected telemetry.
		_failure_injector.manipulateEscStatus(esc_status);

		if (_param_escs_en.get()) {
			updateEscsStatus(vehicle_status, esc_status);
		}

		if (_param_fd_actuator_en.get()) {
			updateMotorStatus(vehicle_status, esc_status);
		}
	}

	if (_param_fd_imb_prop_thr.get() > 0) {
		updateImbalancedPropStatus();
	}

	// Compares the whole set, so one flag rising while another falls also counts as a change.
	return _status.value != status_prev;
}

void FailureDetector::updateAttitudeStatus(const vehicle_status_s &vehicle_status)
{
	vehicle_attitude_s attitude;

	if (!_vehicle_attitude_sub.update(&attitude)) {
		return;
	}

	const matrix::Quatf q(attitude.q);
	const matrix::Eulerf euler(q);
	float roll = euler.phi();
	float pitch = euler.theta();

	// The forward-flight correction rotates the quaternion instead of adding 90 degrees to the
	// pitch, because Euler angles are singular at the -90 degrees of level forward flight. A body
	// pitch of -90 becomes 0, and one of -20 becomes 70 and is held against the pitch limit as
	// such.
	if (vehicle_status.is_vtol_tailsitter) {
		if (vehicle_status.in_transition_mode) {
			// The attitude sweeps through 90 degrees on purpose.
			roll = 0.f;
			// The zeros still go through the hysteresis below, so a pending or set failure ends
			// during the transition instead of freezing.
			pitch = 0.f;

		} else if (vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			// In forward flight the body is pitched down 90 degrees from its hover axes.
			const matrix::Eulerf euler_fw(q * matrix::Quatf(matrix::Eulerf(0.f, static_cast<float>(matrix::kHalfPi), 0.f)));
			roll = euler_fw.phi();
			pitch = euler_fw.theta();
		}
	}

	// A limit of 0 switches its axis off through the FLT_EPSILON test; a negative limit acts like
	// its absolute value.
	const float max_roll = fabsf(math::radians(static_cast<float>(_param_fd_fail_r.get())));
	const float max_pitch = fabsf(math::radians(static_cast<float>(_param_fd_fail_p.get())));
	const bool roll_status = max_roll > FLT_EPSILON && fabsf(roll) > max_roll;
	const bool pitch_status = max_pitch > FLT_EPSILON && fabsf(pitch) > max_pitch;

	const hrt_abstime now = hrt_absolute_time();
	// Set again with each record so that a changed parameter takes effect while running.
	_roll_failure_hysteresis.set_hysteresis_time_from(false, seconds(_param_fd_fail_r_ttri.get()));
	_pitch_failure_hysteresis.set_hysteresis_time_from(false, seconds(_param_fd_fail_p_ttri.get()));
	_roll_failure_hysteresis.set_state_and_update(roll_status, now);
	_pitch_failure_hysteresis.set_state_and_update(pitch_status, now);
	_status.flags.roll = _roll_failure_hysteresis.get_state();
	_status.flags.pitch = _pitch_failure_hysteresis.get_state();
}

void FailureDetector::updateExternalAtsStatus()
{
	pwm_input_s pwm_input;

	if (!_pwm_input_sub.update(&pwm_input)) {
		return;
	}

	const uint32_t pulse_width = pwm_input.pulse_width;
	// The range includes the configured width and excludes 3000 us. A negative parameter becomes a
	// huge unsigned number and matches no pulse.
	const bool ats_trigger_status = pulse_width >= static_cast<uint32_t>(_param_fd_ext_ats_trig.get())
					&& pulse_width < kExtAtsMaxPulse_us;
	_ext_ats_failure_hysteresis.set_state_and_update(ats_trigger_status, hrt_absolute_time());
	_status.flags.ext = _ext_ats_failure_hysteresis.get_state();
}

void FailureDetector::updateEscsStatus(const vehicle_status_s &vehicle_status, const esc_status_s &esc_status)
{
	const hrt_abstime now = hrt_absolute_time();

	if (vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED) {
		const int limited_esc_count = esc_status.esc_count < 8 ? esc_status.esc_count : 8;
		// Four ESCs give (1 << 4) - 1 = 0x0f, so armed flags of 0b0111 reveal the fourth as not
		// armed.
		const uint32_t all_escs_armed_mask = (1u << limited_esc_count) - 1;
		bool is_esc_failure = esc_status.esc_armed_flags != all_escs_armed_mask;

		for (int i = 0; i < limited_esc_count; i++) {
			is_esc_failure |= esc_status.esc[i].failures != 0;
		}

		_esc_failure_hysteresis.set_state_and_update(is_esc_failure, now);

		if (_esc_failure_hysteresis.get_state()) {
			_status.flags.arm_escs = true; // until disarmed
		}

	} else {
		// Feeding false restarts the delay, so after the next arming the ESCs get the full 0.3 s
		// again.
		_esc_failure_hysteresis.set_state_and_update(false, now);
		_status.flags.arm_escs = false;
	}
}

void FailureDetector::updateMotorStatus(const vehicle_status_s &vehicle_status, const esc_status_s &esc_status)
{
	const hrt_abstime now = hrt_absolute_time();

	if (vehicle_status.arming_state != vehicle_status_s::ARMING_STATE_ARMED) {
		// Disarming stops the running timers and releases the latched under-current verdict. Which
		// motors have ever reported current is remembered.
		for (hrt_abstime &start : _motor_failure_undercurrent_start_time) {
			start = 0;
		}

		_motor_failure_esc_under_current_mask = 0;
		_status.flags.motor = false;
		return;
	}

	// The latest setpoints are wanted even if they are not new. The zero start values mean
	// throttle 0, which raises no under-current at a threshold of 0 or more.
	actuator_motors_s actuator_motors{};
	_actuator_motors_sub.copy(&actuator_motors);

	const int limited_esc_count = esc_status.esc_count < 8 ? esc_status.esc_count : 8;

	for (int i = 0; i < limited_esc_count; i++) {
		const esc_report_s &report = esc_status.esc[i];
		// The index comes from the function assigned to the ESC, not from its slot i, so the
		// wiring order does not matter. Motor1 gives 0; outputs outside the motor range are
		// skipped.
		const int m = static_cast<int>(report.actuator_function) - static_cast<int>(OutputFunction::Motor1);

		if (m < 0 || m >= kMaxMotors) {
			continue;
		}

		// The 8-bit masks have no room for motors 9 to 12.
		const uint8_t bit = m < 8 ? static_cast<uint8_t>(1u << m) : 0;

		if (report.esc_current > 0.f) {
			_motor_failure_esc_valid_current_mask |= bit;
		}

		const bool timed_out = now > report.timestamp + kEscTelemetryTimeout;

		// Only a motor that has reported current can time out. Unlike the under-current bit, this
		// one clears with the next fresh report.
		if ((_motor_failure_esc_valid_current_mask & bit) && timed_out) {
			_motor_failure_esc_timed_out_mask |= bit;

		} else if (!timed_out) {
			_motor_failure_esc_timed_out_mask &= static_cast<uint8_t>(~bit);
		}

		if (report.esc_current > FLT_EPSILON) {
			_motor_failure_esc_has_current[m] = true;
		}

		if (!_motor_failure_esc_has_current[m]) {
			continue; // a motor that never reported current cannot be judged by it
		}

		// The magnitude covers motors driven in reverse; a NaN setpoint counts as no throttle.
		float throttle = fabsf(actuator_motors.control[m]);

		if (!isfinite(throttle)) {
			throttle = 0.f;
		}

		// With a ratio of 2 A and throttle 0.5 the least acceptable current is 1 A: 0.8 A is too
		// low, 1.2 A is not. Stale reports are left to the timeout above.
		const bool under_current = throttle > _param_fd_motor_throttle_thres.get()
					   && report.esc_current < _param_fd_motor_current2throttle_thres.get() * throttle
					   && !timed_out;

		if (under_current) {
			// Zero marks a timer that is not running, so the time of the first low record is kept
			// until a record that is not low resets it.
			if (_motor_failure_undercurrent_start_time[m] == 0) {
				_motor_failure_undercurrent_start_time[m] = now;
			}

		} else {
			_motor_failure_undercurrent_start_time[m] = 0;
		}

		// The parameter is in milliseconds: 100 becomes 100000 us.
		const hrt_abstime timeout = static_cast<hrt_abstime>(_param_fd_motor_time_thres.get()) * 1000;

		if (_motor_failure_undercurrent_start_time[m] != 0 && now >= _motor_failure_undercurrent_start_time[m] + timeout) {
			_motor_failure_esc_under_current_mask |= bit; // until disarmed
		}
	}

	_status.flags.motor = (_motor_failure_esc_timed_out_mask | _motor_failure_esc_under_current_mask) != 0;
}

void FailureDetector::updateImbalancedPropStatus()
{
	sensor_selection_s selection;

	if (_sensor_selection_sub.update(&selection)) {
		_selected_accel_device_id = selection.accel_device_id;
	}

	vehicle_imu_status_s imu_status{};
	bool updated = _vehicle_imu_status_sub.update(&imu_status);

	if (updated && imu_status.accel_device_id != _selected_accel_device_id) {
		// Another IMU: find the instance of the selected accelerometer and take its latest record.
		updated = false;
		const uint8_t current = _vehicle_imu_status_sub.get_instance();

		for (uint8_t i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
			// ChangeInstance moves the subscription itself, so once the instance is found later
			// cycles read it directly.
			if (i != current && _vehicle_imu_status_sub.ChangeInstance(i) && _vehicle_imu_status_sub.copy(&imu_status)
			    && imu_status.accel_device_id == _selected_accel_device_id) {
				updated = true;
				break;
			}
		}
	}

	// Before any selection both ids are 0 and would match, hence the separate test for 0.
	if (!updated || imu_status.accel_device_id == 0 || imu_status.accel_device_id != _selected_accel_device_id) {
		return;
	}

	// The first record is measured from 0 and would give a huge step; the limits keep the filter
	// step between 10 ms and 1 s.
	const float dt = math::constrain(static_cast<float>(imu_status.timestamp - _imu_status_timestamp_prev) * 1e-6f, 0.01f, 1.f);
	_imu_status_timestamp_prev = imu_status.timestamp;
	_imbalanced_prop_lpf.setParameters(dt, _imbalanced_prop_lpf_time_constant);

	// The comparison is false for NaN, which becomes 0. Once inside the recursive filter, a NaN
	// would stay there.
	const float var_x = imu_status.var_accel[0] > 0.f ? imu_status.var_accel[0] : 0.f;
	const float var_y = imu_status.var_accel[1] > 0.f ? imu_status.var_accel[1] : 0.f;
	const float var_z = imu_status.var_accel[2] > 0.f ? imu_status.var_accel[2] : 0.f; // NaN too

	// Mean horizontal minus vertical standard deviation: variances of 4900, 4900 and 0 give (70 +
	// 70) / 2 - 0 = 70.
	const float metric = (sqrtf(var_x) + sqrtf(var_y)) / 2.f - sqrtf(var_z);
	const float metric_lpf = _imbalanced_prop_lpf.update(metric);
	_status.flags.imbalanced_prop = metric_lpf > _param_fd_imb_prop_thr.get();
}
