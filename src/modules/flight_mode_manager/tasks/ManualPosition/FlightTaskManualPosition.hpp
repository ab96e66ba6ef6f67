/*
 * FlightTaskManualPosition: position mode with the roll/pitch sticks mapped directly to a
 * horizontal velocity setpoint (MPC_VEL_MANUAL at full deflection, lower to the side or backwards
 * with MPC_VEL_MAN_SIDE / MPC_VEL_MAN_BACK, limited by the estimator's vxy_max); the position is
 * held once the sticks are centred and the vehicle is slower than MPC_HOLD_MAX_XY. Vertical and
 * yaw as in altitude mode; the weather vane may turn the nose into the wind.
 */
#pragma once

#include "../ManualAltitude/FlightTaskManualAltitude.hpp"

#include <lib/stick_input/WeatherVane.hpp>

class FlightTaskManualPosition : public FlightTaskManualAltitude
{
public:
	FlightTaskManualPosition() = default;
	~FlightTaskManualPosition() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool updateInitialize() override;

protected:
	void _updateSetpoints() override;
	void _scaleSticks() override;

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTaskManualAltitude,
					(ParamFloat<vyr::params::MPC_VEL_MANUAL>) _param_mpc_vel_manual,
					(ParamFloat<vyr::params::MPC_VEL_MAN_SIDE>) _param_mpc_vel_man_side,
					(ParamFloat<vyr::params::MPC_VEL_MAN_BACK>) _param_mpc_vel_man_back
				       )

private:
	void _updateXYlock();

	uint8_t _reset_counter{0};
	WeatherVane _weathervane{this};
};
