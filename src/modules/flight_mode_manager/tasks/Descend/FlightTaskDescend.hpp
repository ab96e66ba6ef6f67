/*
 * FlightTaskDescend: descends without position information (descend mode, and the fallback when
 * the tasks that need a position cannot run): MPC_LAND_SPEED down with a vertical velocity
 * estimate, otherwise a small downward acceleration. With MPC_LAND_RC_HELP the pilot can tilt,
 * yaw and change the descent rate.
 */
#pragma once

#include "../FlightTask/FlightTask.hpp"
#include "../Utility/StickTiltXY.hpp"

#include <lib/stick_input/Sticks.hpp>
#include <lib/stick_yaw/stick_yaw.hpp>

class FlightTaskDescend : public FlightTask
{
public:
	FlightTaskDescend() = default;
	~FlightTaskDescend() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool update() override;

private:
	Sticks _sticks{this};
	StickTiltXY _stick_tilt_xy{this};
	StickYaw _stick_yaw{this};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTask,
					(ParamInt<vyr::params::MPC_LAND_RC_HELP>) _param_mpc_land_rc_help,
					(ParamFloat<vyr::params::MPC_LAND_SPEED>) _param_mpc_land_speed
				       )
};
