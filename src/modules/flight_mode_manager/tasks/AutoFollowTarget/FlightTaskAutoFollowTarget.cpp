/*
 * The follow-target task (see FlightTaskAutoFollowTarget.hpp).
 */
#include "FlightTaskAutoFollowTarget.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <lib/mathlib/math/TrajMath.hpp>

#include <algorithm>
#include <matrix/constants.hpp>

using matrix::Vector2f;
using matrix::Vector3f;
using matrix::wrap_pi;

namespace
{
constexpr float kReferenceModelNaturalFrequency = 1.f;   // rad/s
constexpr float kReferenceModelDampingRatio = 0.7071f;
constexpr hrt_abstime kMaxEstimateGapUs = 1500000;       // longer: the model restarts at the target
constexpr float kMinTargetSpeedForCourse = 1.f;          // m/s
// The two orbit limits are linear; updateOrbitAngleTrajectory() divides them by the follow
// distance, so at 8 m the 2 m/s^2 become 0.25 rad/s^2.
constexpr float kOrbitMaxJerk = 4.f;                     // m/s^3 along the circle
constexpr float kOrbitMaxAccel = 2.f;                    // m/s^2 along the circle
constexpr float kMaxAltitudeErrorWhileFollowing = 3.f;   // m; more: change the height first
constexpr float kMinFaceTargetDistanceSq = 1.f;          // m^2
constexpr float kEmergencyAscentHeight = 1.f;            // m above ground
constexpr float kEmergencyAscentSpeed = 0.5f;            // m/s
constexpr float kHeightRate = 1.5f;                      // m/s at full throttle
constexpr float kDistanceRate = 2.f;                     // m/s at full pitch
constexpr float kMaxAngularRateFromSticks = 1.5f;        // rad/s
// A stick moves its value only while the vehicle is within this window of the current setpoint, so
// the setpoint cannot run away from a vehicle that lags behind.
constexpr float kHeightStickWindow = 0.75f;              // m
constexpr float kDistanceStickWindow = 1.f;              // m
constexpr float kAngleStickWindow = 0.75f;               // rad
constexpr float kMinFollowDistanceHeight = 1.f;          // m
constexpr float kMaxFollowDistanceHeight = 100.f;        // m
constexpr float kParamChangeThreshold = 1e-4f;
} // namespace

// The estimator runs for the lifetime of the object, not from activate(); the destructor stops it.
FlightTaskAutoFollowTarget::FlightTaskAutoFollowTarget() :
	_target_position_velocity_filter(kReferenceModelNaturalFrequency, kReferenceModelDampingRatio)
{
	_target_estimator.Start();
}

FlightTaskAutoFollowTarget::~FlightTaskAutoFollowTarget()
{
	// update() commands the gimbal while following, so control is handed back once no further
	// update can come.
	releaseGimbalControl();
	_target_estimator.Stop();
}

void FlightTaskAutoFollowTarget::updateParams()
{
	FlightTask::updateParams();

	// A parameter replaces the working value only when the parameter itself changed, so that the
	// pilot's stick adjustments survive unrelated parameter updates.
	auto take_if_changed = [](float param, float &seen, float &working) {
		// Written as a negated comparison so that a NaN on either side counts as a change.
		// Example: with the height parameter at 8 and the pilot at 12, an unrelated update keeps
		// 12, while setting the parameter to 10 makes the height 10.
		if (!(fabsf(param - seen) <= kParamChangeThreshold)) {
			working = param;
			seen = param;
		}
	};

	// Wrapped before the comparison because activate() stores the wrapped angle as seen; 270 deg
	// is compared as -pi/2.
	float angle = wrap_pi(math::radians(_param_flw_tgt_fa.get()));
	take_if_changed(_param_flw_tgt_dst.get(), _param_distance_seen, _follow_distance);
	take_if_changed(_param_flw_tgt_ht.get(), _param_height_seen, _follow_height);
	take_if_changed(angle, _param_angle_seen, _follow_angle_rad);
}

bool FlightTaskAutoFollowTarget::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);

	_position_setpoint = _position;
	// The NaN state makes the finiteness check in update() fail, so the first valid estimate
	// restarts the model at the target instead of gliding there from an old position.
	_target_position_velocity_filter.reset(Vector3f(NAN, NAN, NAN), Vector3f(0.f, 0.f, 0.f));
	_yawspeed_setpoint = NAN;
	_yaw_setpoint = isfinite(last_setpoint.yaw) ? last_setpoint.yaw : _yaw;

	// Activation starts from the parameters and drops earlier stick adjustments. The seen values
	// are set along with them, so the next parameter update does not register a change.
	_follow_angle_rad = wrap_pi(math::radians(_param_flw_tgt_fa.get()));
	_follow_distance = _param_flw_tgt_dst.get();
	_follow_height = _param_flw_tgt_ht.get();
	_param_angle_seen = _follow_angle_rad;
	_param_distance_seen = _follow_distance;
	_param_height_seen = _follow_height;
	_orbit_angle_traj_generator.reset(0.f, 0.f, 0.f);

	const home_position_s &home = _sub_home_position.get();

	// Checked whichever altitude mode is set, since a parameter update can switch to the
	// home-relative mode later.
	if (!home.valid_alt) {
		// The following height is measured from home.
		return false;
	}

	_home_position_z = home.z;
	return ret;
}

// Filters the target estimate, applies the sticks, moves the orbit angle along its trajectory and
// places the vehicle on a circle around the target. The order matters: the sticks are compared
// with the setpoints of the previous cycle, and the trajectory then uses the adjusted distance and
// angle.
bool FlightTaskAutoFollowTarget::update()
{
	const bool ret = FlightTask::update();
	_follow_target_estimator_sub.copy(&_follow_target_estimator);
	const follow_target_estimator_s &estimate = _follow_target_estimator;

	// Only this cycle's choices: the previous cycle's feed-forward must not linger.
	_velocity_setpoint.setNaN();
	_acceleration_setpoint.setNaN();

	Vector3f desired_position_raw(NAN, NAN, NAN);
	float gimbal_pitch = NAN;
	bool emergency_ascent = false;

	if (estimate.timestamp == 0 || !estimate.valid) {
		// Nothing to follow: hover where the vehicle is.
		_position_setpoint.setNaN();
		_velocity_setpoint.setZero();
		desired_position_raw(2) = desiredZ(NAN);

	} else {
		const Vector3f sample_position(estimate.pos_est);
		const Vector3f sample_velocity(estimate.vel_est);
		const bool model_finite = _target_position_velocity_filter.getState().isAllFinite()
					  && _target_position_velocity_filter.getRate().isAllFinite();
		// The order check comes first because timestamps are unsigned: an older estimate would
		// wrap to a huge gap. An unchanged timestamp gives a gap of 0 and passes, so the model
		// keeps moving between estimates.
		const bool sample_recent = estimate.timestamp >= _last_valid_target_estimator_timestamp
					   && estimate.timestamp - _last_valid_target_estimator_timestamp <= kMaxEstimateGapUs;
		// A time step longer than the filter accepts leads to a restart at the sample instead of
		// an update.
		const bool step_usable = _deltatime >= 0.f && _deltatime <= _target_position_velocity_filter.getMaxTimeStep();

		if (model_finite && sample_recent && step_usable) {
			_target_position_velocity_filter.update(_deltatime, sample_position, sample_velocity);

		} else {
			_target_position_velocity_filter.reset(sample_position, sample_velocity);
		}

		_last_valid_target_estimator_timestamp = estimate.timestamp;

		const Vector3f target_position = _target_position_velocity_filter.getState();
		const Vector3f target_velocity = _target_position_velocity_filter.getRate();

		const Vector2f to_target = Vector2f(target_position.xy()) - Vector2f(_position.xy());
		const float heading_to_target = atan2f(to_target(1), to_target(0));
		// The orbit angle points from the target to the vehicle, opposite to the heading. A
		// vehicle due south of the target has heading 0 and orbit angle pi.
		const float measured_orbit_angle = wrap_pi(heading_to_target + static_cast<float>(matrix::kPi));

		if (_sticks.checkAndUpdateStickInputs()) {
			applyStickAdjustments(to_target.norm(), measured_orbit_angle, _deltatime);
		}

		const Vector2f estimated_velocity_xy(estimate.vel_est[0], estimate.vel_est[1]);

		// Both the filtered and the estimated speed must reach 1 m/s, because the direction of a
		// small velocity is mostly noise. Below that the last course stays, and the vehicle keeps
		// its place around a target that stops.
		if (Vector2f(target_velocity.xy()).norm() >= kMinTargetSpeedForCourse
		    && estimated_velocity_xy.norm() >= kMinTargetSpeedForCourse) {
			_target_course_rad = atan2f(target_velocity(1), target_velocity(0));
		}

		// The desired angle without trajectory smoothing, taken as the equivalent nearest to the
		// setpoint: with the setpoint at 3.0 and a desired angle of -3.0 it is 3.28. It feeds the
		// status message, not the setpoints.
		const float desired_angle_raw = _orbit_angle_setpoint_rad
						+ wrap_pi(_target_course_rad + _follow_angle_rad - _orbit_angle_setpoint_rad);
		_orbit_angle_setpoint_rad = updateOrbitAngleTrajectory(_target_course_rad, _follow_angle_rad, _deltatime);

		const float r = _follow_distance;
		const float theta = _orbit_angle_setpoint_rad;
		const float angular_rate = _orbit_angle_traj_generator.getCurrentVelocity();
		const float angular_accel = _orbit_angle_traj_generator.getCurrentAcceleration();
		const Vector2f radial(cosf(theta), sinf(theta));
		const Vector2f tangent(-sinf(theta), cosf(theta));
		const Vector2f velocity_tangential = tangent * (angular_rate * r);
		const float desired_z = desiredZ(target_position(2));

		const Vector3f desired_position(target_position(0) + r * radial(0), target_position(1) + r * radial(1), desired_z);
		desired_position_raw = Vector3f(target_position(0) + r * cosf(desired_angle_raw),
						target_position(1) + r * sinf(desired_angle_raw), desired_z);

		// Centripetal part towards the target plus the tangential part. With r = 8 m and 0.5 rad/s
		// the tangential speed is 4 m/s and the inward acceleration 16 / 8 = 2 m/s^2.
		const Vector2f feedforward_acceleration = -radial * (velocity_tangential.norm_squared() / r)
				+ tangent * (r * angular_accel);

		// Reached for instance in terrain mode when the distance to the ground is not finite: the
		// vehicle stops where it is instead of receiving a NaN position.
		if (!desired_position.isAllFinite()) {
			_position_setpoint = _position;
			_velocity_setpoint.setZero();
			_acceleration_setpoint.setNaN();

		} else if (fabsf(desired_z - _position(2)) < kMaxAltitudeErrorWhileFollowing) {
			_position_setpoint = desired_position;
			// The target's own velocity is added so that the circle travels with it. Vertical
			// velocity and acceleration stay NaN, which leaves the height to the position
			// setpoint.
			_velocity_setpoint.xy() = velocity_tangential + Vector2f(target_velocity.xy());
			_acceleration_setpoint.xy() = feedforward_acceleration;

		} else {
			// Reach the height first, in place, before flying along.
			_position_setpoint = _position;
			_position_setpoint(2) = desired_z;
		}

		// Within 1 m the direction to the target swings with small position errors, so the
		// previous yaw is kept.
		if (to_target.norm_squared() > kMinFaceTargetDistanceSq) {
			_yaw_setpoint = heading_to_target;
		}

		gimbal_pitch = pointGimbalAt(to_target.norm(), gimbalHeight(target_position(2)));

		// Placed after the choices above so that it overrides their position and velocity. Up is
		// negative, hence the minus sign; an unknown ground distance does not trigger it.
		if (isfinite(_dist_to_ground) && _dist_to_ground < kEmergencyAscentHeight) {
			_position_setpoint = Vector3f(NAN, NAN, _position(2));
			_velocity_setpoint = Vector3f(0.f, 0.f, -kEmergencyAscentSpeed);
			emergency_ascent = true;
		}
	}

	publishStatus(desired_position_raw, gimbal_pitch, emergency_ascent);
	_constraints.want_takeoff = _checkTakeoff();
	return ret;
}

// Works in angles by dividing the linear limits by the follow distance, so a larger circle turns
// more slowly at the same speed along it. The returned angle is not wrapped here; its users take
// its sine and cosine or wrap the difference.
float FlightTaskAutoFollowTarget::updateOrbitAngleTrajectory(float target_course_rad, float follow_angle_rad,
		float deltatime)
{
	const float r = _follow_distance;
	const float max_jerk = kOrbitMaxJerk / r;
	const float max_accel = kOrbitMaxAccel / r;
	VelocitySmoothing &traj = _orbit_angle_traj_generator;
	traj.setMaxJerk(max_jerk);
	traj.setMaxAccel(max_accel);
	traj.setMaxVel(_param_flw_tgt_max_vel.get() / r);

	// The fastest angular rate from which the trajectory still stops at the desired angle.
	const float delta = wrap_pi(target_course_rad + follow_angle_rad - _orbit_angle_setpoint_rad);
	const float rate = math::trajectory::computeMaxSpeedFromDistance(max_jerk, max_accel, fabsf(delta), 0.f);
	traj.updateDurations(delta >= 0.f ? rate : -rate);
	traj.updateTraj(deltatime);
	return traj.getCurrentPosition();
}

// Integrates stick deflection into the follow height, distance and angle. At full throttle a 20 ms
// cycle changes the height by 1.5 x 0.02 = 0.03 m.
void FlightTaskAutoFollowTarget::applyStickAdjustments(float distance_to_target, float measured_orbit_angle,
		float deltatime)
{
	const Vector2f pitch_roll = _sticks.getPitchRollExpo();

	// After a hover cycle the position setpoint is NaN, the comparison is false and the height
	// stays as it is.
	if (fabsf(_position_setpoint(2) - _position(2)) < kHeightStickWindow) {
		_follow_height = math::constrain(_follow_height
						 + _sticks.getThrottleZeroCenteredExpo(kStickExpo) * kHeightRate * deltatime,
						 kMinFollowDistanceHeight, kMaxFollowDistanceHeight);
	}

	if (fabsf(distance_to_target - _follow_distance) < kDistanceStickWindow) {
		_follow_distance = math::constrain(_follow_distance + pitch_roll(0) * kDistanceRate * deltatime,
						   kMinFollowDistanceHeight, kMaxFollowDistanceHeight);
	}

	if (fabsf(wrap_pi(measured_orbit_angle - _orbit_angle_setpoint_rad)) < kAngleStickWindow) {
		// The speed limit along the circle rules at large distances and the fixed cap close in:
		// with 5 m/s it is 0.5 rad/s at 10 m, while at 2 m the 2.5 rad/s are cut to 1.5.
		const float angular_rate = std::min(_param_flw_tgt_max_vel.get() / _follow_distance, kMaxAngularRateFromSticks);
		_follow_angle_rad = wrap_pi(_follow_angle_rad + angular_rate * pitch_roll(1) * deltatime);
	}
}

// Height is subtracted because z points down. In terrain mode the vehicle's z plus its ground
// distance is the ground: at z = -12 and 10 m above ground that is -2, and a height of 8 gives
// -10.
float FlightTaskAutoFollowTarget::desiredZ(float target_z) const
{
	switch (_param_flw_tgt_alt_m.get()) {
	case kFollowAltitudeModeTerrain:
		return _position(2) + _dist_to_ground - _follow_height;

	case kFollowAltitudeModeTrackTarget:
		return target_z - _follow_height;

	default:
		return _home_position_z - _follow_height;
	}
}

// Vehicle height above the point the gimbal looks at. Just one mode uses the target's own z;
// terrain mode takes the target to be on the ground below, and the default takes it to be at home
// level.
float FlightTaskAutoFollowTarget::gimbalHeight(float target_z) const
{
	switch (_param_flw_tgt_alt_m.get()) {
	case kFollowAltitudeModeTerrain:
		return _dist_to_ground;

	case kFollowAltitudeModeTrackTarget:
		return target_z - _position(2);

	default:
		return _home_position_z - _position(2);
	}
}

// Returns the angle below the horizon as positive, while the published attitude carries it
// negated: 8 m up and 8 m away returns 45 deg and commands -45 deg. A height that is not finite
// gives a level gimbal.
float FlightTaskAutoFollowTarget::pointGimbalAt(float distance_xy, float height)
{
	float pitch = 0.f;

	if (isfinite(height)) {
		const float angle = atan2f(height, distance_xy);
		pitch = isfinite(angle) ? angle : 0.f;
	}

	gimbal_manager_set_attitude_s attitude{};
	attitude.timestamp = hrt_absolute_time();
	// Pitch down is a negative pitch of the gimbal.
	matrix::Quatf(matrix::Eulerf(0.f, -pitch, 0.f)).copyTo(attitude.q);
	_gimbal_manager_set_attitude_pub.publish(attitude);
	return pitch;
}

// Also called while hovering without a target; the gimbal pitch is then NaN, which sets it apart
// from a level gimbal at 0.
void FlightTaskAutoFollowTarget::publishStatus(const Vector3f &desired_position_raw, float gimbal_pitch,
		bool emergency_ascent)
{
	follow_target_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.tracked_target_course = _target_course_rad;
	status.follow_angle = _follow_angle_rad;
	status.orbit_angle_setpoint = _orbit_angle_setpoint_rad;
	status.angular_rate_setpoint = _orbit_angle_traj_generator.getCurrentVelocity();
	desired_position_raw.copyTo(status.desired_position_raw);
	status.gimbal_pitch = gimbal_pitch;
	status.in_emergency_ascent = emergency_ascent;
	_follow_target_status_pub.publish(status);
}

void FlightTaskAutoFollowTarget::releaseGimbalControl()
{
	vehicle_command_s command{};
	command.timestamp = hrt_absolute_time();
	command.command = vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE;
	// -3 for the primary and secondary controller: release our control; -1: leave unchanged.
	command.param1 = -3.f;
	command.param2 = -3.f;
	command.param3 = -1.f;
	command.param4 = -1.f;
	// Target and source carry the same ids, so the vehicle addresses the command to itself.
	command.target_system = static_cast<uint8_t>(_param_mav_sys_id.get());
	command.target_component = static_cast<uint8_t>(_param_mav_comp_id.get());
	command.source_system = static_cast<uint8_t>(_param_mav_sys_id.get());
	command.source_component = static_cast<uint16_t>(_param_mav_comp_id.get());
	_vehicle_command_pub.publish(command);
}
