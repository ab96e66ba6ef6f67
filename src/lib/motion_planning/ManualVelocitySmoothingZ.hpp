/*
 * ManualVelocitySmoothingZ: the vertical axis of the manual flight tasks. A jerk-limited velocity
 * trajectory towards the stick's vertical speed, with separate limits up and down (NED: negative
 * velocity is up), which locks the altitude once the stick is centred and the trajectory has
 * nearly stopped, and follows the position estimate while it is not locked.
 *
 * Plain value class; the owner sets limits, feedback and estimate, then calls update() once per
 * cycle.
 */
#pragma once

#include "VelocitySmoothing.hpp"

#include <math.h>

class ManualVelocitySmoothingZ
{
public:
	ManualVelocitySmoothingZ() = default;

	/* Trajectory state = {0, accel, vel, pos}; the lock is released. */
	void reset(float accel, float vel, float pos);

	/* One step: advance, limits for the target's direction, lock check, re-plan. */
	void update(float dt, float velocity_target);

	void resetPositionLock()
	{
		_position_lock_active = false;
		_position_setpoint_locked = NAN;
	}

	void setMaxJerk(float max_jerk) { _trajectory.setMaxJerk(max_jerk); }
	void setMaxAccelUp(float max_accel_up) { _max_accel_up = max_accel_up; }
	void setMaxAccelDown(float max_accel_down) { _max_accel_down = max_accel_down; }
	void setMaxVelUp(float max_vel_up) { _max_vel_up = max_vel_up; }
	void setMaxVelDown(float max_vel_down) { _max_vel_down = max_vel_down; }

	/* The velocity setpoint the controller actually used, taken over when the lock is released. */
	void setVelSpFeedback(float vel_sp) { _velocity_setpoint_feedback = vel_sp; }
	void setCurrentPositionEstimate(float z) { _position_estimate = z; }

	void setCurrentVelocity(float vel)
	{
		_state.v = vel;
		_trajectory.setCurrentVelocity(vel);
	}

	void setCurrentPosition(float pos)
	{
		_state.x = pos;
		_trajectory.setCurrentPosition(pos);
	}

	/* Moves a held altitude to pos (an estimator reset moved the altitude estimate). */
	void setLockedPosition(float pos)
	{
		if (_position_lock_active) {
			_position_setpoint_locked = pos;
		}
	}

	float getCurrentJerk() const { return _state.j; }
	float getCurrentAcceleration() const { return _state.a; }
	float getCurrentVelocity() const { return _state.v; }
	float getCurrentPosition() const { return _state.x; }

	bool isPositionLocked() const { return _position_lock_active; }
	float getPositionLock() const { return _position_setpoint_locked; }

private:
	void updateTrajectories(float dt);
	void updateTrajConstraints(float velocity_target);
	void checkPositionLock(float velocity_target);

	VelocitySmoothing _trajectory;

	bool _position_lock_active{false};
	float _position_setpoint_locked{NAN};

	float _velocity_setpoint_feedback{0.f};
	float _position_estimate{0.f};

	Trajectory _state{};

	float _max_accel_up{0.f};
	float _max_accel_down{0.f};
	float _max_vel_up{0.f};
	float _max_vel_down{0.f};
};
