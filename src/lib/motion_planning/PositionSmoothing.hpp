/*
 * PositionSmoothing: a jerk-limited 3-D trajectory (jerk, acceleration, velocity and position
 * setpoints) from the current trajectory state through a target waypoint towards the next one.
 *
 * Each cycle it picks a velocity setpoint (towards the target, or towards a look-ahead point on
 * the track while turning, at a speed from which the vehicle can still stop at or turn through
 * the target) and feeds it to three time-synchronised VelocitySmoothing axes (x, y, z of the
 * local NED frame). It slows its own time while the vehicle lags behind the trajectory.
 *
 * Plain value class, no allocation; the owner sets the limits and calls generateSetpoints once
 * per cycle.
 */
#pragma once

#include "VelocitySmoothing.hpp"

#include <matrix/math.hpp>

#include <math.h>

class PositionSmoothing
{
public:
	struct PositionSmoothingSetpoints {
		matrix::Vector3f jerk;
		matrix::Vector3f acceleration;
		matrix::Vector3f velocity;
		matrix::Vector3f position;
		matrix::Vector3f unsmoothed_velocity;
	};

	/*
	 * Path following: waypoints[0] previous, [1] target, [2] next. A NaN x/y of the target means
	 * no horizontal target, a NaN z no vertical one. feedforward_velocity is added to the
	 * computed velocity setpoint (a NaN component is replaced by it); force_zero_velocity_setpoint
	 * brakes to a stop instead.
	 */
	void generateSetpoints(const matrix::Vector3f &position, const matrix::Vector3f (&waypoints)[3],
			       const matrix::Vector3f &feedforward_velocity, float delta_time,
			       bool force_zero_velocity_setpoint, PositionSmoothingSetpoints &out_setpoints)
	{
		_generateSetpoints(position, waypoints, false, feedforward_velocity, delta_time, force_zero_velocity_setpoint,
				   out_setpoints);
	}

	/* Towards a single waypoint (no look-ahead point, no corner). */
	void generateSetpoints(const matrix::Vector3f &position, const matrix::Vector3f &waypoint,
			       const matrix::Vector3f &feedforward_velocity, float delta_time,
			       bool force_zero_velocity_setpoint, PositionSmoothingSetpoints &out_setpoints)
	{
		const matrix::Vector3f waypoints[3] {waypoint, waypoint, waypoint};
		_generateSetpoints(position, waypoints, true, feedforward_velocity, delta_time, force_zero_velocity_setpoint,
				   out_setpoints);
	}

	void setMaxJerk(float jerk) { setMaxJerkXY(jerk); setMaxJerkZ(jerk); }
	void setMaxJerkXY(float jerk) { _trajectory[0].setMaxJerk(jerk); _trajectory[1].setMaxJerk(jerk); }
	void setMaxJerkZ(float jerk) { _trajectory[2].setMaxJerk(jerk); }

	void setMaxAcceleration(const matrix::Vector3f &accel)
	{
		for (int i = 0; i < 3; i++) { _trajectory[i].setMaxAccel(accel(i)); }
	}

	void setMaxAccelerationXY(float accel) { _trajectory[0].setMaxAccel(accel); _trajectory[1].setMaxAccel(accel); }
	void setMaxAccelerationZ(float accel) { _trajectory[2].setMaxAccel(accel); }

	void setMaxVelocity(const matrix::Vector3f &vel)
	{
		for (int i = 0; i < 3; i++) { _trajectory[i].setMaxVel(vel(i)); }
	}

	void setMaxVelocityXY(float vel) { _trajectory[0].setMaxVel(vel); _trajectory[1].setMaxVel(vel); }
	void setMaxVelocityZ(float vel) { _trajectory[2].setMaxVel(vel); }

	void setMaxAllowedHorizontalError(float error) { _max_allowed_horizontal_error = error; }
	void setVerticalAcceptanceRadius(float radius) { _vertical_acceptance_radius = radius; }
	void setCruiseSpeed(float speed) { _cruise_speed = speed; }
	void setHorizontalTrajectoryGain(float gain) { _horizontal_trajectory_gain = gain; }
	void setTargetAcceptanceRadius(float radius) { _target_acceptance_radius = radius; }

	/* Every axis to (acceleration, velocity, position). */
	void reset(const matrix::Vector3f &acceleration, const matrix::Vector3f &velocity,
		   const matrix::Vector3f &position)
	{
		for (int i = 0; i < 3; i++) {
			_trajectory[i].reset(acceleration(i), velocity(i), position(i));
		}
	}

	/* Sets the axes whose component is finite, leaves the others. */
	void forceSetPosition(const matrix::Vector3f &position)
	{
		for (int i = 0; i < 3; i++) {
			if (isfinite(position(i))) { _trajectory[i].setCurrentPosition(position(i)); }
		}
	}

	void forceSetVelocity(const matrix::Vector3f &velocity)
	{
		for (int i = 0; i < 3; i++) {
			if (isfinite(velocity(i))) { _trajectory[i].setCurrentVelocity(velocity(i)); }
		}
	}

	void forceSetAcceleration(const matrix::Vector3f &acceleration)
	{
		for (int i = 0; i < 3; i++) {
			if (isfinite(acceleration(i))) { _trajectory[i].setCurrentAcceleration(acceleration(i)); }
		}
	}

	matrix::Vector3f getCurrentPosition() const
	{
		return {_trajectory[0].getCurrentPosition(), _trajectory[1].getCurrentPosition(), _trajectory[2].getCurrentPosition()};
	}

	matrix::Vector3f getCurrentVelocity() const
	{
		return {_trajectory[0].getCurrentVelocity(), _trajectory[1].getCurrentVelocity(), _trajectory[2].getCurrentVelocity()};
	}

	matrix::Vector3f getCurrentAcceleration() const
	{
		return {_trajectory[0].getCurrentAcceleration(), _trajectory[1].getCurrentAcceleration(),
			_trajectory[2].getCurrentAcceleration()};
	}

	matrix::Vector2f getCurrentPositionXY() const { return {_trajectory[0].getCurrentPosition(), _trajectory[1].getCurrentPosition()}; }
	matrix::Vector2f getCurrentVelocityXY() const { return {_trajectory[0].getCurrentVelocity(), _trajectory[1].getCurrentVelocity()}; }
	float getCurrentPositionZ() const { return _trajectory[2].getCurrentPosition(); }
	float getCurrentVelocityZ() const { return _trajectory[2].getCurrentVelocity(); }

	float getMaxAccelerationXY() const { return _trajectory[0].getMaxAccel(); }
	float getMaxAccelerationZ() const { return _trajectory[2].getMaxAccel(); }
	float getMaxVelocityZ() const { return _trajectory[2].getMaxVel(); }
	float getCruiseSpeed() const { return _cruise_speed; }

private:

	void _generateSetpoints(const matrix::Vector3f &position, const matrix::Vector3f (&waypoints)[3],
				bool is_single_waypoint, const matrix::Vector3f &feedforward_velocity, float delta_time,
				bool force_zero_velocity_setpoint, PositionSmoothingSetpoints &out_setpoints);

	matrix::Vector3f _generateVelocitySetpoint(const matrix::Vector3f &position, const matrix::Vector3f (&waypoints)[3],
			bool is_single_waypoint, const matrix::Vector3f &feedforward_velocity);

	void _generateTrajectory(const matrix::Vector3f &position, const matrix::Vector3f &velocity_setpoint,
				 float delta_time, PositionSmoothingSetpoints &out_setpoints);

	bool _isTurning(const matrix::Vector3f &target) const;
	matrix::Vector3f _getCrossingPoint(const matrix::Vector3f &position, const matrix::Vector3f (&waypoints)[3]) const;
	matrix::Vector3f _getL1Point(const matrix::Vector3f &position, const matrix::Vector3f (&waypoints)[3]) const;
	float _getMaxXYSpeed(const matrix::Vector3f (&waypoints)[3]) const;
	float _getMaxZSpeed(const matrix::Vector3f (&waypoints)[3]) const;

	float _max_allowed_horizontal_error{0.f};
	float _vertical_acceptance_radius{0.f};
	float _cruise_speed{0.f};
	float _horizontal_trajectory_gain{0.f};
	float _target_acceptance_radius{0.f};

	VelocitySmoothing _trajectory[3];

	float _max_speed_previous{0.f};
};
