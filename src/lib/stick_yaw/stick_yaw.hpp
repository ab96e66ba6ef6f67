/*
 * StickYaw: turns the shaped yaw stick into a filtered yaw-rate setpoint and a heading lock.
 *
 * While the stick commands a rate the heading is free; once the filtered rate has decayed to zero
 * the heading is locked where the vehicle points. When an unaided heading (one the estimator's
 * own yaw fusion does not feed) is available, the lock follows the slow corrections the
 * estimate makes towards it, and after a phase of fast convergence (the estimate moving by more
 * than 1 degree away from its low-passed error) the lock is released and taken again at the then
 * current heading, so the vehicle does not turn to chase an old heading.
 *
 * A ModuleParams child of its owner (MPC_MAN_Y_MAX, MPC_MAN_Y_TAU); called from the owner's
 * cycle, no allocation.
 */
#pragma once

#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <vyr_platform_common/module_params.h>

#include <math.h>

class StickYaw : public ModuleParams
{
public:
	explicit StickYaw(ModuleParams *parent);

	/*
	 * yawspeed_setpoint (out, rad/s): the filtered rate command. yaw_setpoint (in/out, rad):
	 * the heading lock, NaN while none. stick_yaw: shaped stick in [-1, 1]; yaw: heading
	 * estimate (rad); deltatime (s); unaided_yaw: independent heading (rad), NaN when none.
	 */
	void generateYawSetpoint(float &yawspeed_setpoint, float &yaw_setpoint, float stick_yaw, float yaw,
				 float deltatime, float unaided_yaw = NAN);

	/* Starts the heading-error low-pass at the present error when the unaided heading is known. */
	void reset(float yaw, float unaided_yaw = NAN);

	/* The estimate's heading jumped by delta_yaw: moves the error references with it. */
	void ekfResetHandler(float delta_yaw);

	/* Extra upper bound on the yaw rate (rad/s); +infinity for none. */
	void setYawspeedConstraint(float yawspeed) { _yawspeed_constraint = yawspeed; }

private:
	static constexpr float _kYawErrorTimeConstant = 1.f;             // s
	static constexpr float _kYawErrorChangeThreshold = 0.017453292f;  // rad (1 degree)

	/* Returns true when a phase of fast convergence has just ended. */
	bool updateYawCorrection(float yaw, float unaided_yaw, float deltatime);

	static void updateYawLock(float yawspeed_setpoint, float &yaw_setpoint, float yaw, float previous_correction,
				  float correction);

	AlphaFilter<float> _yawspeed_filter;
	float _yaw_error_ref{0.f};
	float _yaw_correction{0.f};
	bool _yaw_estimate_converging{false};
	AlphaFilter<float> _yaw_error_lpf;
	float _yawspeed_constraint{INFINITY};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::MPC_MAN_Y_MAX>) _param_mpc_man_y_max,
		(ParamFloat<vyr::params::MPC_MAN_Y_TAU>) _param_mpc_man_y_tau
	)
};
