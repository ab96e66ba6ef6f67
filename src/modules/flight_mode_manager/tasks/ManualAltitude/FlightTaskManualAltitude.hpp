/*
 * FlightTaskManualAltitude: altitude mode. The throttle stick commands a vertical speed and the
 * altitude (or, with a valid range finder, the height above ground) is held when it is centred;
 * the roll/pitch sticks command a tilt (StickTiltXY), the yaw stick a yaw rate (StickYaw).
 * Respects the lowest and highest height above ground the estimator allows and slows the
 * vertical speed near the ground. Base of the manual position tasks.
 *
 * Reads manual_control_setpoint (through Sticks) besides the base's inputs.
 */
#pragma once

#include "../FlightTask/FlightTask.hpp"
#include "../Utility/StickTiltXY.hpp"

#include <lib/stick_input/Sticks.hpp>
#include <lib/stick_yaw/stick_yaw.hpp>

class FlightTaskManualAltitude : public FlightTask
{
public:
	FlightTaskManualAltitude();
	~FlightTaskManualAltitude() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool updateInitialize() override;
	bool update() override;

protected:
	/* Yaw, horizontal, altitude lock and ground slow-down setpoints, in that order. */
	virtual void _updateSetpoints();
	virtual void _updateYawSetpoint();
	virtual void _updateXYSetpoint();
	/* The throttle stick as a vertical velocity setpoint. */
	virtual void _scaleSticks();

	bool _checkTakeoff() override;
	void _ekfResetHandlerHagl(float delta_hagl) override;
	void _ekfResetHandlerHeading(float delta_psi) override;

	void _updateAltitudeLock();
	void _respectGroundSlowdown();

	/* Lowest and highest height above ground from the estimator. */
	void _updateConstraintsFromEstimator();

	Sticks _sticks{this};
	StickTiltXY _stick_tilt_xy{this};
	StickYaw _stick_yaw{this};

	bool _sticks_data_required{true};
	bool _terrain_hold{false};

	float _velocity_constraint_up{INFINITY};
	float _velocity_constraint_down{INFINITY};

	float _min_distance_to_ground{-INFINITY};
	float _max_distance_to_ground{INFINITY};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTask,
					(ParamFloat<vyr::params::MPC_HOLD_MAX_Z>) _param_mpc_hold_max_z,
					(ParamInt<vyr::params::MPC_ALT_MODE>) _param_mpc_alt_mode,
					(ParamFloat<vyr::params::MPC_HOLD_MAX_XY>) _param_mpc_hold_max_xy,
					(ParamFloat<vyr::params::MPC_Z_P>) _param_mpc_z_p,
					(ParamFloat<vyr::params::MPC_LAND_ALT1>) _param_mpc_land_alt1,
					(ParamFloat<vyr::params::MPC_LAND_ALT2>) _param_mpc_land_alt2,
					(ParamFloat<vyr::params::MPC_LAND_SPEED>) _param_mpc_land_speed,
					(ParamFloat<vyr::params::MPC_TKO_SPEED>) _param_mpc_tko_speed
				       )

private:
	void _terrainFollowing(bool apply_brake, bool stopped);
	void _respectMinAltitude();
	void _respectMaxAltitude();

	uint8_t _reset_counter{0};
	float _dist_to_ground_lock{NAN};
};
