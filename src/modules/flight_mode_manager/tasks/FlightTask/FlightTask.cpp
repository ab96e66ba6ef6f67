/*
 * The flight task base (see FlightTask.hpp).
 */
#include "FlightTask.hpp"

using matrix::Vector2f;
using matrix::Vector3f;

const trajectory_setpoint_s FlightTask::empty_trajectory_setpoint = {
	0, {NAN, NAN, NAN}, {NAN, NAN, NAN}, {NAN, NAN, NAN}, {NAN, NAN, NAN}, NAN, NAN
};
const vehicle_constraints_s FlightTask::empty_constraints = {0, NAN, NAN, false};
const landing_gear_s FlightTask::empty_landing_gear_default_keep = {0, landing_gear_s::GEAR_KEEP};

namespace
{
constexpr float kTakeoffMinAltitude = 0.2f;       // m, without a known lowest height above ground
constexpr float kTakeoffHaglMargin = 0.05f;       // m above the lowest height above ground
} // namespace

// Every setpoint starts as NaN, so a task asked for its output before activation controls nothing.
FlightTask::FlightTask() : ModuleParams(nullptr)
{
	_position.setNaN();
	_velocity.setNaN();
	_resetSetpoints();
	_velocity_setpoint_feedback.setNaN();
	_acceleration_setpoint_feedback.setNaN();
	_constraints = empty_constraints;
	_gear = empty_landing_gear_default_keep;
}

bool FlightTask::activate(const trajectory_setpoint_s &last_setpoint)
{
	(void)last_setpoint;
	_resetSetpoints();
	_setDefaultConstraints();
	// Counts the resets so far as seen, so update() does not replay them. The counters come from
	// the estimate that updateInitialize() last fetched, so that call has to precede activation.
	initEkfResetCounters();
	_time_stamp_activate = hrt_absolute_time();
	_gear = empty_landing_gear_default_keep;
	return true;
}

void FlightTask::reActivate()
{
	// The vertical velocity setpoint survives, so that a climb the pilot asked for before
	// takeoff is not lost.
	const float velocity_z = _velocity_setpoint(2);
	trajectory_setpoint_s setpoint_preserve_vertical = empty_trajectory_setpoint;
	setpoint_preserve_vertical.velocity[2] = velocity_z;
	// activate() is virtual, so the derived task's whole start sequence runs again. It clears the
	// setpoints, which is why the velocity was saved first.
	activate(setpoint_preserve_vertical);

	// Tasks that start from the given setpoint take it from there; the others keep it too.
	if (!isfinite(_velocity_setpoint(2))) {
		_velocity_setpoint(2) = velocity_z;
	}
}

void FlightTask::initEkfResetCounters()
{
	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();
	_reset_counters.xy = lpos.xy_reset_counter;
	_reset_counters.vxy = lpos.vxy_reset_counter;
	_reset_counters.z = lpos.z_reset_counter;
	_reset_counters.vz = lpos.vz_reset_counter;
	_reset_counters.heading = lpos.heading_reset_counter;
	_reset_counters.hagl = lpos.dist_bottom_reset_counter;
}

bool FlightTask::updateInitialize()
{
	_time_stamp_current = hrt_absolute_time();
	// The cap covers the first cycle, when _time_stamp_last is still 0, and any pause, since
	// activation does not touch that stamp. Cycles 20 ms apart give 0.02; a gap of 3 s gives 0.5,
	// so integrators in a task never take a larger step.
	_deltatime = fminf(static_cast<float>(_time_stamp_current - _time_stamp_last) * 1e-6f,
			       static_cast<float>(_timeout) * 1e-6f);
	_time_stamp_last = _time_stamp_current;

	_sub_vehicle_local_position.update();
	_sub_home_position.update();

	// The order matters: the distance to the ground is worked out from the _dist_to_bottom and
	// _position that the first call has just filled.
	_evaluateVehicleLocalPosition();
	_evaluateVehicleLocalPositionSetpoint();
	_evaluateDistanceToGround();
	return true;
}

bool FlightTask::update()
{
	_checkEkfResetCounters();
	return true;
}

// Counters are compared for inequality, not order, so the wrap of the 8-bit value from 255 to 0
// still counts as a reset. Storing the new value after the handler keeps the next cycle from
// calling it again. Handlers see the estimate of this cycle, already read by updateInitialize().
void FlightTask::_checkEkfResetCounters()
{
	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();

	if (lpos.xy_reset_counter != _reset_counters.xy) {
		_ekfResetHandlerPositionXY(Vector2f(lpos.delta_xy));
		_reset_counters.xy = lpos.xy_reset_counter;
	}

	if (lpos.vxy_reset_counter != _reset_counters.vxy) {
		_ekfResetHandlerVelocityXY(Vector2f(lpos.delta_vxy));
		_reset_counters.vxy = lpos.vxy_reset_counter;
	}

	if (lpos.z_reset_counter != _reset_counters.z) {
		_ekfResetHandlerPositionZ(lpos.delta_z);
		_reset_counters.z = lpos.z_reset_counter;
	}

	if (lpos.dist_bottom_reset_counter != _reset_counters.hagl) {
		// Called before _dist_to_bottom is cleared, so a handler can still read the old height
		// next to the delta.
		_ekfResetHandlerHagl(lpos.delta_dist_bottom);
		_reset_counters.hagl = lpos.dist_bottom_reset_counter;
		// The height above ground of this cycle predates the reset.
		_dist_to_bottom = NAN;
	}

	if (lpos.vz_reset_counter != _reset_counters.vz) {
		_ekfResetHandlerVelocityZ(lpos.delta_vz);
		_reset_counters.vz = lpos.vz_reset_counter;
	}

	if (lpos.heading_reset_counter != _reset_counters.heading) {
		_ekfResetHandlerHeading(lpos.delta_heading);
		_reset_counters.heading = lpos.heading_reset_counter;
	}
}

trajectory_setpoint_s FlightTask::getTrajectorySetpoint()
{
	trajectory_setpoint_s setpoint{};
	setpoint.timestamp = hrt_absolute_time();
	_position_setpoint.copyTo(setpoint.position);
	_velocity_setpoint.copyTo(setpoint.velocity);
	_acceleration_setpoint.copyTo(setpoint.acceleration);
	_jerk_setpoint.copyTo(setpoint.jerk);
	setpoint.yaw = _yaw_setpoint;
	setpoint.yawspeed = _yawspeed_setpoint;
	return setpoint;
}

void FlightTask::_resetSetpoints()
{
	_position_setpoint.setNaN();
	_velocity_setpoint.setNaN();
	_acceleration_setpoint.setNaN();
	_jerk_setpoint.setNaN();
	_yaw_setpoint = NAN;
	_yawspeed_setpoint = NAN;
}

void FlightTask::_evaluateVehicleLocalPosition()
{
	// Cleared first, so that the early return and each invalid flag below leave NaN instead of the
	// value of an earlier cycle.
	_position.setAll(NAN);
	_velocity.setAll(NAN);
	_yaw = NAN;
	_dist_to_bottom = NAN;

	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();

	// An age of exactly 0.5 s already counts as too old.
	if (_time_stamp_current - lpos.timestamp >= _timeout) {
		return;
	}

	_yaw = lpos.heading;
	_unaided_yaw = lpos.unaided_heading;
	_is_yaw_good_for_control = lpos.heading_good_for_control;

	if (lpos.xy_valid) {
		_position(0) = lpos.x;
		_position(1) = lpos.y;
	}

	if (lpos.z_valid) {
		_position(2) = lpos.z;
	}

	if (lpos.v_xy_valid) {
		_velocity(0) = lpos.vx;
		_velocity(1) = lpos.vy;
	}

	if (lpos.v_z_valid) {
		_velocity(2) = lpos.vz;
	}

	if (lpos.dist_bottom_valid && isfinite(lpos.dist_bottom)) {
		_dist_to_bottom = lpos.dist_bottom;
	}

	// The projection is set up again only when the estimator's reference changes, recognised by
	// its timestamp. Both global flags are required because the reference altitude is taken
	// together with latitude and longitude, and the two must belong to the same origin. When the
	// flags drop, the last reference stays in use.
	if (lpos.xy_global && lpos.z_global
	    && (!_geo_projection.isInitialized() || _geo_projection.getProjectionReferenceTimestamp() != lpos.ref_timestamp)) {
		_geo_projection.initReference(lpos.ref_lat, lpos.ref_lon, lpos.ref_timestamp);
		_global_local_alt0 = lpos.ref_alt;
	}
}

void FlightTask::_evaluateVehicleLocalPositionSetpoint()
{
	// Zeroed, so that if nothing is copied the timestamp 0 reads as stale once the clock has
	// passed 0.5 s.
	vehicle_local_position_setpoint_s setpoint{};
	_vehicle_local_position_setpoint_sub.copy(&setpoint);

	if (_time_stamp_current - setpoint.timestamp < _timeout) {
		_velocity_setpoint_feedback = Vector3f(setpoint.vx, setpoint.vy, setpoint.vz);
		_acceleration_setpoint_feedback = Vector3f(setpoint.acceleration);

	} else {
		_velocity_setpoint_feedback.setAll(NAN);
		_acceleration_setpoint_feedback.setAll(NAN);
	}
}

// Sources in order of preference: the measured distance, the height above home, the height above
// the local origin. z points down, so home at z = -2 and the vehicle at z = -12 give -2 - (-12) =
// 10 m. An unknown altitude makes the last two NaN.
void FlightTask::_evaluateDistanceToGround()
{
	const home_position_s &home = _sub_home_position.get();

	if (isfinite(_dist_to_bottom)) {
		_dist_to_ground = _dist_to_bottom;

	} else if (home.valid_alt) {
		_dist_to_ground = home.z - _position(2);

	} else {
		_dist_to_ground = -_position(2);
	}
}

void FlightTask::_setDefaultConstraints()
{
	_constraints.speed_up = _param_mpc_z_vel_max_up.get();
	_constraints.speed_down = _param_mpc_z_vel_max_dn.get();
	_constraints.want_takeoff = false;
}

bool FlightTask::_checkTakeoff()
{
	const float hagl_min = _sub_vehicle_local_position.get().hagl_min;
	const float min_altitude = isfinite(hagl_min) ? hagl_min + kTakeoffHaglMargin : kTakeoffMinAltitude;

	const bool position_triggers = isfinite(_position_setpoint(2))
				       && _position_setpoint(2) < _position(2) - min_altitude;
	const bool velocity_triggers = isfinite(_velocity_setpoint(2)) && _velocity_setpoint(2) < -kTakeoffClimbRate;
	return position_triggers || velocity_triggers;
}
