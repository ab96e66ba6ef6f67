/*
 * FlightTaskManualAcceleration: position mode in which the roll/pitch sticks command a horizontal
 * acceleration with virtual drag (StickAccelerationXY, with collision prevention); the speed is
 * limited by the estimator's vxy_max and, near the top of the height range in which the
 * estimator can measure horizontal motion (hagl_max_xy), down to 2 m/s. Vertical axis smoothed
 * as in FlightTaskManualAltitudeSmoothVel; the weather vane may turn the nose into the wind.
 */
#pragma once

#include "../ManualAltitudeSmoothVel/FlightTaskManualAltitudeSmoothVel.hpp"
#include "../Utility/StickAccelerationXY.hpp"

#include <lib/stick_input/WeatherVane.hpp>

class FlightTaskManualAcceleration : public FlightTaskManualAltitudeSmoothVel
{
public:
	FlightTaskManualAcceleration() = default;
	~FlightTaskManualAcceleration() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool update() override;

	/* For tests and benchmarks. */
	StickAccelerationXY &stickAccelerationXY() { return _stick_acceleration_xy; }

protected:
	void _ekfResetHandlerPositionXY(const matrix::Vector2f &delta_xy) override;
	void _ekfResetHandlerVelocityXY(const matrix::Vector2f &delta_vxy) override;

	StickAccelerationXY _stick_acceleration_xy{this};
	WeatherVane _weathervane{this};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTaskManualAltitudeSmoothVel,
					(ParamFloat<vyr::params::MPC_VEL_MANUAL>) _param_mpc_vel_manual,
					(ParamFloat<vyr::params::MPC_ACC_HOR>) _param_mpc_acc_hor
				       )
};
