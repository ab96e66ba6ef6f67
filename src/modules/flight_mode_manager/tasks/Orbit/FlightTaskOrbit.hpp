/*
 * FlightTaskOrbit: flies a horizontal circle around a centre at a commanded radius and tangential
 * speed (DO_ORBIT, handed in by the flight-mode manager). It first flies a smoothed path to the
 * nearest point of the circle, then circles with a velocity setpoint plus the centripetal
 * acceleration, the tangential speed ramping up at MPC_ACC_HOR. The speed is held below a
 * centripetal acceleration of 2 m/s^2. The altitude is the pilot's, as in altitude mode; the
 * sticks change radius and speed; the heading follows the yaw behaviour (towards the centre,
 * initial heading, uncontrolled, along the circle, or the pilot's). Does not need stick input.
 *
 * Reads the base's inputs and the sticks; publishes orbit_status (its own instance) every cycle
 * once the local frame has a global reference, and sends an operator message, a console line and
 * an event when a commanded radius is out of range. No allocation.
 */
#pragma once

#include "../ManualAltitudeSmoothVel/FlightTaskManualAltitudeSmoothVel.hpp"

#include <lib/mathlib/math/SlewRate.hpp>
#include <lib/motion_planning/HeadingSmoothing.hpp>
#include <lib/motion_planning/PositionSmoothing.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/orbit_status.h>

class FlightTaskOrbit : public FlightTaskManualAltitudeSmoothVel
{
public:
	FlightTaskOrbit();
	~FlightTaskOrbit() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;

	/* DO_ORBIT only (anything else stays pending). success is false when the radius is out of
	 * [1 m, MC_ORBIT_RAD_MAX] or a global centre was given without a global reference. */
	bool applyCommandParameters(const vehicle_command_s &command, bool &success) override;

	bool update() override;

	/* A smaller MC_ORBIT_RAD_MAX or MPC_XY_VEL_MAX applies to the running orbit at once. */
	void updateParams() override;

protected:
	/* Radius into [1, MC_ORBIT_RAD_MAX], velocity into +-MPC_XY_VEL_MAX and below a centripetal
	 * acceleration of 2 m/s^2 (keeping its sign). */
	void _sanitizeParams(float &radius, float &velocity) const;

	bool _is_position_on_circle() const;

	float _orbit_velocity{1.f};      // m/s, positive = clockwise seen from above
	float _orbit_radius{1.f};        // m
	matrix::Vector3f _center;
	bool _in_circle_approach{false};
	bool _currently_orbiting{false};
	bool _started_clockwise{true};
	float _initial_heading{0.f};
	int _yaw_behaviour{0};

private:
	void _setTrajectoryLimits();
	void _adjustParametersByStick();
	void _startApproach(const matrix::Vector3f &acceleration, const matrix::Vector3f &velocity);
	void _generate_circle_approach_setpoints();
	void _generate_circle_setpoints();
	void _generate_circle_yaw_setpoints();
	void _publishStatus();

	static constexpr float _radius_min = 1.f;                  // m
	static constexpr float _acceleration_max = 2.f;            // m/s^2, centripetal
	static constexpr float _horizontal_acceptance_radius = 2.f; // m

	PositionSmoothing _position_smoothing;
	HeadingSmoothing _heading_smoothing;
	SlewRate<float> _slew_rate_velocity;

	vEDO::PublicationMulti<orbit_status_s> _orbit_status_pub{ORB_ID(orbit_status)};
	orb_advert_t _mavlink_log_pub{nullptr};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTaskManualAltitudeSmoothVel,
					(ParamFloat<vyr::params::MC_ORBIT_RAD_MAX>) _param_mc_orbit_rad_max,
					(ParamInt<vyr::params::MC_ORBIT_YAW_MOD>) _param_mc_orbit_yaw_mod,
					(ParamFloat<vyr::params::MPC_XY_CRUISE>) _param_mpc_xy_cruise,
					(ParamFloat<vyr::params::MPC_YAWRAUTO_MAX>) _param_mpc_yawrauto_max,
					(ParamFloat<vyr::params::MPC_YAWRAUTO_ACC>) _param_mpc_yawrauto_acc,
					(ParamFloat<vyr::params::MPC_XY_TRAJ_P>) _param_mpc_xy_traj_p,
					(ParamFloat<vyr::params::NAV_MC_ALT_RAD>) _param_nav_mc_alt_rad,
					(ParamFloat<vyr::params::MPC_XY_ERR_MAX>) _param_mpc_xy_err_max,
					(ParamFloat<vyr::params::MPC_ACC_HOR>) _param_mpc_acc_hor,
					(ParamFloat<vyr::params::MPC_JERK_AUTO>) _param_mpc_jerk_auto,
					(ParamFloat<vyr::params::MPC_Z_V_AUTO_UP>) _param_mpc_z_v_auto_up,
					(ParamFloat<vyr::params::MPC_Z_V_AUTO_DN>) _param_mpc_z_v_auto_dn
				       )
};
