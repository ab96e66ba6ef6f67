/*
 * The orbit task (see FlightTaskOrbit.hpp).
 */
#define MODULE_NAME "flight_mode_manager"

#include "FlightTaskOrbit.hpp"

#include <lib/geo/position_validity.h>

#include <lib/mathlib/math/Functions.hpp>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
constexpr float kDegToRad = 0.017453292f;
// Closer to the centre than this the direction to it is unknown.
constexpr float kMinCenterDistance = 1e-3f; // m
constexpr float kMinUnitLength = 1e-5f;
} // namespace

FlightTaskOrbit::FlightTaskOrbit()
{
	_sticks_data_required = false;
	_center.setNaN();
}

void FlightTaskOrbit::updateParams()
{
	FlightTaskManualAltitudeSmoothVel::updateParams();
	// Both values are passed by reference and changed in place, so a lowered limit takes hold
	// without a new command.
	_sanitizeParams(_orbit_radius, _orbit_velocity);
}

bool FlightTaskOrbit::activate(const trajectory_setpoint_s &last_setpoint)
{
	// The altitude behaviour of altitude mode, but its vertical trajectory starts only once the
	// vehicle is on the circle: the approach flies the height.
	const bool ret = FlightTaskManualAltitude::activate(last_setpoint);

	// Defaults for an orbit without a command: 1 m radius at 1 m/s clockwise around the activation
	// position. A command has to be applied after activate(), which would otherwise overwrite it.
	_currently_orbiting = false;
	_orbit_velocity = 1.f;
	_orbit_radius = 1.f;
	_started_clockwise = true;
	_center = _position;
	_initial_heading = _yaw;
	_yaw_behaviour = _param_mc_orbit_yaw_mod.get();
	_heading_smoothing.reset(isfinite(last_setpoint.yaw) ? last_setpoint.yaw : _yaw,
				 isfinite(last_setpoint.yawspeed) ? last_setpoint.yawspeed : 0.f);
	_slew_rate_velocity.setSlewRate(_param_mpc_acc_hor.get());

	Vector3f acceleration;
	Vector3f velocity;
	Vector3f position;

	// The approach continues from the previous task's setpoints so that it starts without a jump.
	// Where one is not finite, the acceleration falls back to zero, and velocity and position to
	// the current estimate.
	for (int i = 0; i < 3; i++) {
		acceleration(i) = isfinite(last_setpoint.acceleration[i]) ? last_setpoint.acceleration[i] : 0.f;
		velocity(i) = isfinite(last_setpoint.velocity[i]) ? last_setpoint.velocity[i] : _velocity(i);
		position(i) = isfinite(last_setpoint.position[i]) ? last_setpoint.position[i] : _position(i);
	}

	_position_smoothing.reset(acceleration, velocity, position);
	_in_circle_approach = true;

	return ret && _position.isAllFinite() && _velocity.isAllFinite();
}

bool FlightTaskOrbit::applyCommandParameters(const vehicle_command_s &command, bool &success)
{
	if (command.command != vehicle_command_s::VEHICLE_CMD_DO_ORBIT) {
		// False tells the caller that the command was not handled; success is left as the caller
		// set it.
		return false;
	}

	success = true;

	// A centre that is no place on the earth is refused (and answered) by the commander: the
	// orbit goes on as it was.
	if (geo::command_position_fault(command.param5, command.param6, command.param7) != geo::PositionValue::none) {
		return true;
	}

	// A parameter that is not finite means "keep": radius, direction and speed each start from the
	// current orbit. The sign of param1 carries the direction, its magnitude the radius, so -20
	// with speed 3 gives 20 m and -3 m/s.
	float new_radius = _orbit_radius;
	bool clockwise = _orbit_velocity > 0.f;

	if (isfinite(command.param1)) {
		new_radius = fabsf(command.param1);
		clockwise = command.param1 > 0.f;
	}

	const float speed = isfinite(command.param2) ? command.param2 : fabsf(_orbit_velocity);
	float new_velocity = clockwise ? speed : -speed;

	// The radius is checked here rather than clamped, so that a wrong one is reported. After this
	// check _sanitizeParams() can only lower the speed: 10 m/s on a 10 m radius becomes sqrt(2 *
	// 10) = 4.47 m/s.
	if (new_radius >= _radius_min && new_radius <= _param_mc_orbit_rad_max.get()) {
		_started_clockwise = clockwise;
		_sanitizeParams(new_radius, new_velocity);
		_orbit_radius = new_radius;
		_orbit_velocity = new_velocity;

	} else {
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "Orbit radius limit exceeded\t");
		VYR_WARN("Orbit radius limit exceeded\t");
		/* EVENT
		 * The commanded orbit radius is below 1 m or above MC_ORBIT_RAD_MAX; the orbit is not flown.
		 */
		events::send(events::ID("orbit_radius_exceeded"), events::LogLevel::Alert, "Orbit radius limit exceeded");
		success = false;
	}

	// A behaviour that is no byte keeps the current one (its conversion would be undefined).
	if (command.param3 > -.5f && command.param3 < 255.5f) {
		// Adding 0.5 before the cast rounds to the nearest value, so 4.6 counts as 5. NAN fails
		// both range comparisons above and therefore also keeps the current behaviour.
		if (static_cast<uint8_t>(command.param3 + .5f) != vehicle_command_s::ORBIT_YAW_BEHAVIOUR_UNCHANGED) {
			_yaw_behaviour = static_cast<int>(command.param3);

		} else if (!_currently_orbiting) {
			// Nothing to keep yet: the configured behaviour.
			_yaw_behaviour = _param_mc_orbit_yaw_mod.get();
		}
	}

	// Holding the initial heading refers to the heading at the latest accepted command, not at
	// activation.
	_initial_heading = _yaw;

	// Latitude and longitude count only as a pair. Without a global reference they cannot be
	// turned into local coordinates, so the centre stays and the command fails.
	if (isfinite(command.param5) && isfinite(command.param6)) {
		if (_geo_projection.isInitialized()) {
			_geo_projection.project(command.param5, command.param6, _center(0), _center(1));

		} else {
			success = false;
		}
	}

	if (isfinite(command.param7)) {
		if (_geo_projection.isInitialized() && isfinite(_global_local_alt0)) {
			// Local z points down, so the altitude is subtracted from that of the local origin:
			// origin 400 m and commanded 420 m give z = -20.
			_center(2) = _global_local_alt0 - command.param7;

		} else {
			success = false;
		}
	}

	// An approach already under way needs no restart, because its target is computed anew from
	// centre and radius in each cycle. From the circle, the smoother must be restarted at the
	// present motion.
	if (!_is_position_on_circle() && !_in_circle_approach) {
		_startApproach(_acceleration_setpoint, _velocity_setpoint);
	}

	return true;
}

bool FlightTaskOrbit::update()
{
	_currently_orbiting = true;
	_setTrajectoryLimits();
	// Sticks come before the circle test, so that the test and the setpoints of this cycle use the
	// same radius. They act during the approach as well.
	_adjustParametersByStick();

	// One-way switch: once on the circle, drifting off it is corrected by the radial velocity in
	// _generate_circle_setpoints(). Only a new command or activation starts another approach.
	if (_is_position_on_circle() && _in_circle_approach) {
		_in_circle_approach = false;
		// Along the circle the speed builds up from standstill.
		_slew_rate_velocity.setForcedValue(0.f);
		// The altitude logic takes over from where the approach left the vertical axis.
		const float acceleration_z = isfinite(_acceleration_setpoint(2)) ? _acceleration_setpoint(2) : 0.f;
		// These setpoints are still those of the previous approach cycle. Resetting must happen
		// before the altitude update below, which runs the vertical trajectory from this state.
		const float velocity_z = isfinite(_velocity_setpoint(2)) ? _velocity_setpoint(2) : _velocity(2);
		const float position_z = isfinite(_position_setpoint(2)) ? _position_setpoint(2) : _position(2);
		_smoothing.reset(acceleration_z, velocity_z, position_z);
	}

	bool ret = true;

	if (_in_circle_approach) {
		// Only the estimator-reset bookkeeping of the base; the approach flies the height.
		ret = FlightTask::update();
		_generate_circle_approach_setpoints();

	} else {
		// The altitude task runs first because it also writes yaw and horizontal setpoints; the
		// two calls after it replace those that belong to the orbit.
		ret = FlightTaskManualAltitudeSmoothVel::update();
		_generate_circle_setpoints();
		_generate_circle_yaw_setpoints();
	}

	_heading_smoothing.setMaxHeadingRate(_param_mpc_yawrauto_max.get() * kDegToRad);
	_heading_smoothing.setMaxHeadingAccel(_param_mpc_yawrauto_acc.get() * kDegToRad);

	// Smoothing comes after both branches, so the heading stays continuous when the approach ends
	// and the yaw behaviour takes over.
	if (isfinite(_yaw_setpoint)) {
		_heading_smoothing.update(_yaw_setpoint, _deltatime);
		_yaw_setpoint = _heading_smoothing.getSmoothedHeading();

		if (_in_circle_approach) {
			// On the circle the yaw behaviour has already set the turn rate, so the smoothed rate
			// is used during the approach only.
			_yawspeed_setpoint = _heading_smoothing.getSmoothedHeadingRate();
		}

	} else {
		// Heading not controlled (or turned by the pilot): smooth on from where it is.
		_heading_smoothing.reset(_yaw, isfinite(_yawspeed_setpoint) ? _yawspeed_setpoint : 0.f);
	}

	_publishStatus();
	return ret;
}

void FlightTaskOrbit::_sanitizeParams(float &radius, float &velocity) const
{
	// The radius must be limited first, since the speed limit below depends on it. Shrinking the
	// circle from 20 m to 10 m lowers the top speed from 6.32 to 4.47 m/s.
	radius = math::constrain(radius, _radius_min, _param_mc_orbit_rad_max.get());
	const float max_speed = fabsf(_param_mpc_xy_vel_max.get());
	velocity = math::constrain(velocity, -max_speed, max_speed);

	// Centripetal acceleration v^2 / r kept below its limit.
	if (velocity * velocity >= _acceleration_max * radius) {
		velocity = math::sign(velocity) * sqrtf(_acceleration_max * radius);
	}
}

// True within 2 m of the circle horizontally and within NAV_MC_ALT_RAD of the centre's height. The
// height counts too, so the approach goes on until the vehicle has also climbed or descended.
bool FlightTaskOrbit::_is_position_on_circle() const
{
	const float distance_xy = Vector2f(_position(0) - _center(0), _position(1) - _center(1)).norm();
	return fabsf(distance_xy - _orbit_radius) < _horizontal_acceptance_radius
	       && fabsf(_position(2) - _center(2)) < _param_nav_mc_alt_rad.get();
}

void FlightTaskOrbit::_setTrajectoryLimits()
{
	_position_smoothing.setMaxAllowedHorizontalError(_param_mpc_xy_err_max.get());
	_position_smoothing.setVerticalAcceptanceRadius(_param_nav_mc_alt_rad.get());
	_position_smoothing.setCruiseSpeed(_param_mpc_xy_cruise.get());
	_position_smoothing.setHorizontalTrajectoryGain(_param_mpc_xy_traj_p.get());
	_position_smoothing.setTargetAcceptanceRadius(_horizontal_acceptance_radius);

	_position_smoothing.setMaxAccelerationXY(_param_mpc_acc_hor.get());
	_position_smoothing.setMaxVelocityXY(_param_mpc_xy_vel_max.get());
	_position_smoothing.setMaxJerk(_param_mpc_jerk_auto.get());

	// Negative z velocity is a climb. Zero or NAN, as when there is no vertical setpoint yet,
	// selects the descent limits.
	if (_velocity_setpoint(2) < 0.f) {
		_position_smoothing.setMaxVelocityZ(_param_mpc_z_v_auto_up.get());
		_position_smoothing.setMaxAccelerationZ(_param_mpc_acc_up_max.get());

	} else {
		_position_smoothing.setMaxVelocityZ(_param_mpc_z_v_auto_dn.get());
		_position_smoothing.setMaxAccelerationZ(_param_mpc_acc_down_max.get());
	}
}

// Integrates the sticks over the cycle time: full pitch towards the centre at a cruise speed of 5
// m/s shrinks the radius by 5 m in one second. The speed may pass through zero and reverse the
// orbit.
void FlightTaskOrbit::_adjustParametersByStick()
{
	const Vector2f pitch_roll = _sticks.getPitchRollExpo();
	const float pitch = pitch_roll(0);
	const float roll = pitch_roll(1);
	float radius = _orbit_radius;
	float velocity = _orbit_velocity;

	if (_yaw_behaviour == vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TANGENT_TO_CIRCLE) {
		// Looking along the circle: roll moves in or out, pitch speeds up along the nose.
		const float u = _started_clockwise ? 1.f : -1.f;
		// On a clockwise orbit the centre lies to the right of the nose, on a counter-clockwise
		// one to the left; u turns the roll sign accordingly. It follows the commanded direction,
		// as the tangent heading does, not the present sign of the speed.
		radius -= _param_mpc_xy_cruise.get() * _deltatime * u * roll;
		velocity += u * pitch * _deltatime * _param_mpc_acc_hor.get();

	} else {
		// With the nose to the centre, forward pitch means inwards. Rolling right is a
		// counter-clockwise movement, which is the negative direction of the speed, hence the
		// minus.
		radius -= _param_mpc_xy_cruise.get() * _deltatime * pitch;
		velocity -= _param_mpc_acc_hor.get() * _deltatime * roll;
	}

	_sanitizeParams(radius, velocity);
	_orbit_radius = radius;
	_orbit_velocity = velocity;
}

void FlightTaskOrbit::_startApproach(const Vector3f &acceleration, const Vector3f &velocity)
{
	_in_circle_approach = true;
	Vector3f a;
	Vector3f v;

	for (int i = 0; i < 3; i++) {
		a(i) = isfinite(acceleration(i)) ? acceleration(i) : 0.f;
		v(i) = isfinite(velocity(i)) ? velocity(i) : _velocity(i);
	}

	// The measured position is used because the horizontal position setpoint is NAN while
	// circling.
	_position_smoothing.reset(a, v, _position);
}

void FlightTaskOrbit::_generate_circle_approach_setpoints()
{
	const Vector2f to_center(_center(0) - _position(0), _center(1) - _position(1));
	const float distance = to_center.norm();

	// At the centre itself any point of the circle is nearest: the one behind the vehicle, so
	// that it already faces the centre.
	const Vector2f direction = distance > kMinCenterDistance ? to_center / distance : Vector2f(cosf(_yaw), sinf(_yaw));
	// Moves along the line to the centre by the difference to the radius. At 30 m distance and 10
	// m radius that is 20 m inwards; at 4 m it is -6 m, so the vehicle backs outwards.
	const Vector2f target_xy = Vector2f(_position(0), _position(1)) + direction * (distance - _orbit_radius);
	const Vector3f target(target_xy(0), target_xy(1), _center(2));

	PositionSmoothing::PositionSmoothingSetpoints out;
	_position_smoothing.generateSetpoints(_position, target, Vector3f(0.f, 0.f, 0.f), _deltatime, false, out);

	_jerk_setpoint = out.jerk;
	_acceleration_setpoint = out.acceleration;
	_velocity_setpoint = out.velocity;
	_position_setpoint = out.position;
	_yaw_setpoint = atan2f(direction(1), direction(0));
}

void FlightTaskOrbit::_generate_circle_setpoints()
{
	const Vector3f center_to_position = _position - _center;
	const Vector2f radial(center_to_position(0), center_to_position(1));
	const float distance = radial.norm();
	const Vector2f radial_unit = distance > kMinUnitLength ? radial / distance : Vector2f(0.f, 0.f);
	// With x north and y east, a vehicle north of the centre has radial (1, 0) and tangent (0, 1):
	// it flies east, clockwise seen from above. A negative speed reverses this.
	const Vector2f clockwise_tangent(-radial_unit(1), radial_unit(0));

	const float speed = _slew_rate_velocity.update(_orbit_velocity, _deltatime);

	// NAN takes the horizontal position out of control, so that velocity and acceleration alone
	// shape the circle. The radial part is 1 m/s per metre of error: at 11 m on a 10 m circle, 1
	// m/s inwards.
	_position_setpoint(0) = NAN;
	_position_setpoint(1) = NAN;
	// Along the circle, plus what brings the vehicle back onto it.
	_velocity_setpoint.xy() = clockwise_tangent * speed + radial_unit * (_orbit_radius - distance);

	const float length = center_to_position.norm();
	const Vector3f unit = length > kMinUnitLength ? center_to_position / length : Vector3f(0.f, 0.f, 0.f);
	// Uses the ramped speed, not the commanded one, so that the inward acceleration grows together
	// with the motion: 3 m/s on 10 m needs 0.9 m/s^2.
	_acceleration_setpoint.xy() = -Vector2f(unit(0), unit(1)) * (speed * speed / _orbit_radius);
}

void FlightTaskOrbit::_generate_circle_yaw_setpoints()
{
	const Vector3f c = _position - _center;

	switch (_yaw_behaviour) {
	case vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_INITIAL_HEADING:
		_yaw_setpoint = _initial_heading;
		_yawspeed_setpoint = NAN;
		break;

	case vehicle_command_s::ORBIT_YAW_BEHAVIOUR_UNCONTROLLED:
		_yaw_setpoint = NAN;
		_yawspeed_setpoint = 0.f;
		break;

	case vehicle_command_s::ORBIT_YAW_BEHAVIOUR_HOLD_FRONT_TANGENT_TO_CIRCLE:
		// Both forms are the direction of the tangent, (-y, x) clockwise and (y, -x)
		// counter-clockwise. The commanded direction decides, so the nose does not flip when the
		// stick reverses the speed.
		_yaw_setpoint = _started_clockwise ? atan2f(c(0), -c(1)) : atan2f(-c(0), c(1));
		_yawspeed_setpoint = _orbit_velocity / _orbit_radius;
		break;

	case vehicle_command_s::ORBIT_YAW_BEHAVIOUR_RC_CONTROLLED:
		// The altitude task's stick handling set them.
		break;

	default:
		// Nose to the centre, also for values without a case of their own. The heading then turns
		// as fast as the vehicle goes round: 3 m/s on 10 m is 0.3 rad/s.
		_yaw_setpoint = atan2f(-c(1), -c(0));
		_yawspeed_setpoint = _orbit_velocity / _orbit_radius;
		break;
	}
}

void FlightTaskOrbit::_publishStatus()
{
	if (!_geo_projection.isInitialized()) {
		return;
	}

	orbit_status_s status{};
	status.timestamp = hrt_absolute_time();
	// The sign carries the direction, as in param1 of the command: negative is counter-clockwise.
	status.radius = _orbit_velocity >= 0.f ? _orbit_radius : -_orbit_radius;
	status.frame = 0;
	_geo_projection.reproject(_center(0), _center(1), status.x, status.y);
	// Converts the downward z to an altitude: origin 400 m and z = -10 give 410 m.
	status.z = _global_local_alt0 - (isfinite(_position_setpoint(2)) ? _position_setpoint(2) : _position(2));
	status.yaw_behaviour = static_cast<uint8_t>(_yaw_behaviour);
	_orbit_status_pub.publish(status);
}
