/*
 * Vertical manual velocity smoothing with altitude lock (see ManualVelocitySmoothingZ.hpp).
 */
#include "ManualVelocitySmoothingZ.hpp"

#include <float.h>

namespace
{
// Both limits must hold for a lock: a low speed alone also occurs while the trajectory passes
// through zero on its way to the other direction.
constexpr float kLockVelocity = 0.1f;     // m/s
constexpr float kLockAcceleration = 0.2f; // m/s^2
} // namespace

void ManualVelocitySmoothingZ::reset(float accel, float vel, float pos)
{
	_trajectory.reset(accel, vel, pos);
	_state = Trajectory{0.f, accel, vel, pos};
	resetPositionLock();
}

// The trajectory first advances along the plan of the previous call. Re-planning comes last so
// that it uses the limits for the new target and any state the lock check has corrected.
void ManualVelocitySmoothingZ::update(float dt, float velocity_target)
{
	updateTrajectories(dt);
	updateTrajConstraints(velocity_target);
	checkPositionLock(velocity_target);
	_trajectory.updateDurations(velocity_target);
}

void ManualVelocitySmoothingZ::updateTrajectories(float dt)
{
	_trajectory.updateTraj(dt);
	_state.j = _trajectory.getCurrentJerk();
	_state.a = _trajectory.getCurrentAcceleration();
	_state.v = _trajectory.getCurrentVelocity();
	_state.x = _trajectory.getCurrentPosition();
}

void ManualVelocitySmoothingZ::updateTrajConstraints(float velocity_target)
{
	if (velocity_target < 0.f) { // up
		_trajectory.setMaxAccel(_max_accel_up);
		_trajectory.setMaxVel(_max_vel_up);

	} else {
		_trajectory.setMaxAccel(_max_accel_down);
		_trajectory.setMaxVel(_max_vel_down);
	}
}

void ManualVelocitySmoothingZ::checkPositionLock(float velocity_target)
{
	if (fabsf(_state.v) < kLockVelocity && fabsf(_state.a) < kLockAcceleration
	    && fabsf(velocity_target) <= FLT_EPSILON) {
		// Captured only on entry; afterwards the held altitude stays put while the trajectory
		// keeps running.
		if (!_position_lock_active) {
			_position_setpoint_locked = _state.x;
		}

		_position_lock_active = true;

	} else {
		if (_position_lock_active) {
			// Continue from the speed the controller flew while locked, not from zero.
			_trajectory.setCurrentVelocity(_velocity_setpoint_feedback);
			_state.v = _velocity_setpoint_feedback;
			resetPositionLock();
		}

		// While unlocked, the trajectory position restarts from the estimate each cycle, so the
		// next lock captures an altitude near the vehicle. _state.x picks this up at the next
		// update().
		_trajectory.setCurrentPosition(_position_estimate);
	}
}
