/*
 * Jerk-limited trajectory generators of the motion-planning library.
 *
 * VelocitySmoothing drives the velocity of one axis towards a setpoint with bounded jerk and
 * acceleration and integrates the position; its plan has three phases (acceleration rising at
 * full jerk, constant acceleration, acceleration falling back to zero) chosen for the shortest
 * time. The state is always recomputed from the state at the last plan, never integrated step by
 * step, so rounding does not accumulate. Several axes can be stretched to arrive together
 * (timeSynchronization).
 *
 * Plain value classes: no threads, no allocation, no parameters; the owner sets the limits and
 * calls them once per cycle (updateTraj, then the limits, then updateDurations).
 */
#pragma once

#include <stddef.h>

struct Trajectory {
	float j; // jerk
	float a; // acceleration
	float v; // velocity
	float x; // position
};

class VelocitySmoothing
{
public:
	explicit VelocitySmoothing(float initial_accel = 0.f, float initial_vel = 0.f, float initial_pos = 0.f);

	/* State and plan origin = {0, accel, vel, pos}. */
	void reset(float accel, float vel, float pos);

	/* Plans the motion from the current state towards vel_setpoint (clamped to +-max velocity). */
	void updateDurations(float vel_setpoint);

	/* Re-plans the current setpoint so that it is reached in exactly T123 seconds. */
	void updateDurationsGivenTotalTime(float T123);

	/* Advances along the plan by dt * time_stretch. */
	void updateTraj(float dt, float time_stretch = 1.f);

	/* Stretches the shorter plans of the count axes to the longest one. */
	static void timeSynchronization(VelocitySmoothing *traj, int n_traj);

	void setMaxJerk(float max_jerk) { _max_jerk = max_jerk; }
	void setMaxAccel(float max_accel) { _max_accel = max_accel; }
	void setMaxVel(float max_vel) { _max_vel = max_vel; }
	float getMaxJerk() const { return _max_jerk; }
	float getMaxAccel() const { return _max_accel; }
	float getMaxVel() const { return _max_vel; }

	void setCurrentAcceleration(float accel) { _state.a = _state_init.a = accel; }
	void setCurrentVelocity(float vel) { _state.v = _state_init.v = vel; }
	void setCurrentPosition(float pos) { _state.x = _state_init.x = pos; }

	float getCurrentJerk() const { return _state.j; }
	float getCurrentAcceleration() const { return _state.a; }
	float getCurrentVelocity() const { return _state.v; }
	float getCurrentPosition() const { return _state.x; }
	float getVelSp() const { return _vel_sp; }

	float getT1() const { return _T1; }
	float getT2() const { return _T2; }
	float getT3() const { return _T3; }
	float getTotalTime() const { return _T1 + _T2 + _T3; }

	/* The state after moving for t with jerk d * j from (a0, v0, x0). */
	static Trajectory evaluatePoly(float j, float a0, float v0, float x0, float t, int d);

private:
	int computeDirection() const;
	float computeT1(float a0, float v3, float j_max, float a_max) const;
	float computeT1(float T123, float a0, float v3, float j_max, float a_max) const;
	float computeT2(float T1, float T3, float a0, float v3, float j_max) const;
	static float computeT3(float T1, float a0, float j_max);
	static float saturateT1ForAccel(float a0, float j_max, float T1, float a_max);

	float _vel_sp{0.f};
	float _max_jerk{0.f};
	float _max_accel{0.f};
	float _max_vel{0.f};

	Trajectory _state{};
	Trajectory _state_init{};
	int _direction{0};

	float _T1{0.f};
	float _T2{0.f};
	float _T3{0.f};
	float _local_time{0.f};
};
