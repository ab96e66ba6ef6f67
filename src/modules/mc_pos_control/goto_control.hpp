/*
 * GotoControl: flies the vehicle to the position (and optionally the heading) of goto_setpoint
 * without a flight task. It smooths the motion with a jerk-limited position smoother and a
 * heading smoother within the configured (and the setpoint's optional) speed and acceleration
 * limits and publishes the result on trajectory_setpoint, with empty vehicle_constraints, which
 * the position controller then follows in the same cycle.
 *
 * Active only while go-to setpoints keep coming (at most 500 ms apart) and position control is
 * enabled; each new active period starts from the vehicle's current state. Owned by the position
 * control module, called from its cycle; no allocation.
 */
#pragma once

#include <lib/motion_planning/HeadingSmoothing.hpp>
#include <lib/motion_planning/PositionSmoothing.hpp>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/goto_setpoint.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_constraints.h>

#include <stdint.h>

class GotoControl
{
public:
	GotoControl() = default;

	/*
	 * Takes a new goto_setpoint if there is one; forgets the stored one when not enabled. true
	 * when the stored setpoint is less than 500 ms old at now and enabled is set; on false the
	 * next active period re-initialises the smoothers.
	 */
	bool checkForSetpoint(uint64_t now, bool enabled);

	/* One smoothing step from the vehicle's position and heading, and the publication. */
	void update(float dt, const matrix::Vector3f &position, float heading);

	void resetPositionSmoother(const matrix::Vector3f &position);
	void resetHeadingSmoother(float heading);

	void setParamMpcAccHor(float param) { _param_mpc_acc_hor = param; }
	void setParamMpcAccDownMax(float param) { _param_mpc_acc_down_max = param; }
	void setParamMpcAccUpMax(float param) { _param_mpc_acc_up_max = param; }
	void setParamMpcJerkAuto(float param) { _position_smoothing.setMaxJerk(param); }
	void setParamMpcXyCruise(float param) { _param_mpc_xy_cruise = param; }
	void setParamMpcXyErrMax(float param) { _position_smoothing.setMaxAllowedHorizontalError(param); }
	void setParamMpcXyVelMax(float param) { _position_smoothing.setMaxVelocityXY(param); }
	void setParamMpcYawrautoMax(float param) { _param_mpc_yawrauto_max = param; }
	void setParamMpcYawrautoAcc(float param) { _param_mpc_yawrauto_acc = param; }
	void setParamMpcZVAutoDn(float param) { _param_mpc_z_v_auto_dn = param; }
	void setParamMpcZVAutoUp(float param) { _param_mpc_z_v_auto_up = param; }

	/* The limits the last update applied (for tests and status). */
	float getHorizontalAccelerationLimit() const { return _position_smoothing.getMaxAccelerationXY(); }
	float getHorizontalSpeedLimit() const { return _position_smoothing.getCruiseSpeed(); }
	float getVerticalAccelerationLimit() const { return _position_smoothing.getMaxAccelerationZ(); }
	float getVerticalSpeedLimit() const { return _position_smoothing.getMaxVelocityZ(); }

private:
	void setPositionSmootherLimits(const goto_setpoint_s &goto_setpoint);
	void setHeadingSmootherLimits(const goto_setpoint_s &goto_setpoint);

	vEDO::Subscription _goto_setpoint_sub{ORB_ID(goto_setpoint)};
	vEDO::Publication<trajectory_setpoint_s> _trajectory_setpoint_pub{ORB_ID(trajectory_setpoint)};
	vEDO::Publication<vehicle_constraints_s> _vehicle_constraints_pub{ORB_ID(vehicle_constraints)};

	goto_setpoint_s _goto_setpoint{};

	PositionSmoothing _position_smoothing;
	HeadingSmoothing _heading_smoothing;

	bool _is_initialized{false};
	bool _need_smoother_reset{true};
	bool _controlling_heading{false};

	float _param_mpc_acc_hor{0.f};
	float _param_mpc_acc_down_max{0.f};
	float _param_mpc_acc_up_max{0.f};
	float _param_mpc_xy_cruise{0.f};
	float _param_mpc_yawrauto_max{0.f};
	float _param_mpc_yawrauto_acc{0.f};
	float _param_mpc_z_v_auto_dn{0.f};
	float _param_mpc_z_v_auto_up{0.f};
};
