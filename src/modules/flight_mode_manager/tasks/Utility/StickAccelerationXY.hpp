/*
 * StickAccelerationXY: the horizontal stick of the acceleration-based position mode. The stick
 * commands an acceleration; a virtual drag proportional to the velocity setpoint makes the
 * allowed manual speed the terminal speed, a stronger drag (brake boost) stops the vehicle when
 * the stick is released, and the position is locked once the velocity setpoint is zero. Jerk
 * (MPC_JERK_MAX) and tilt (takeoff_status tilt_limit) are bounded, and collision prevention may
 * change the acceleration. Horizontal vectors are (north, east) in the local frame.
 *
 * A ModuleParams child of its task; no allocation.
 */
#pragma once

#include <lib/collision_prevention/CollisionPrevention.hpp>
#include <lib/mathlib/math/SlewRate.hpp>
#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <matrix/math.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/takeoff_status.h>
#include <vyr_platform_common/module_params.h>

class StickAccelerationXY : public ModuleParams
{
public:
	explicit StickAccelerationXY(ModuleParams *parent);

	void resetPosition() { _position_setpoint.setNaN(); }
	void resetPosition(const matrix::Vector2f &position) { _position_setpoint = position; }
	void addToPositionSetpoint(const matrix::Vector2f &delta) { _position_setpoint += delta; }
	void resetVelocity(const matrix::Vector2f &velocity);
	void resetAcceleration(const matrix::Vector2f &acceleration);

	/* One cycle. stick_xy = (forward, right), shaped, in [-1, 1]; yaw and yaw_setpoint (rad)
	 * turn it into the local frame; pos is the position estimate; vel_sp_feedback the velocity
	 * setpoint the controller used; dt (s). */
	void generateSetpoints(matrix::Vector2f stick_xy, float yaw, float yaw_setpoint, const matrix::Vector3f &pos,
			       const matrix::Vector2f &vel_sp_feedback, float dt);

	/* Writes x and y of the three setpoints (z untouched). */
	void getSetpoints(matrix::Vector3f &pos_sp, matrix::Vector3f &vel_sp, matrix::Vector3f &acc_sp) const;

	/* Lowers the speed limit for the next cycle only; values that are tiny or not lower than
	 * the current request are ignored. */
	void setVelocityConstraint(float velocity)
	{
		if (velocity >= FLT_EPSILON && velocity < _velocity_constraint) {
			_velocity_constraint = velocity;
		}
	}

	float getMaxAcceleration() const { return _param_mpc_acc_hor.get(); }
	float getMaxJerk() const { return _param_mpc_jerk_max.get(); }

	/* For tests and benchmarks: the collision prevention in use. */
	CollisionPrevention &collisionPrevention() { return _collision_prevention; }

private:
	CollisionPrevention _collision_prevention{this};

	void applyJerkLimit(float dt);
	matrix::Vector2f calculateDrag(matrix::Vector2f drag_coefficient, float dt, const matrix::Vector2f &stick_xy,
				       const matrix::Vector2f &vel_sp);
	void applyTiltLimit(matrix::Vector2f &acceleration);
	void lockPosition(const matrix::Vector3f &pos, const matrix::Vector2f &vel_sp_feedback);

	vEDO::Subscription _takeoff_status_sub{ORB_ID(takeoff_status)};

	SlewRate<float> _acceleration_slew_rate_x;
	SlewRate<float> _acceleration_slew_rate_y;
	SlewRate<float> _velocity_slew_rate_xy;
	AlphaFilter<float> _brake_boost_filter;

	matrix::Vector2f _position_setpoint;
	matrix::Vector2f _velocity_setpoint;
	matrix::Vector2f _acceleration_setpoint;
	matrix::Vector2f _acceleration_setpoint_prev;

	float _velocity_constraint{INFINITY};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::MPC_VEL_MANUAL>) _param_mpc_vel_manual,
		(ParamFloat<vyr::params::MPC_VEL_MAN_SIDE>) _param_mpc_vel_man_side,
		(ParamFloat<vyr::params::MPC_VEL_MAN_BACK>) _param_mpc_vel_man_back,
		(ParamFloat<vyr::params::MPC_ACC_HOR>) _param_mpc_acc_hor,
		(ParamFloat<vyr::params::MPC_JERK_MAX>) _param_mpc_jerk_max
	)
};
