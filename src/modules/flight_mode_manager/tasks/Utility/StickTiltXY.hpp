/*
 * StickTiltXY: the horizontal stick as a tilt, written as a horizontal acceleration setpoint
 * (m/s^2, local frame). Full deflection is the tilt MPC_MAN_TILT_MAX (limited to 89 deg, and the
 * acceleration to between 0.02 g and 3 g), low-passed with MC_MAN_TILT_TAU. For altitude cruise
 * the stick instead changes a held tilt, which stays when the stick is released.
 *
 * A ModuleParams child of its task; no allocation.
 */
#pragma once

#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <matrix/math.hpp>
#include <vyr_platform_common/module_params.h>

class StickTiltXY : public ModuleParams
{
public:
	explicit StickTiltXY(ModuleParams *parent);

	void updateParams() override;

	/* stick_xy = (forward, right) in [-1, 1]; dt (s); the result is rotated into the local frame
	 * by yaw_setpoint when finite, else by yaw. */
	matrix::Vector2f generateAccelerationSetpoints(matrix::Vector2f stick_xy, float dt, float yaw, float yaw_setpoint);

	/* The held tilt moves at twice the full acceleration per second of full stick. */
	matrix::Vector2f generateAccelerationSetpointsForAltitudeCruise(matrix::Vector2f stick_xy, float dt, float yaw,
			float yaw_setpoint);

	/* Forgets the held altitude-cruise tilt. */
	void reset() { _altitude_cruise_acceleration.setZero(); }

	float maximumAcceleration() const { return _maximum_acceleration; }

private:
	float _maximum_acceleration{0.f};
	AlphaFilter<matrix::Vector2f> _man_input_filter;
	matrix::Vector2f _altitude_cruise_acceleration{0.f, 0.f};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::MPC_MAN_TILT_MAX>) _param_mpc_man_tilt_max,
		(ParamFloat<vyr::params::MC_MAN_TILT_TAU>) _param_mc_man_tilt_tau
	)
};
