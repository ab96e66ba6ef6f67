/*
 * One-axis jerk-limited velocity planner (see VelocitySmoothing.hpp).
 */
#include "VelocitySmoothing.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <float.h>
#include <math.h>

// Plans and follows a jerk-limited velocity change on one axis. updateDurations stores the state
// as the plan's origin, picks the sign of the first jerk and solves three phase durations.
// updateTraj then evaluates the motion from that origin at the accumulated local time.
// timeSynchronization belongs between the two, because re-planning reuses the setpoint, direction
// and origin of the last updateDurations.
VelocitySmoothing::VelocitySmoothing(float initial_accel, float initial_vel, float initial_pos)
{
	reset(initial_accel, initial_vel, initial_pos);
}

void VelocitySmoothing::reset(float accel, float vel, float pos)
{
	_state.j = 0.f;
	_state.a = accel;
	_state.v = vel;
	_state.x = pos;
	// updateTraj starts from _state_init, so a change to _state alone would be lost. Durations and
	// local time stay as they were: call updateDurations before the next updateTraj.
	_state_init = _state;
}

Trajectory VelocitySmoothing::evaluatePoly(float j, float a0, float v0, float x0, float t, int d)
{
	const float jt = d * j;
	const float t2 = t * t;
	const float t3 = t2 * t;

	Trajectory traj;
	traj.j = jt;
	traj.a = a0 + jt * t;
	traj.v = v0 + a0 * t + 0.5f * jt * t2;
	traj.x = x0 + v0 * t + 0.5f * a0 * t2 + 1.f / 6.f * jt * t3;
	return traj;
}

// j_max carries the sign of the direction, hence the check on both sides. If a0 is already past
// the limit, the quotient turns negative and the final clamp drops the phase.
float VelocitySmoothing::saturateT1ForAccel(float a0, float j_max, float T1, float a_max)
{
	// The acceleration reached at the end of the first phase must stay within the limit.
	const float accel_T1 = a0 + j_max * T1;

	if (accel_T1 > a_max) {
		T1 = (a_max - a0) / j_max;

	} else if (accel_T1 < -a_max) {
		T1 = (-a_max - a0) / j_max;
	}

	return fmaxf(T1, 0.f);
}

// Assumes no constant phase and solves for the peak acceleration, with peak squared = j_max * v3 +
// a0 * a0 / 2. From rest with jerk 1 and v3 1, delta is 4 and T1 is 1 s. With negative j_max the
// minus root gives the positive time.
float VelocitySmoothing::computeT1(float a0, float v3, float j_max, float a_max) const
{
	const float delta = 2.f * a0 * a0 + 4.f * j_max * v3;

	if (delta < 0.f) {
		// Unreachable without a second jerk phase in the same direction: no first phase.
		return 0.f;
	}

	const float sqrt_delta = sqrtf(delta);
	const float T1_plus = (-a0 + 0.5f * sqrt_delta) / j_max;
	const float T1_minus = (-a0 - 0.5f * sqrt_delta) / j_max;

	const float T3_plus = a0 / j_max + T1_plus;
	const float T3_minus = a0 / j_max + T1_minus;

	float T1 = 0.f;

	if (T1_plus >= 0.f && T3_plus >= 0.f) {
		T1 = T1_plus;

	} else if (T1_minus >= 0.f && T3_minus >= 0.f) {
		T1 = T1_minus;
	}

	return saturateT1ForAccel(a0, j_max, T1, a_max);
}

// Here T2 is whatever T1 and T3 leave of T123. From rest with jerk 1, v3 0.25 and T123 2, the
// roots are 0.134 and 1.866 s; the second fails because T1 + T3 would exceed T123.
float VelocitySmoothing::computeT1(float T123, float a0, float v3, float j_max, float a_max) const
{
	const float a = -j_max;
	const float b = j_max * T123 - a0;
	const float delta = T123 * T123 * j_max * j_max + 2.f * T123 * a0 * j_max - a0 * a0 - 4.f * j_max * v3;

	if (delta < 0.f) {
		return 0.f;
	}

	const float sqrt_delta = sqrtf(delta);
	const float denominator_inv = 1.f / (2.f * a);
	const float T1_plus = fmaxf((-b + sqrt_delta) * denominator_inv, 0.f);
	const float T1_minus = fmaxf((-b - sqrt_delta) * denominator_inv, 0.f);

	const float T3_plus = a0 / j_max + T1_plus;
	const float T3_minus = a0 / j_max + T1_minus;

	float T1 = 0.f;

	if (T3_plus >= 0.f && T1_plus + T3_plus <= T123) {
		T1 = T1_plus;

	} else if (T3_minus >= 0.f && T1_minus + T3_minus <= T123) {
		T1 = T1_minus;
	}

	return saturateT1ForAccel(a0, j_max, T1, a_max);
}

// Solves the velocity balance for the constant phase; den is the acceleration held in it, and near
// zero that phase could add no velocity. From rest with jerk 1, T1 = T3 = 0.5 and v3 1, it gives
// 0.75 / 0.5 = 1.5 s.
float VelocitySmoothing::computeT2(float T1, float T3, float a0, float v3, float j_max) const
{
	const float den = a0 + j_max * T1;
	float T2 = 0.f;

	if (fabsf(den) > FLT_EPSILON) {
		T2 = (-0.5f * T1 * T1 * j_max - T1 * T3 * j_max - T1 * a0 + 0.5f * T3 * T3 * j_max - T3 * a0 + v3) / den;
	}

	return fmaxf(T2, 0.f);
}

float VelocitySmoothing::computeT3(float T1, float a0, float j_max)
{
	return fmaxf(a0 / j_max + T1, 0.f);
}

int VelocitySmoothing::computeDirection() const
{
	// The velocity the axis ends at when its acceleration is brought to zero right away.
	float vel_zero_acc = _state.v;

	if (fabsf(_state.a) > FLT_EPSILON) {
		const float j_zero_acc = -math::sign(_state.a) * _max_jerk;
		const float t_zero_acc = -_state.a / j_zero_acc;
		vel_zero_acc = _state.v + _state.a * t_zero_acc + 0.5f * j_zero_acc * t_zero_acc * t_zero_acc;
	}

	// Comparing with _state.v would misjudge an axis still accelerating: at 2.5 m/s, 1.5 m/s^2 and
	// jerk 4 it ends at 2.78, so a setpoint of 2.7 needs direction -1.
	int direction = static_cast<int>(math::sign(_vel_sp - vel_zero_acc));

	if (direction == 0) {
		direction = static_cast<int>(math::sign(_state.a));
	}

	return direction;
}

void VelocitySmoothing::updateDurations(float vel_setpoint)
{
	_vel_sp = math::constrain(vel_setpoint, -_max_vel, _max_vel);
	_local_time = 0.f;
	_state_init = _state;
	_direction = computeDirection();

	const float j_max = _direction * _max_jerk;

	// No direction or no jerk: zero durations avoid dividing by j_max, and updateTraj holds the
	// velocity.
	if (fabsf(j_max) <= FLT_EPSILON) {
		_T1 = _T2 = _T3 = 0.f;
		return;
	}

	const float delta_v = _vel_sp - _state.v;
	_T1 = computeT1(_state.a, delta_v, j_max, _max_accel);
	_T3 = computeT3(_T1, _state.a, j_max);
	_T2 = computeT2(_T1, _T3, _state.a, delta_v, j_max);
}

void VelocitySmoothing::updateDurationsGivenTotalTime(float T123)
{
	const float j_max = _direction * _max_jerk;

	if (fabsf(j_max) <= FLT_EPSILON) {
		_T1 = _T2 = _T3 = 0.f;
		return;
	}

	const float delta_v = _vel_sp - _state.v;
	_T1 = computeT1(T123, _state.a, delta_v, j_max, _max_accel);
	_T3 = computeT3(_T1, _state.a, j_max);
	_T2 = fmaxf(T123 - _T1 - _T3, 0.f);
}

void VelocitySmoothing::updateTraj(float dt, float time_stretch)
{
	_local_time += dt * time_stretch;
	const float t = _local_time;

	// Splits the elapsed time over the phases: with durations 0.5, 1.5 and 0.5, t = 2.2 gives 0.5,
	// 1.5 and 0.2. Each phase starts from the end state of the one before.
	const float t1 = fminf(t, _T1);
	float rest = t - t1;
	const float t2 = fminf(rest, _T2);
	rest -= t2;
	const float t3 = fminf(rest, _T3);
	rest -= t3;

	Trajectory state = _state_init;

	if (t1 > 0.f) {
		state = evaluatePoly(_max_jerk, state.a, state.v, state.x, t1, _direction);
	}

	if (t2 > 0.f) {
		state = evaluatePoly(0.f, state.a, state.v, state.x, t2, 0);
	}

	if (t3 > 0.f) {
		state = evaluatePoly(_max_jerk, state.a, state.v, state.x, t3, -_direction);
	}

	if (rest > 0.f) {
		// The plan is over: constant velocity.
		state = evaluatePoly(0.f, 0.f, state.v, state.x, rest, 0);
	}

	_state = state;
}

void VelocitySmoothing::timeSynchronization(VelocitySmoothing *traj, int n_traj)
{
	float desired_time = 0.f;
	int longest_traj_index = 0;

	for (int i = 0; i < n_traj; i++) {
		const float T123 = traj[i].getTotalTime();

		if (T123 > desired_time) {
			desired_time = T123;
			longest_traj_index = i;
		}
	}

	if (desired_time > FLT_EPSILON) {
		for (int i = 0; i < n_traj; i++) {
			// An axis with direction 0 is re-planned too, but keeps zero durations.
			if (i != longest_traj_index && traj[i].getTotalTime() < desired_time) {
				traj[i].updateDurationsGivenTotalTime(desired_time);
			}
		}
	}
}
