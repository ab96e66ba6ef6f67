/*
 * FlightTaskFailsafe: the last fallback. Uses whatever states are still valid: holds the position
 * and altitude where it started when they are known, else stops horizontally and descends at
 * MPC_LAND_SPEED on velocities, else sinks with a small downward acceleration.
 */
#pragma once

#include "../FlightTask/FlightTask.hpp"

class FlightTaskFailsafe : public FlightTask
{
public:
	FlightTaskFailsafe() = default;
	~FlightTaskFailsafe() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool update() override;

private:
	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTask,
					(ParamFloat<vyr::params::MPC_LAND_SPEED>) _param_mpc_land_speed
				       )
};
