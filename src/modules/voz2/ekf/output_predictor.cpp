/*
 * Carries attitude, velocity and position forward at the IMU rate while the filter works on
 * delayed data. calculateOutputStates integrates each IMU increment into a live sample;
 * correctOutputStates stores that sample, compares the oldest stored one with the filter's delayed
 * state and feeds the error back. Velocity and position corrections shift the whole history, while
 * the attitude correction enters later IMU steps as a small extra rotation. Positions are offsets
 * from a global reference, which moves to the filter's position with each correction. Resets shift
 * the history and the live sample together, or only the reference.
 */
#include "output_predictor.h"

#include <cfloat>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
// Intervals outside this range (s) count as its limits in the averages.
constexpr float kDtMin = 0.0001f;
constexpr float kDtMax = 0.03f;

// Longest correction time constant (s).
constexpr float kTauMax = 10.f;

float intervalSeconds(uint64_t now_us, uint64_t previous_us)
{
	// The signed cast turns a time that runs backwards into a negative value, which the limit
	// raises to 0.1 ms, instead of a huge one.
	const float dt = static_cast<float>(static_cast<int64_t>(now_us - previous_us)) * 1e-6f;
	return math::constrain(dt, kDtMin, kDtMax);
}

/*
 * dt_avg / tau with tau raised to dt_avg and limited to 10 s. Before the first interval is known
 * dt_avg is 0; a time constant of 0 or less then gives 0 instead of 0 / 0.
 */
float correctionGain(float dt_avg, float tau)
{
	// Raising tau to dt_avg caps the gain at 1. An average of 0.01 s and a tau of 0.25 s give
	// 0.04.
	const float tau_limited = math::constrain(tau, dt_avg, kTauMax);
	return (tau_limited > 0.f) ? dt_avg / tau_limited : 0.f;
}
} // namespace

OutputPredictor::OutputPredictor()
{
	reset();
}

bool OutputPredictor::allocate(uint8_t length)
{
	if (length < 2) {
		length = 2;
	}

	const bool output_ok = _output_buffer.allocate(length);
	const bool vert_ok = _output_vert_buffer.allocate(length);
	return output_ok && vert_ok;
}

void OutputPredictor::reset()
{
	_global_ref = LatLonAlt{};
	_output_buffer.reset();
	_output_vert_buffer.reset();

	_accel_bias.setZero();
	_gyro_bias.setZero();

	_dt_update_states_avg = 0.f;
	_dt_correct_states_avg = 0.f;
	_time_last_update_states_us = 0;
	_time_last_correct_states_us = 0;

	_output_new = outputSample{};
	_output_vert_new = outputVert{};
	_R_to_earth_now.setIdentity();

	_vel_imu_rel_body_ned.setZero();
	_delta_vel_sum.setZero();
	_delta_vel_dt = 0.f;
	_delta_angle_corr.setZero();
	_vel_err_integ.setZero();
	_pos_err_integ.setZero();
	_output_tracking_error.setZero();

	// The identity rotation, since a zero quaternion would turn every later product into zero.
	_delta_angle_sum = Quatf(1.f, 0.f, 0.f, 0.f);
	_delta_angle_sum_dt = 0.f;
	_unaided_yaw = 0.f;
}

void OutputPredictor::calculateOutputStates(const uint64_t time_us, const Vector3f &delta_angle,
		const float delta_angle_dt, const Vector3f &delta_velocity, const float delta_velocity_dt)
{
	const float dt = intervalSeconds(time_us, _time_last_update_states_us);

	if (_time_last_update_states_us != 0) {
		_dt_update_states_avg = 0.8f * _dt_update_states_avg + 0.2f * dt;
	}

	_time_last_update_states_us = time_us;

	// Bias-corrected increments; the attitude correction only acts on the corrected output.
	const Vector3f delta_angle_bias_corrected = delta_angle - _gyro_bias * delta_angle_dt;
	const Vector3f delta_angle_corrected = delta_angle_bias_corrected + _delta_angle_corr;
	const Vector3f delta_velocity_bias_corrected = delta_velocity - _accel_bias * delta_velocity_dt;

	_output_new.time_us = time_us;
	_output_vert_new.time_us = time_us;

	const Quatf quat_before = _output_new.quat_nominal;
	_output_new.quat_nominal = (quat_before * Quatf(matrix::AxisAnglef(delta_angle_corrected))).unit();
	_R_to_earth_now = Dcmf(_output_new.quat_nominal);

	Vector3f delta_vel_earth = _R_to_earth_now * delta_velocity_bias_corrected;
	// A level accelerometer at rest reads -g on the down axis, so adding g * dt leaves no velocity
	// change.
	delta_vel_earth(2) += CONSTANTS_ONE_G * delta_velocity_dt;

	_delta_vel_sum += delta_vel_earth;
	_delta_vel_dt += delta_velocity_dt;

	const Vector3f vel_before = _output_new.vel;
	_output_new.vel += delta_vel_earth;
	_output_vert_new.vert_vel += delta_vel_earth(2);

	// trapezoidal integration of the position
	const Vector3f delta_pos = (_output_new.vel + vel_before) * (delta_velocity_dt * 0.5f);
	_output_new.pos += delta_pos;
	_output_vert_new.vert_vel_integ += delta_pos(2);
	// Sums the time since the last stored record; applyCorrectionToVerticalOutputBuffer integrates
	// with it and then sets it back to 0.
	_output_vert_new.dt += delta_velocity_dt;

	// Velocity of the IMU relative to the body reference point, from the rotation rate.
	if (delta_angle_dt > 0.001f) {
		const Vector3f rate = delta_angle_corrected / delta_angle_dt;
		_vel_imu_rel_body_ned = _R_to_earth_now * rate.cross(_imu_pos_body);
	}

	// Heading integrated from the gyroscope alone (no correction towards the filter).
	const float yaw_before = matrix::Eulerf(quat_before).psi();
	// Both headings start from the corrected attitude, but only their difference is added, so the
	// correction itself stays out of the sum.
	const float yaw_after = matrix::Eulerf(quat_before * Quatf(matrix::AxisAnglef(delta_angle_bias_corrected))).psi();
	// A step across the limit, from 3.13 to -3.13, gives -6.26, which wrap_pi turns into about
	// 0.02.
	_unaided_yaw = matrix::wrap_pi(_unaided_yaw + yaw_after - yaw_before);

	_delta_angle_sum = (_delta_angle_sum * Quatf(matrix::AxisAnglef(delta_angle_bias_corrected))).unit();
	_delta_angle_sum_dt += delta_angle_dt;
}

void OutputPredictor::correctOutputStates(const uint64_t time_delayed_us, const Quatf &quat_state,
		const Vector3f &vel_state, const LatLonAlt &gpos_state, const Vector3f &gyro_bias, const Vector3f &accel_bias)
{
	const float dt = intervalSeconds(time_delayed_us, _time_last_correct_states_us);

	if (_time_last_correct_states_us != 0) {
		_dt_correct_states_avg = 0.8f * _dt_correct_states_avg + 0.2f * dt;
	}

	_time_last_correct_states_us = time_delayed_us;

	_gyro_bias = gyro_bias;
	_accel_bias = accel_bias;

	// The push has to come first: the live sample becomes the newest record and the oldest stands
	// for the filter's delayed time. The buffer length must therefore match the delay, counted in
	// correction calls.
	_output_buffer.push(_output_new);
	_output_vert_buffer.push(_output_vert_new);

	// the records at the filter's delayed time
	const outputSample output_delayed = _output_buffer.get_oldest();
	const outputVert output_vert_delayed = _output_vert_buffer.get_oldest();

	// Attitude: a rate correction that removes the error over the delay. The sign follows the
	// shorter of the two rotations q and -q describe.
	const Quatf q_error = (quat_state.inversed() * output_delayed.quat_nominal).unit();
	const float scalar = (q_error(0) >= 0.f) ? -2.f : 2.f;
	// The imaginary part is about half the error angle: an output 0.02 rad ahead gives 0.01, and
	// the factor -2 makes it a correction of -0.02.
	const Vector3f delta_ang_error = q_error.imag() * scalar;

	// Floored at the average IMU step, so that the gain below cannot exceed 0.5.
	const float time_delay = fmaxf(static_cast<float>(static_cast<int64_t>(_time_last_update_states_us - time_delayed_us)) * 1e-6f,
				       _dt_update_states_avg);
	// No rate history yet (a single IMU step at the delayed time) leaves the correction at 0.
	const float att_gain = (time_delay > 0.f) ? 0.5f * _dt_update_states_avg / time_delay : 0.f;
	// With 5 ms steps and a delay of 0.1 s the gain is 0.025, applied on each IMU step until the
	// next correction.
	_delta_angle_corr = delta_ang_error * att_gain;
	_output_tracking_error(0) = delta_ang_error.norm();

	const float vel_gain = correctionGain(_dt_correct_states_avg, _vel_tau);
	const float pos_gain = correctionGain(_dt_correct_states_avg, _pos_tau);

	// the filter's position in the predictor frame
	const Vector3f delta_pos = gpos_state - _global_ref;
	const float pos_ref_change = delta_pos(2);

	// Vertical channel: the height error feeds the vertical velocity.
	const float vert_vel_correction = pos_gain * (pos_ref_change - output_vert_delayed.vert_vel_integ)
					  + 1.1f * vel_gain * (vel_state(2) - output_vert_delayed.vert_vel);
	applyCorrectionToVerticalOutputBuffer(vert_vel_correction, pos_ref_change);

	const Vector3f vel_err = vel_state - output_delayed.vel;
	const Vector3f pos_err = delta_pos - output_delayed.pos;
	_output_tracking_error(1) = vel_err.norm();
	_output_tracking_error(2) = pos_err.norm();

	_vel_err_integ += vel_err;
	const Vector3f vel_correction = vel_err * vel_gain + _vel_err_integ * (vel_gain * vel_gain * 0.1f);

	_pos_err_integ += pos_err;
	Vector3f pos_correction = pos_err * pos_gain + _pos_err_integ * (pos_gain * pos_gain * 0.1f);
	// the reference point moves to the filter's position
	pos_correction -= delta_pos;

	applyCorrectionToOutputBuffer(vel_correction, pos_correction);

	// Moved last, since delta_pos is measured from the old reference. The records were shifted the
	// other way by the same amount: a filter 1 m further north turns an offset of 5 m into 4 m,
	// and the global position does not jump.
	_global_ref = gpos_state;
}

void OutputPredictor::applyCorrectionToVerticalOutputBuffer(const float vert_vel_correction, const float pos_ref_change)
{
	const uint8_t length = _output_vert_buffer.get_length();
	uint8_t index = _output_vert_buffer.get_oldest_index();

	_output_vert_buffer[index].vert_vel += vert_vel_correction;

	// From the oldest record towards the newest: correct the velocity and integrate the
	// corrected velocities again.
	for (uint8_t counter = 0; counter + 1 < length; counter++) {
		const uint8_t index_next = static_cast<uint8_t>((index + 1) % length);
		const outputVert &current = _output_vert_buffer[index];
		outputVert &next = _output_vert_buffer[index_next];

		// Corrected before the integration below, which needs both ends of the interval: 1.0 and
		// 1.2 m/s over 0.01 s add 0.011 m.
		next.vert_vel += vert_vel_correction;
		next.vert_vel_integ = current.vert_vel_integ + (current.vert_vel + next.vert_vel) * 0.5f * next.dt - pos_ref_change;

		index = index_next;
	}

	// correctOutputStates has just pushed the live sample, so the newest record is its corrected
	// copy. Its dt restarts at 0 for the next record.
	_output_vert_new = _output_vert_buffer.get_newest();
	_output_vert_new.dt = 0.f;
}

void OutputPredictor::applyCorrectionToOutputBuffer(const Vector3f &vel_correction, const Vector3f &pos_correction)
{
	for (uint8_t index = 0; index < _output_buffer.get_length(); index++) {
		_output_buffer[index].vel += vel_correction;
		_output_buffer[index].pos += pos_correction;
	}

	_output_new = _output_buffer.get_newest();
}

void OutputPredictor::alignOutputFilter(const Quatf &quat_state, const Vector3f &vel_state, const LatLonAlt &gpos_state)
{
	const outputSample output_delayed = _output_buffer.get_oldest();

	// Applied from the left, this rotates about earth axes and keeps the relative rotation between
	// the records.
	const Quatf q_delta = (quat_state * output_delayed.quat_nominal.inversed()).unit();
	const Vector3f vel_delta = vel_state - output_delayed.vel;
	// The filter's position becomes the origin, so the oldest record ends at 0.
	const Vector3f pos_delta = -output_delayed.pos;

	_global_ref = gpos_state;

	for (uint8_t index = 0; index < _output_buffer.get_length(); index++) {
		outputSample &sample = _output_buffer[index];
		sample.quat_nominal = (q_delta * sample.quat_nominal).unit();
		sample.vel += vel_delta;
		sample.pos += pos_delta;
	}

	_output_new = _output_buffer.get_newest();
	_R_to_earth_now = Dcmf(_output_new.quat_nominal);
}

void OutputPredictor::resetQuaternion(const Quatf &quat_change)
{
	for (uint8_t index = 0; index < _output_buffer.get_length(); index++) {
		_output_buffer[index].quat_nominal = quat_change * _output_buffer[index].quat_nominal;
	}

	_output_new.quat_nominal = quat_change * _output_new.quat_nominal;
	_R_to_earth_now = Dcmf(_output_new.quat_nominal);
}

void OutputPredictor::resetHorizontalVelocityTo(const Vector2f &delta_horz_vel)
{
	// The delayed record moves by the same step as the filter, so the next correction sees no new
	// error.
	for (uint8_t index = 0; index < _output_buffer.get_length(); index++) {
		_output_buffer[index].vel(0) += delta_horz_vel(0);
		_output_buffer[index].vel(1) += delta_horz_vel(1);
	}

	_output_new.vel(0) += delta_horz_vel(0);
	_output_new.vel(1) += delta_horz_vel(1);
}

void OutputPredictor::resetVerticalVelocityTo(const float delta_vert_vel)
{
	for (uint8_t index = 0; index < _output_buffer.get_length(); index++) {
		_output_buffer[index].vel(2) += delta_vert_vel;
	}

	for (uint8_t index = 0; index < _output_vert_buffer.get_length(); index++) {
		_output_vert_buffer[index].vert_vel += delta_vert_vel;
	}

	_output_new.vel(2) += delta_vert_vel;
	_output_vert_new.vert_vel += delta_vert_vel;
}

void OutputPredictor::resetLatLonTo(const double new_latitude, const double new_longitude)
{
	// Records are offsets from this point, so moving it moves the whole history and the live
	// position.
	_global_ref.setLatLonDeg(new_latitude, new_longitude);
}

void OutputPredictor::resetAltitudeTo(const float new_altitude, const float vert_pos_change)
{
	(void)vert_pos_change;
	_global_ref.setAltitude(new_altitude);
}

LatLonAlt OutputPredictor::getLatLonAlt() const
{
	// The integrated position is that of the IMU; taking off the rotated lever arm gives the body
	// reference point.
	return _global_ref + (_output_new.pos - _R_to_earth_now * _imu_pos_body);
}

Vector3f OutputPredictor::getVelocityDerivative() const
{
	// Mean acceleration over the summed time. Reading does not clear the sums;
	// resetVelocityDerivativeAccumulation does.
	if (_delta_vel_dt > FLT_EPSILON) {
		return _delta_vel_sum / _delta_vel_dt;
	}

	return Vector3f{};
}

void OutputPredictor::resetVelocityDerivativeAccumulation()
{
	_delta_vel_dt = 0.f;
	_delta_vel_sum.setZero();
}

Vector3f OutputPredictor::getAngularVelocityAndResetAccumulator()
{
	Vector3f angular_velocity{};

	if (_delta_angle_sum_dt > FLT_EPSILON) {
		// A summed rotation of 0.02 rad over 0.01 s gives 2 rad/s. Clearing the sums below makes
		// each call cover the time since the previous one.
		angular_velocity = Vector3f(matrix::AxisAnglef(_delta_angle_sum)) / _delta_angle_sum_dt;
	}

	_delta_angle_sum = Quatf(1.f, 0.f, 0.f, 0.f);
	_delta_angle_sum_dt = 0.f;
	return angular_velocity;
}

} // namespace estimator
