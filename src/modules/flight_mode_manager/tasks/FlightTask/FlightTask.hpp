/*
 * FlightTask: the common base of the flight-mode manager's tasks. Once per manager cycle a task
 * reads the vehicle state and produces a trajectory setpoint (NaN = not controlled), vertical
 * speed limits and a landing-gear request.
 *
 * The base keeps the estimate (from vehicle_local_position and home_position, inputs older than
 * 0.5 s read as NaN), the setpoint members, the time step (at most 0.5 s), the estimator-reset
 * bookkeeping (each reset counter change calls its handler once, with the last delta), the
 * default constraints and the takeoff test. It also reads vehicle_local_position_setpoint as the
 * position controller's feedback.
 *
 * Calling order (by the manager): construct -> updateInitialize() -> activate(last setpoint);
 * then every cycle updateInitialize() -> update() -> getTrajectorySetpoint() and constraints();
 * reActivate() while waiting for takeoff. Tasks are constructed in place in the manager's
 * storage: no allocation anywhere in a task. Derived tasks call the base versions first.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/geo/MapProjection.hpp>
#include <matrix/math.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/landing_gear.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_constraints.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_local_position_setpoint.h>
#include <vyr_platform_common/module_params.h>

#include <math.h>
#include <stdint.h>

/* The estimator's reset counters as a task last saw them. */
struct ekf_reset_counters_s {
	uint8_t xy;
	uint8_t vxy;
	uint8_t z;
	uint8_t vz;
	uint8_t heading;
	uint8_t hagl;
};

class FlightTask : public ModuleParams
{
public:
	FlightTask();
	~FlightTask() override = default;

	FlightTask(const FlightTask &) = delete;
	FlightTask &operator=(const FlightTask &) = delete;

	/* Starts the task; last_setpoint is the previous task's output (the base ignores it).
	 * False refuses activation. */
	virtual bool activate(const trajectory_setpoint_s &last_setpoint);

	/* Activates again from the current state keeping only the vertical velocity setpoint
	 * (used while waiting for takeoff). */
	virtual void reActivate();

	/* Stores the estimator's reset counters without calling any handler. */
	virtual void initEkfResetCounters();

	/* A command for the task. True when the task took it (success then says whether it could
	 * be applied); false leaves it pending. The base takes none. */
	virtual bool applyCommandParameters(const vehicle_command_s &command, bool &success) { (void)command; (void)success; return false; }

	/* Time and estimate of this cycle; false when the task cannot run with them. */
	virtual bool updateInitialize();

	/* One cycle of the task; false when it cannot produce setpoints. */
	virtual bool update();

	/* Ground speed request of a speed-change command (m/s). */
	virtual void overrideCruiseSpeed(float cruise_speed_m_s) { (void)cruise_speed_m_s; }

	/* The output of the last cycle, stamped now. */
	trajectory_setpoint_s getTrajectorySetpoint();

	const vehicle_constraints_s &constraints() const { return _constraints; }
	const landing_gear_s &gear() const { return _gear; }

	static const trajectory_setpoint_s empty_trajectory_setpoint;
	static const vehicle_constraints_s empty_constraints;
	static const landing_gear_s empty_landing_gear_default_keep;

protected:
	/* Inputs older than this read as NaN (us). */
	static constexpr uint64_t _timeout = 500000;

	/* Expo of the throttle and yaw sticks where a task takes them. */
	static constexpr float kStickExpo = 0.6f;

	/* Downward acceleration setpoint without a vertical velocity to hold (m/s^2). */
	static constexpr float kBlindDescentAcceleration = 0.3f;

	/* Climb rate of the (raw) velocity setpoint counted as taking off (m/s). */
	static constexpr float kTakeoffClimbRate = 0.3f;

	void _resetSetpoints();
	virtual void _setDefaultConstraints();

	/* Whether the setpoints ask to leave the ground. */
	virtual bool _checkTakeoff();

	virtual void _ekfResetHandlerPositionXY(const matrix::Vector2f &delta_xy) { (void)delta_xy; }
	virtual void _ekfResetHandlerVelocityXY(const matrix::Vector2f &delta_vxy) { (void)delta_vxy; }
	virtual void _ekfResetHandlerPositionZ(float delta_z) { (void)delta_z; }
	virtual void _ekfResetHandlerHagl(float delta_hagl) { (void)delta_hagl; }
	virtual void _ekfResetHandlerVelocityZ(float delta_vz) { (void)delta_vz; }
	virtual void _ekfResetHandlerHeading(float delta_psi) { (void)delta_psi; }

	vEDO::SubscriptionData<vehicle_local_position_s> _sub_vehicle_local_position{ORB_ID(vehicle_local_position)};
	vEDO::SubscriptionData<home_position_s> _sub_home_position{ORB_ID(home_position)};
	vEDO::Subscription _vehicle_local_position_setpoint_sub{ORB_ID(vehicle_local_position_setpoint)};

	MapProjection _geo_projection{};
	float _global_local_alt0{NAN};

	float _deltatime{0.f};
	hrt_abstime _time_stamp_activate{0};
	hrt_abstime _time_stamp_current{0};
	hrt_abstime _time_stamp_last{0};

	matrix::Vector3f _position;
	matrix::Vector3f _velocity;
	float _yaw{NAN};
	float _unaided_yaw{NAN};
	bool _is_yaw_good_for_control{false};
	float _dist_to_bottom{NAN};
	float _dist_to_ground{NAN};

	matrix::Vector3f _position_setpoint;
	matrix::Vector3f _velocity_setpoint;
	matrix::Vector3f _acceleration_setpoint;
	matrix::Vector3f _jerk_setpoint;
	float _yaw_setpoint{NAN};
	float _yawspeed_setpoint{NAN};

	matrix::Vector3f _velocity_setpoint_feedback;
	matrix::Vector3f _acceleration_setpoint_feedback;

	ekf_reset_counters_s _reset_counters{};

	vehicle_constraints_s _constraints{};
	landing_gear_s _gear{};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::MPC_XY_VEL_MAX>) _param_mpc_xy_vel_max,
		(ParamFloat<vyr::params::MPC_Z_VEL_MAX_DN>) _param_mpc_z_vel_max_dn,
		(ParamFloat<vyr::params::MPC_Z_VEL_MAX_UP>) _param_mpc_z_vel_max_up
	)

private:
	void _evaluateVehicleLocalPosition();
	void _evaluateVehicleLocalPositionSetpoint();
	void _evaluateDistanceToGround();
	void _checkEkfResetCounters();
};
