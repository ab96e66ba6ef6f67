/*
 * The automatic flight task (see FlightTaskAuto.hpp).
 */
#include "FlightTaskAuto.hpp"

#include <lib/geo/geo.h>
#include <lib/mathlib/math/Functions.hpp>
#include <lib/mathlib/math/TrajMath.hpp>

#include <algorithm>
#include <float.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
constexpr float kGearUpHeight = 2.f;               // m above ground
constexpr float kIdleDownAcceleration = 100.f;     // m/s^2: no thrust at all
constexpr float kTargetChange = 0.001f;            // m, a new target
constexpr float kEmergencyBrakingFactor = 1.3f;    // of the speed limits
constexpr float kBrakingStoppedVz = 0.01f;         // m/s
constexpr float kBrakingStoppedVxySquared = 1e-4f; // (m/s)^2
constexpr float kConstraintMargin = 1.2f;          // of the automatic vertical speeds
constexpr float kReActivateDescent = 0.7f;         // m/s, the trajectory's start while waiting for takeoff
constexpr float kMinNudgeSpeed = 0.5f;             // m/s
constexpr float kHeadingMinSpeed = 0.1f;           // m/s, to head along the trajectory
constexpr float kHeadingMinDistance = 2.f;         // m to the target, to head along the trajectory
constexpr float kHeadingMinVector = 0.001f;        // m

/* Distance from p along the unit vector u to the circle of radius r around c; NaN when the
 * ray does not meet it or u is zero. */
float distanceToCircle(const Vector2f &p, const Vector2f &c, float r, const Vector2f &u)
{
	if (u.norm_squared() < FLT_EPSILON) {
		return NAN;
	}

	// Solves |d + t*u| = r for t and takes the larger root, the point where the ray leaves the
	// circle. With r = 10 and p 6 m north of c, heading north gives b = 6, a discriminant of 36 -
	// (36 - 100) = 100 and a distance of 4 m; heading south gives b = -6 and 16 m.
	const Vector2f d = p - c;
	const float b = d.dot(u);
	const float discriminant = b * b - (d.norm_squared() - r * r);

	if (discriminant < 0.f) {
		return NAN;
	}

	return -b + sqrtf(discriminant);
}
} // namespace

// NaN marks a waypoint as not set yet. The first _evaluateTriplets() with a valid triplet sees the
// non-finite _triplet_target and takes the new one over, and _updateTrajConstraints() uses the
// descent limits while the unsmoothed velocity is still NaN.
FlightTaskAuto::FlightTaskAuto()
{
	_prev_prev_wp.setNaN();
	_prev_wp.setNaN();
	_target.setNaN();
	_next_wp.setNaN();
	_triplet_prev_wp.setNaN();
	_triplet_target.setNaN();
	_triplet_next_wp.setNaN();
	_closest_pt.setNaN();
	_unsmoothed_velocity_setpoint.setNaN();
	_land_position.setNaN();
	_initial_land_position.setNaN();
	// A newly created task takes the two landing heights as they are.
	_land_alt1 = _param_mpc_land_alt1.get();
}

void FlightTaskAuto::updateParams()
{
	FlightTask::updateParams();
	// Keeps the upper height at or above MPC_LAND_ALT2, because _getLandSpeed() interpolates
	// between the two and needs them in ascending order.
	_land_alt1 = std::max(_param_mpc_land_alt1.get(), _param_mpc_land_alt2.get());
}

void FlightTaskAuto::overrideCruiseSpeed(float cruise_speed_m_s)
{
	// The time stamp decides between this speed and the one in the triplet: _evaluateTriplets()
	// takes the triplet's cruising speed only if that triplet is newer than the override. The
	// result is still capped at MPC_XY_VEL_MAX there.
	_mc_cruise_speed = cruise_speed_m_s;
	_time_last_cruise_speed_override = hrt_absolute_time();
}

bool FlightTaskAuto::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);

	_position_setpoint = _position;
	_velocity_setpoint = _velocity;
	_yaw_setpoint = _yaw;
	_yawspeed_setpoint = 0.f;

	// Continue from the previous task's setpoints, or from the state where it had none.
	Vector3f accel_prev(last_setpoint.acceleration);
	Vector3f vel_prev(last_setpoint.velocity);
	Vector3f pos_prev(last_setpoint.position);

	// Each axis is checked by itself, since a task may have controlled some axes and left others
	// NaN. A last setpoint with only a vertical velocity, for example, keeps that value and takes
	// the two horizontal ones from the estimate.
	for (int i = 0; i < 3; i++) {
		if (!isfinite(accel_prev(i))) { accel_prev(i) = 0.f; }

		if (!isfinite(vel_prev(i))) { vel_prev(i) = _velocity(i); }

		if (!isfinite(pos_prev(i))) { pos_prev(i) = _position(i); }
	}

	// Seeding the trajectory with the last setpoints rather than the state keeps the output
	// continuous over a task switch, even when the vehicle lags behind its setpoint.
	_position_smoothing.reset(accel_prev, vel_prev, pos_prev);

	_yaw_setpoint_previous = last_setpoint.yaw;
	_heading_smoothing.reset(isfinite(last_setpoint.yaw) ? last_setpoint.yaw : _yaw,
				 isfinite(last_setpoint.yawspeed) ? last_setpoint.yawspeed : 0.f);

	_updateTrajConstraints();
	_is_emergency_braking_active = false;
	// With the time back at zero, an override from an earlier run no longer holds back the
	// cruising speed of the current triplet.
	_time_last_cruise_speed_override = 0;
	return ret;
}

void FlightTaskAuto::reActivate()
{
	FlightTask::reActivate();
	// Start the trajectory slightly descending, so that it does not climb before takeoff.
	_position_smoothing.reset(Vector3f(0.f, 0.f, 0.f), Vector3f(0.f, 0.f, kReActivateDescent), _position);
}

bool FlightTaskAuto::updateInitialize()
{
	bool ret = FlightTask::updateInitialize();
	_sticks.checkAndUpdateStickInputs();
	_sub_triplet_setpoint.update();

	// The order matters: the triplet is projected with the reference that
	// _evaluateGlobalReference() sets up, and the short-circuit skips both steps as soon as the
	// estimate is not finite.
	ret = ret && _position.isAllFinite() && _velocity.isAllFinite();
	ret = ret && _evaluateGlobalReference();
	ret = ret && _evaluateTriplets();
	return ret;
}

bool FlightTaskAuto::_evaluateGlobalReference()
{
	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();
	// Without a global estimate the reference falls back to zero instead of failing, so a
	// local-only position is accepted here. Only a non-finite reference makes the update fail.
	const double ref_lat = lpos.xy_global ? lpos.ref_lat : 0.0;
	const double ref_lon = lpos.xy_global ? lpos.ref_lon : 0.0;
	const float ref_alt = lpos.z_global ? lpos.ref_alt : 0.f;

	if (!isfinite(ref_lat) || !isfinite(ref_lon) || !isfinite(ref_alt)) {
		return false;
	}

	// The projection is set up again only when the origin moves. The exact comparison is intended
	// for that, as the values are copies of the same published fields.
	if (!_reference_position.isInitialized() || ref_lat != _reference_lat || ref_lon != _reference_lon) {
		_reference_position.initReference(ref_lat, ref_lon, _time_stamp_current);
		_reference_lat = ref_lat;
		_reference_lon = ref_lon;
	}

	_reference_altitude = ref_alt;
	return true;
}

Vector3f FlightTaskAuto::_projectToLocal(const position_setpoint_s &setpoint) const
{
	Vector3f local;
	_reference_position.project(setpoint.lat, setpoint.lon, local(0), local(1));
	// Local z points down: with the reference at 500 m, a setpoint at 520 m becomes z = -20.
	local(2) = _reference_altitude - setpoint.alt;
	return local;
}

bool FlightTaskAuto::_evaluateTriplets()
{
	const position_setpoint_triplet_s &triplet = _sub_triplet_setpoint.get();

	if (!triplet.current.valid || !isfinite(triplet.current.alt)) {
		// Nothing to follow: hold where the vehicle is.
		_triplet_target = _position;
		_triplet_next_wp = _position;
		_triplet_prev_wp = _position;
		_prev_prev_wp = _position;
		_type = WaypointType::loiter;
		_yaw_setpoint = _yaw;
		_yawspeed_setpoint = NAN;
		_target_acceptance_radius = triplet.current.acceptance_radius;
		_updateInternalWaypoints();
		return true;
	}

	_type = static_cast<WaypointType>(triplet.current.type);

	if (isfinite(triplet.current.cruising_speed) && triplet.timestamp > _time_last_cruise_speed_override) {
		_mc_cruise_speed = triplet.current.cruising_speed;
	}

	// A missing, zero or negative speed falls back to MPC_XY_CRUISE. The cap that follows holds
	// for every source, so 20 m/s with a limit of 12 m/s gives 12.
	if (!isfinite(_mc_cruise_speed) || _mc_cruise_speed < FLT_EPSILON) {
		_mc_cruise_speed = _param_mpc_xy_cruise.get();
	}

	_mc_cruise_speed = std::min(_mc_cruise_speed, _param_mpc_xy_vel_max.get());

	Vector3f new_target;

	if (isfinite(triplet.current.lat) && isfinite(triplet.current.lon)) {
		_reference_position.project(triplet.current.lat, triplet.current.lon, new_target(0), new_target(1));
		// Releases the held position, so that a later height-only setpoint locks onto where the
		// vehicle is then, not onto an old place.
		_lock_position_xy.setNaN();

	} else {
		// Only a height: keep the horizontal position of the first such cycle.
		if (!_lock_position_xy.isAllFinite()) {
			_lock_position_xy = Vector2f(_position(0), _position(1));
		}

		new_target(0) = _lock_position_xy(0);
		new_target(1) = _lock_position_xy(1);
	}

	new_target(2) = _reference_altitude - triplet.current.alt;

	// A previous or next waypoint can appear or vanish while the target stays the same, for
	// example when the navigator fills in the next one late. The leg has to be rebuilt then too.
	const bool validity_changed = _prev_was_valid != triplet.previous.valid || _next_was_valid != triplet.next.valid;
	const bool target_changed = !_triplet_target.isAllFinite()
				    || fabsf(_triplet_target(0) - new_target(0)) >= kTargetChange
				    || fabsf(_triplet_target(1) - new_target(1)) >= kTargetChange
				    || fabsf(_triplet_target(2) - new_target(2)) >= kTargetChange;
	const bool triplet_update = target_changed || validity_changed;

	if (triplet_update) {
		_triplet_target = new_target;
		_target_acceptance_radius = triplet.current.acceptance_radius;

		if (!isfinite(_triplet_target(0)) || !isfinite(_triplet_target(1))) {
			_triplet_target(0) = _position(0);
			_triplet_target(1) = _position(1);
		}

		if (!isfinite(_triplet_target(2))) {
			_triplet_target(2) = _position(2);
		}

		// Has to run before _triplet_prev_wp is overwritten below, or the start of the old leg is
		// lost.
		_prev_prev_wp = _triplet_prev_wp;

		const position_setpoint_s &previous = triplet.previous;

		if (previous.valid && isfinite(previous.lat) && isfinite(previous.lon) && isfinite(previous.alt)) {
			_triplet_prev_wp = _projectToLocal(previous);

		} else {
			// With the previous waypoint on the target the leg has no direction, so
			// _getCurrentState() returns State::none and the vehicle heads for the target
			// directly.
			_triplet_prev_wp = _triplet_target;
		}

		const position_setpoint_s &next = triplet.next;

		// A loiter point ends the path. Setting the next waypoint equal to the target leaves the
		// smoothing no further leg to carry speed into.
		if (_type != WaypointType::loiter && next.valid && isfinite(next.lat) && isfinite(next.lon)
		    && isfinite(next.alt)) {
			_triplet_next_wp = _projectToLocal(next);

		} else {
			_triplet_next_wp = _triplet_target;
		}

		_prev_was_valid = previous.valid;
		_next_was_valid = next.valid;
	}

	// A heading the navigator asks for wins over the wind.
	_weathervane.setNavigatorForceDisabled(isfinite(triplet.current.yaw));

	const State previous_state = _current_state;
	_current_state = _getCurrentState();

	// The off-track state is refreshed in each cycle because its target, the closest point on the
	// leg, moves along with the vehicle. The other states keep the _prev_wp they stored on entry
	// until the triplet or the state changes.
	if (triplet_update || _current_state != previous_state || _current_state == State::offtrack) {
		_updateInternalWaypoints();
	}

	_weathervane.update();

	if (_weathervane.isActive()) {
		// NaN heading with a finite rate hands yaw over to rate control. The rate is zero while
		// the last horizontal velocity setpoint exceeds half the cruise speed: with 5 m/s cruise,
		// above 2.5 m/s.
		_yaw_setpoint = NAN;
		const bool fast = Vector2f(_velocity_setpoint(0), _velocity_setpoint(1)).norm() > 0.5f * _param_mpc_xy_cruise.get();
		_yawspeed_setpoint = fast ? 0.f : _weathervane.getWeathervaneYawrate();

	} else if (_is_yaw_good_for_control) {
		if (isfinite(triplet.current.yaw)) {
			_yaw_setpoint = triplet.current.yaw;
			_yawspeed_setpoint = NAN;

		} else {
			_set_heading_from_mode();
		}

	} else {
		// The heading estimate cannot be used, so no heading is requested and the rate is held at
		// zero. Dropping the lock makes _set_heading_from_mode() pick a fresh heading afterwards.
		_yaw_setpoint = NAN;
		_yawspeed_setpoint = 0.f;
		_yaw_lock = false;
	}

	return true;
}

// Places the vehicle relative to the leg by projecting onto its unit vector. Take a leg from north
// 0 to north 100 and a radius of 10: at north 103 the target is behind, at north -20 the previous
// waypoint is in front, and at north 50, east 15 the vehicle is off track (225 > 100) with the
// closest point at north 50, east 0. The order of the checks matters, as the off-track test
// measures to the infinite line and not to the leg's ends.
FlightTaskAuto::State FlightTaskAuto::_getCurrentState()
{
	const Vector3f u_prev_to_target = (_triplet_target - _triplet_prev_wp).unit_or_zero();
	const Vector3f pos_to_target = _triplet_target - _position;
	const Vector3f prev_to_pos = _position - _triplet_prev_wp;
	_closest_pt = _triplet_prev_wp + u_prev_to_target * prev_to_pos.dot(u_prev_to_target);
	const float radius_squared = _target_acceptance_radius * _target_acceptance_radius;

	if (u_prev_to_target.norm_squared() <= 1.4210855e-14f) {
		return State::none;
	}

	if (u_prev_to_target.dot(pos_to_target) < 0.f) {
		return State::target_behind;
	}

	if (u_prev_to_target.dot(prev_to_pos) < 0.f && prev_to_pos.norm_squared() > radius_squared) {
		return State::previous_infront;
	}

	// A landing does not go back to the leg: the closest point includes the height, so the vehicle
	// would be sent to a point on the line instead of down.
	if (_type == WaypointType::land) {
		return State::none;
	}

	if ((_position - _closest_pt).norm_squared() > radius_squared) {
		return State::offtrack;
	}

	return State::none;
}

void FlightTaskAuto::_updateInternalWaypoints()
{
	switch (_current_state) {
	case State::offtrack:
		// The real target becomes the next waypoint, so that the trajectory joins the leg at the
		// closest point and can turn towards the target without planning to end there.
		_next_wp = _triplet_target;
		_target = _closest_pt;
		_prev_wp = _position;
		break;

	case State::target_behind:
		_target = _triplet_target;
		_prev_wp = _position;
		_next_wp = _triplet_next_wp;
		break;

	case State::previous_infront:
		// Flies to the start of the leg first and has the target follow, so the leg itself is
		// still flown.
		_next_wp = _triplet_target;
		_target = _triplet_prev_wp;
		_prev_wp = _position;
		break;

	case State::none:
	default:
		_target = _triplet_target;
		_prev_wp = _triplet_prev_wp;
		_next_wp = _triplet_next_wp;
		break;
	}
}

void FlightTaskAuto::_set_heading_from_mode()
{
	Vector2f v;
	const home_position_s &home = _sub_home_position.get();
	const Vector2f position_xy(_position(0), _position(1));

	switch (static_cast<yaw_mode>(_param_mpc_yaw_mode.get())) {
	case yaw_mode::towards_waypoint:
	case yaw_mode::towards_waypoint_yaw_first:
		v = Vector2f(_target(0), _target(1)) - position_xy;
		break;

	case yaw_mode::towards_home:
		v = home.valid_lpos ? Vector2f(home.x, home.y) - position_xy : Vector2f(0.f, 0.f);
		break;

	case yaw_mode::away_from_home:
		v = home.valid_lpos ? position_xy - Vector2f(home.x, home.y) : Vector2f(0.f, 0.f);
		break;

	case yaw_mode::along_trajectory:
		// NaN, unlike the zero vector, means that the heading is left to update(), which takes it
		// from the smoothed velocity. A zero vector lands in the branch that keeps the present
		// heading.
		v = Vector2f(NAN, NAN);
		break;

	default:
		v = Vector2f(0.f, 0.f);
		break;
	}

	if (v.isAllFinite()) {
		// Inside the acceptance radius the bearing to a point swings quickly with small movements,
		// so it is not followed there. The lock makes the heading be captured once and not again
		// in each cycle, which would let it drift with the vehicle.
		if (v.norm_squared() > _target_acceptance_radius * _target_acceptance_radius && v.norm() > kHeadingMinVector) {
			_yaw_setpoint = atan2f(v(1), v(0));
			_yaw_lock = true;

		} else if (!_yaw_lock) {
			// Close to the target: keep the heading the vehicle has.
			_yaw_setpoint = _yaw;
			_yaw_lock = true;
		}

	} else {
		_yaw_lock = false;
		_yaw_setpoint = NAN;
	}

	_yawspeed_setpoint = NAN;
}

bool FlightTaskAuto::update()
{
	const bool ret = FlightTask::update();
	// Has to come before _updateTrajConstraints(), which only raises the vertical limits set here.
	_setDefaultConstraints();

	if (_type_previous == WaypointType::idle) {
		_acceleration_setpoint.setNaN();
	}

	// Runs before the switch, so that a landing that begins above this height still gets its gear
	// down from _prepareLandSetpoints().
	if (_dist_to_ground > kGearUpHeight) {
		_gear.landing_gear = landing_gear_s::GEAR_UP;
	}

	switch (_type) {
	case WaypointType::velocity: {
			_position_setpoint = Vector3f(NAN, NAN, _position(2));
			// Keeps the present direction of travel and changes just the speed. At standstill the
			// direction is the zero vector, and so is the horizontal velocity setpoint.
			const Vector2f direction = Vector2f(_velocity(0), _velocity(1)).unit_or_zero();
			_velocity_setpoint = Vector3f(direction(0) * _mc_cruise_speed, direction(1) * _mc_cruise_speed, NAN);
			break;
		}

	case WaypointType::loiter:
		if (_param_mpc_land_rc_help.get() && _sticks.isAvailable()) {
			rcHelpModifyYaw(_yaw_setpoint);
		}

		_position_setpoint = _target;
		_velocity_setpoint.setNaN();
		break;

	case WaypointType::land:
		_prepareLandSetpoints();
		break;

	case WaypointType::idle:
		_position_setpoint.setNaN();
		_velocity_setpoint.setNaN();
		_acceleration_setpoint = Vector3f(0.f, 0.f, kIdleDownAcceleration);
		break;

	case WaypointType::position:
	case WaypointType::takeoff:
	default:
		_position_setpoint = _target;
		_velocity_setpoint.setNaN();
		break;
	}

	// Comes before _updateTrajConstraints(), which picks its limits by the braking flag, and
	// before the flag is used to force zero velocity.
	_checkEmergencyBraking();

	Vector3f waypoints[3] {_prev_wp, _position_setpoint, _next_wp};

	if (_isTargetModified()) {
		// Landing nudges and the like move the setpoint off the target: no corner to plan for.
		waypoints[2] = waypoints[1] = _position_setpoint;
	}

	// The alignment is that of the last cycle, since _smoothYaw() runs at the end, unless
	// rcHelpModifyYaw() has set it in this one. The vehicle waits in place until the heading is
	// close enough.
	const bool wait_for_yaw = _param_mpc_yaw_mode.get() == static_cast<int32_t>(yaw_mode::towards_waypoint_yaw_first)
				  && !_yaw_sp_aligned;
	const bool force_zero_velocity = wait_for_yaw || _is_emergency_braking_active;

	_updateTrajConstraints();

	PositionSmoothing::PositionSmoothingSetpoints smoothed;
	_position_smoothing.generateSetpoints(_position, waypoints, _velocity_setpoint, _deltatime, force_zero_velocity,
					      smoothed);
	_jerk_setpoint = smoothed.jerk;
	_acceleration_setpoint = smoothed.acceleration;
	_velocity_setpoint = smoothed.velocity;
	_position_setpoint = smoothed.position;
	_unsmoothed_velocity_setpoint = smoothed.unsmoothed_velocity;

	// Uses the unsmoothed velocity, so that the wish to climb shows before the smoothed trajectory
	// has built up speed. Up is negative z.
	_want_takeoff = _unsmoothed_velocity_setpoint(2) < -kTakeoffClimbRate;

	// Both NaN means that nothing has chosen a yaw, as in the along-trajectory mode. When slow or
	// near the target the direction of the velocity says little, so the last heading is kept.
	if (!isfinite(_yaw_setpoint) && !isfinite(_yawspeed_setpoint)) {
		const Vector2f velocity_xy(_velocity_setpoint(0), _velocity_setpoint(1));
		const Vector2f to_target(_target(0) - _position(0), _target(1) - _position(1));

		if (velocity_xy.norm() > kHeadingMinSpeed && to_target.norm() > kHeadingMinDistance) {
			_yaw_setpoint = atan2f(velocity_xy(1), velocity_xy(0));

		} else {
			_yaw_setpoint = _yaw_setpoint_previous;
		}
	}

	_type_previous = _type;
	_smoothYaw();
	_constraints.want_takeoff = _want_takeoff;
	return ret;
}

bool FlightTaskAuto::_isTargetModified() const
{
	// A NaN horizontal setpoint makes dx or dy NaN, and the comparison is then false: an axis
	// without a position setpoint does not count as modified.
	const float dx = _target(0) - _position_setpoint(0);
	const float dy = _target(1) - _position_setpoint(1);
	const bool xy_modified = (dx * dx + dy * dy) > FLT_EPSILON;
	const bool z_modified = isfinite(_position_setpoint(2)) && fabsf(_target(2) - _position_setpoint(2)) > FLT_EPSILON;
	return xy_modified || z_modified;
}

void FlightTaskAuto::_updateTrajConstraints()
{
	_position_smoothing.setMaxAllowedHorizontalError(_param_mpc_xy_err_max.get());
	_position_smoothing.setVerticalAcceptanceRadius(_param_nav_mc_alt_rad.get());
	_position_smoothing.setCruiseSpeed(_mc_cruise_speed);
	_position_smoothing.setHorizontalTrajectoryGain(_param_mpc_xy_traj_p.get());
	_position_smoothing.setTargetAcceptanceRadius(_target_acceptance_radius);

	_position_smoothing.setMaxAccelerationXY(_param_mpc_acc_hor.get());
	_position_smoothing.setMaxVelocityXY(_param_mpc_xy_vel_max.get());
	_position_smoothing.setMaxJerk(_param_mpc_jerk_auto.get());

	// The vertical speed limits are raised to the present trajectory speed. Without that, the
	// limits would cut the setpoint below the speed the trajectory is still braking from.
	if (_is_emergency_braking_active) {
		// Stop with up to 1 g, and let the controller follow the fast trajectory meanwhile.
		_position_smoothing.setMaxAccelerationXY(CONSTANTS_STANDARD_GRAVITY);
		_position_smoothing.setMaxAccelerationZ(CONSTANTS_STANDARD_GRAVITY);
		_position_smoothing.setMaxJerk(CONSTANTS_STANDARD_GRAVITY);
		const float vz = fabsf(_position_smoothing.getCurrentVelocityZ());
		_constraints.speed_down = std::max(vz, _constraints.speed_down);
		_constraints.speed_up = std::max(vz, _constraints.speed_up);

	} else if (_unsmoothed_velocity_setpoint(2) < 0.f) {
		float z_accel_constraint = _param_mpc_acc_up_max.get();
		float z_vel_constraint = _param_mpc_z_v_auto_up.get();

		if (_type == WaypointType::takeoff && _dist_to_ground < _land_alt1) {
			// Leave the ground gently, as the motors ramp up.
			z_vel_constraint = _param_mpc_tko_speed.get();
			// Reaches the takeoff speed over the ramp time at the soonest: 1.5 m/s over 3 s allows
			// 0.5 m/s^2, unless MPC_ACC_UP_MAX is lower still.
			z_accel_constraint = std::min(z_accel_constraint, _param_mpc_tko_speed.get() / _param_mpc_tko_ramp_t.get());
			// The trajectory may not start below the vehicle while it ramps up.
			_position_smoothing.forceSetPosition(Vector3f(NAN, NAN, _position(2)));
		}

		_position_smoothing.setMaxVelocityZ(z_vel_constraint);
		_position_smoothing.setMaxAccelerationZ(z_accel_constraint);

	} else {
		_position_smoothing.setMaxAccelerationZ(_param_mpc_acc_down_max.get());
		_position_smoothing.setMaxVelocityZ(_param_mpc_z_v_auto_dn.get());
	}

	// Room for the vertical position loop's corrections on top of the trajectory.
	_constraints.speed_down = std::max(_constraints.speed_down, kConstraintMargin * _param_mpc_z_v_auto_dn.get());
	_constraints.speed_up = std::max(_constraints.speed_up, kConstraintMargin * _param_mpc_z_v_auto_up.get());
}

void FlightTaskAuto::_checkEmergencyBraking()
{
	const float vz = _position_smoothing.getCurrentVelocityZ();
	const Vector2f vxy = _position_smoothing.getCurrentVelocityXY();

	// Starts at 1.3 times a limit, for example 15.6 m/s for a limit of 12, and ends only when the
	// trajectory has almost stopped, at 0.01 m/s vertically and horizontally. The wide gap keeps
	// braking from switching on and off around the limit.
	if (!_is_emergency_braking_active) {
		if (vz > kEmergencyBrakingFactor * _param_mpc_z_vel_max_dn.get()
		    || vz < -kEmergencyBrakingFactor * _param_mpc_z_vel_max_up.get()
		    || vxy.norm() > kEmergencyBrakingFactor * _param_mpc_xy_vel_max.get()) {
			_is_emergency_braking_active = true;
		}

	} else if (fabsf(vz) < kBrakingStoppedVz && vxy.norm_squared() <= kBrakingStoppedVxySquared) {
		_is_emergency_braking_active = false;
	}
}

float FlightTaskAuto::_getLandSpeed() const
{
	// The crawl speed needs a finite distance to the bottom; without one the descent goes on at
	// the interpolated speed down to the ground.
	if (isfinite(_dist_to_bottom) && _dist_to_bottom <= _param_mpc_land_alt3.get()) {
		return _param_mpc_land_crawl_speed.get();
	}

	// Slows down linearly between the two heights. With 5 m and 10 m, 0.7 m/s and 1.5 m/s, a
	// height of 7.5 m gives 1.1 m/s.
	return math::interpolate(_dist_to_ground, _param_mpc_land_alt2.get(), _land_alt1,
				 _param_mpc_land_speed.get(), _param_mpc_z_vel_max_dn.get());
}

void FlightTaskAuto::_prepareLandSetpoints()
{
	_velocity_setpoint.setNaN();
	float land_speed = _getLandSpeed();

	// The first cycle of a landing fixes the heading and the centre of the nudging circle. Both
	// have to outlast the cycle: re-centring on each one would let the circle move along with the
	// vehicle.
	if (_type_previous != WaypointType::land) {
		_land_heading = _yaw_setpoint;
		_stick_acceleration_xy.resetPosition(Vector2f(_target(0), _target(1)));
		_initial_land_position = Vector3f(_target(0), _target(1), NAN);
	}

	// The NaN height leaves the vertical axis to the velocity setpoint below, so the vehicle
	// descends until it meets the ground instead of stopping at a height.
	_land_position = Vector3f(_target(0), _target(1), NAN);

	if (_param_mpc_land_rc_help.get() && _sticks.isAvailable()) {
		// Full throttle up stops the descent, full down doubles it.
		land_speed *= 1.f - _sticks.getThrottleZeroCenteredExpo(kStickExpo);

		Vector2f sticks_xy = _sticks.getPitchRollExpo();

		// While the vehicle is nudged, the landing heading becomes the one sent out last, so that
		// it does not turn away under the pilot's hands.
		if (sticks_xy.norm_squared() > FLT_EPSILON) {
			_land_heading = _yaw_setpoint_previous;
		}

		rcHelpModifyYaw(_land_heading);

		// Nudging may not leave the circle of MPC_LAND_RADIUS around where the landing began.
		Vector2f sticks_ne = sticks_xy;
		// The stick vector is in the heading frame, while the circle is in north/east, so a
		// rotated copy is used for the distance. The unrotated sticks go on to the acceleration
		// generator, which is given the heading itself.
		Sticks::rotateIntoHeadingFrameXY(sticks_ne, _yaw, _land_heading);
		const float distance = distanceToCircle(Vector2f(_position(0), _position(1)),
							Vector2f(_initial_land_position(0), _initial_land_position(1)),
							_param_mpc_land_radius.get(), sticks_ne.unit_or_zero());
		float max_speed = 0.f;

		if (isfinite(distance)) {
			// The speed from which the vehicle can still stop within the remaining distance, so it
			// falls as the edge comes closer. Below 0.5 m/s the stick is ignored. Centred sticks
			// give a NaN distance and end up with zero speed as well.
			max_speed = math::trajectory::computeMaxSpeedFromDistance(_stick_acceleration_xy.getMaxJerk(),
					_stick_acceleration_xy.getMaxAcceleration(), distance, 0.f);

			if (max_speed < kMinNudgeSpeed) {
				sticks_xy.setZero();
			}

		} else {
			sticks_xy.setZero();
		}

		_stick_acceleration_xy.setVelocityConstraint(max_speed);
		_stick_acceleration_xy.generateSetpoints(sticks_xy, _yaw, _land_heading, _position,
				Vector2f(_velocity_setpoint_feedback(0), _velocity_setpoint_feedback(1)), _deltatime);
		_stick_acceleration_xy.getSetpoints(_land_position, _velocity_setpoint, _acceleration_setpoint);

	} else if (!isfinite(_land_position(0))) {
		_land_position(0) = _position(0);
		_land_position(1) = _position(1);
	}

	_position_setpoint = _land_position;
	// Set after the stick setpoints have been read, so that the descent speed is the final word on
	// the vertical axis. Positive is down.
	_velocity_setpoint(2) = land_speed;
	_yaw_setpoint = _land_heading;
	_gear.landing_gear = landing_gear_s::GEAR_DOWN;
}

void FlightTaskAuto::rcHelpModifyYaw(float &yaw_sp)
{
	const float yaw_stick = _sticks.getYawExpo(kStickExpo);

	// With a centred stick the weathervane keeps its yaw rate; moving the stick takes yaw over
	// from it.
	if (_weathervane.isActive() && fabsf(yaw_stick) < FLT_EPSILON) {
		return;
	}

	_stick_yaw.generateYawSetpoint(_yawspeed_setpoint, yaw_sp, yaw_stick, _yaw, _deltatime);
	// The pilot has chosen the heading, so the yaw-first mode must not hold the vehicle back for
	// it in this cycle.
	_yaw_sp_aligned = true;
}

void FlightTaskAuto::_smoothYaw()
{
	const float rate_limit = math::radians(_param_mpc_yawrauto_max.get());
	_heading_smoothing.setMaxHeadingRate(rate_limit);
	_heading_smoothing.setMaxHeadingAccel(math::radians(_param_mpc_yawrauto_acc.get()));

	_yaw_sp_aligned = true;

	if (isfinite(_yaw_setpoint)) {
		const float requested = _yaw_setpoint;
		_heading_smoothing.update(requested, _deltatime);
		_yaw_setpoint = _heading_smoothing.getSmoothedHeading();
		_yawspeed_setpoint = _heading_smoothing.getSmoothedHeadingRate();
		// Compares the request with the smoothed heading, not with the vehicle's. The wrap makes
		// 179 and -179 degrees differ by 2 degrees instead of 358.
		_yaw_sp_aligned = fabsf(matrix::wrap_pi(requested - _yaw_setpoint)) < math::radians(_param_mis_yaw_err.get());

	} else {
		// Without a heading setpoint the smoothing follows the vehicle, so that a later setpoint
		// starts turning from the actual heading and not from an old one.
		_heading_smoothing.reset(_yaw, 0.f);
	}

	// Stored after the smoothing, as landing, the fallback in update() and the heading reset
	// handler all build on the value that was really sent out.
	_yaw_setpoint_previous = _yaw_setpoint;

	if (isfinite(_yawspeed_setpoint)) {
		// A turn at the full rate is still under way, so it does not count as aligned even when
		// the heading error is small.
		_yaw_sp_aligned = _yaw_sp_aligned && fabsf(_yawspeed_setpoint) < rate_limit;
	}
}

void FlightTaskAuto::_ekfResetHandlerPositionXY(const Vector2f &delta_xy)
{
	(void)delta_xy;
	// The estimate has already jumped, so the trajectory is put onto the new position and the
	// delta is not needed. Otherwise the jump would look like a tracking error to fly off. NaN
	// leaves the height alone.
	_position_smoothing.forceSetPosition(Vector3f(_position(0), _position(1), NAN));
}

void FlightTaskAuto::_ekfResetHandlerVelocityXY(const Vector2f &delta_vxy)
{
	(void)delta_vxy;
	_position_smoothing.forceSetVelocity(Vector3f(_velocity(0), _velocity(1), NAN));
}

void FlightTaskAuto::_ekfResetHandlerPositionZ(float delta_z)
{
	(void)delta_z;
	_position_smoothing.forceSetPosition(Vector3f(NAN, NAN, _position(2)));
}

void FlightTaskAuto::_ekfResetHandlerVelocityZ(float delta_vz)
{
	(void)delta_vz;
	_position_smoothing.forceSetVelocity(Vector3f(NAN, NAN, _velocity(2)));
}

void FlightTaskAuto::_ekfResetHandlerHeading(float delta_psi)
{
	// Shifts the headings by the jump instead of setting them to the estimate, so the turn in
	// progress keeps its remaining angle and its rate. The wrap keeps the sum in range: 170
	// degrees plus 20 becomes -170.
	_yaw_setpoint_previous = matrix::wrap_pi(_yaw_setpoint_previous + delta_psi);
	_heading_smoothing.reset(matrix::wrap_pi(_heading_smoothing.getSmoothedHeading() + delta_psi),
				 _heading_smoothing.getSmoothedHeadingRate());
}
