/*
 * FlightTaskManualAltitudeSmoothVel: altitude mode with a jerk-limited vertical trajectory
 * (ManualVelocitySmoothingZ, MPC_JERK_MAX, MPC_ACC_UP_MAX / MPC_ACC_DOWN_MAX) between the stick's
 * vertical speed and the setpoints; the altitude is held where the trajectory stops.
 */
#pragma once

#include "../ManualAltitude/FlightTaskManualAltitude.hpp"

#include <lib/motion_planning/ManualVelocitySmoothingZ.hpp>

class FlightTaskManualAltitudeSmoothVel : public FlightTaskManualAltitude
{
public:
	FlightTaskManualAltitudeSmoothVel() = default;
	~FlightTaskManualAltitudeSmoothVel() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;

protected:
	void _updateSetpoints() override;

	void _ekfResetHandlerPositionZ(float delta_z) override;
	void _ekfResetHandlerVelocityZ(float delta_vz) override;

	ManualVelocitySmoothingZ _smoothing;

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTaskManualAltitude,
					(ParamFloat<vyr::params::MPC_JERK_MAX>) _param_mpc_jerk_max,
					(ParamFloat<vyr::params::MPC_ACC_UP_MAX>) _param_mpc_acc_up_max,
					(ParamFloat<vyr::params::MPC_ACC_DOWN_MAX>) _param_mpc_acc_down_max
				       )

private:
	bool _terrain_hold_previous{false};
};
