/*
 * Collision prevention (see CollisionPrevention.hpp).
 */
#define MODULE_NAME "collision_prevention"

#include "CollisionPrevention.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <algorithm>
#include <float.h>
#include <math.h>
#include <matrix/constants.hpp>

using matrix::Quatf;
using matrix::Vector2f;
using namespace ObstacleMath;

namespace
{
constexpr uint64_t kWarningIntervalUs = 1000000;
constexpr float kTwoPi = 2.f * static_cast<float>(matrix::kPi);

// Wraps an angle in radians into one turn from 0 by taking off whole turns; floorf rounds down, so
// -pi/2 counts as turn -1 and becomes 3pi/2.
float wrap_2pi(float angle)
{
	return angle - kTwoPi * floorf(angle / kTwoPi);
}

// Rounds to the nearest centimetre, so 1.237 m gives 124 and a distance converted from centimetres
// to metres comes back unchanged. The argument must lie between 0 and 655.35 m, what 16 bits of
// centimetres hold.
uint16_t to_cm(float meters)
{
	return static_cast<uint16_t>(meters * 100.f + 0.5f);
}
} // namespace

CollisionPrevention::CollisionPrevention(ModuleParams *parent) : ModuleParams(parent)
{
	_obstacle_map_body_frame.frame = obstacle_distance_s::MAV_FRAME_BODY_FRD;
	_obstacle_map_body_frame.increment = BIN_SIZE;
	_obstacle_map_body_frame.angle_offset = 0.f;
	// The limits start at the opposite extremes, so the first accepted sensor replaces both
	// through std::min and std::max. From then on min_distance only falls and max_distance only
	// grows.
	_obstacle_map_body_frame.min_distance = UINT16_MAX;
	_obstacle_map_body_frame.max_distance = 0;

	for (int i = 0; i < BIN_COUNT; i++) {
		_obstacle_map_body_frame.distances[i] = NO_OBSTACLE;
	}
}

// Notes the moment CP_DIST goes from off to on, because the no-data warning and the loiter request
// are timed from activation as well as from the last data.
bool CollisionPrevention::is_active()
{
	const bool active = _param_cp_dist.get() > 0.f;

	if (active && !_was_active) {
		_time_activated = getTime();
	}

	_was_active = active;
	return active;
}

// Unit vector of a bin in the horizontal frame that the yaw refers to: at yaw 0, bin 18 of the 5
// degree bins points to 90 degrees, which is (0, 1).
Vector2f CollisionPrevention::binDirection(int bin, float vehicle_yaw_rad) const
{
	const float angle = wrap_2pi(vehicle_yaw_rad + math::radians(_obstacle_map_body_frame.angle_offset
				     + static_cast<float>(bin * BIN_SIZE)));
	return {cosf(angle), sinf(angle)};
}

// Runs one cycle: attitude, map, per-bin data, then the constraint. The order matters, since the
// map entries need the current yaw and the constraint reads the closest obstacle and bin
// directions computed just before it. The setpoint is changed in place.
void CollisionPrevention::modifySetpoint(Vector2f &setpoint_accel, const Vector2f &setpoint_vel)
{
	vehicle_attitude_s attitude;

	if (_sub_vehicle_attitude.update(&attitude)) {
		_vehicle_attitude = Quatf(attitude.q);
		_vehicle_yaw = matrix::Eulerf(_vehicle_attitude).psi();
	}

	// One time for the whole call: the per-bin ages below need no clock reads.
	_now = getTime();
	// Copied before the constraint overwrites the argument, so that both versions can be
	// published.
	const Vector2f original_setpoint = setpoint_accel;
	_updateObstacleMap();
	_updateObstacleData();
	_calculateConstrainedSetpoint(setpoint_accel, setpoint_vel);

	collision_constraints_s constraints{};
	constraints.timestamp = _now;
	original_setpoint.copyTo(constraints.original_setpoint);
	setpoint_accel.copyTo(constraints.adapted_setpoint);
	_constraints_pub.publish(constraints);
}

void CollisionPrevention::_updateObstacleMap()
{
	for (vEDO::Subscription &sub : _sub_distance_sensor) {
		distance_sensor_s distance_sensor;

		if (!sub.update(&distance_sensor)) {
			continue;
		}

		// Ground and ceiling sensors tell nothing about horizontal obstacles.
		if (_now - distance_sensor.timestamp < RANGE_STREAM_TIMEOUT_US
		    && distance_sensor.orientation != distance_sensor_s::ROTATION_DOWNWARD_FACING
		    && distance_sensor.orientation != distance_sensor_s::ROTATION_UPWARD_FACING) {
			obstacle_distance_s &map = _obstacle_map_body_frame;
			// The map's time must move forward before the data is added, because the bins written
			// by _addDistanceSensorData are stamped with it and not with the sensor's own time.
			map.timestamp = std::max(map.timestamp, distance_sensor.timestamp);
			map.max_distance = std::max(map.max_distance, static_cast<uint16_t>(distance_sensor.max_distance * 100.f));
			map.min_distance = std::min(map.min_distance, static_cast<uint16_t>(distance_sensor.min_distance * 100.f));
			_addDistanceSensorData(distance_sensor, _vehicle_attitude);
		}
	}

	if (_sub_obstacle_distance.update()) {
		const obstacle_distance_s &obstacle = _sub_obstacle_distance.get();

		if (_now - obstacle.timestamp < RANGE_STREAM_TIMEOUT_US && obstacle.increment > 0.f) {
			obstacle_distance_s &map = _obstacle_map_body_frame;
			map.timestamp = std::max(map.timestamp, obstacle.timestamp);
			map.max_distance = std::max(map.max_distance, obstacle.max_distance);
			map.min_distance = std::min(map.min_distance, obstacle.min_distance);
			_addObstacleSensorData(obstacle, _vehicle_yaw);
		}
	}

	// Published on every call, with or without new data, and before _updateObstacleData expires
	// old bins; an expired bin therefore disappears from the topic one call later.
	_obstacle_distance_pub.publish(_obstacle_map_body_frame);
}

// Writes one range reading into all bins that the sensor's horizontal field of view covers,
// leaving it to _enterData whether each bin accepts it.
void CollisionPrevention::_addDistanceSensorData(const distance_sensor_s &distance_sensor, const Quatf &vehicle_attitude)
{
	// Clamped so that anything beyond the range equals max_distance exactly, which _enterData
	// takes as nothing seen.
	float reading = fminf(distance_sensor.current_distance, distance_sensor.max_distance);

	// -1 with no signal: nothing in range.
	if (fabsf(distance_sensor.current_distance + 1.f) < FLT_EPSILON && distance_sensor.signal_quality == 0) {
		reading = distance_sensor.max_distance;
	}

	if (!(reading > distance_sensor.min_distance)) {
		return;
	}

	const Quatf q_sensor(distance_sensor.q);
	const float sensor_yaw_rad = sensor_orientation_to_yaw_offset(
					     static_cast<SensorOrientation>(distance_sensor.orientation), &q_sensor);
	const float sensor_yaw_deg = math::degrees(wrap_2pi(sensor_yaw_rad));
	const float half_fov_deg = math::degrees(distance_sensor.h_fov / 2.f);
	// A forward sensor with a 30 degree field of view gives -15 / 5 = -3 to 3, seven bins; the
	// negative ones are wrapped in the loop below, -3 to 69.
	const int lower_bin = static_cast<int>(roundf((sensor_yaw_deg - half_fov_deg) / BIN_SIZE));
	const int upper_bin = static_cast<int>(roundf((sensor_yaw_deg + half_fov_deg) / BIN_SIZE));

	// A full-range reading is not projected: tilt would shorten it below the sensor's range and
	// turn free space into an obstacle.
	if (reading < distance_sensor.max_distance) {
		reading = project_distance_on_horizontal_plane(reading, sensor_yaw_rad, vehicle_attitude);
	}

	for (int bin = lower_bin; bin <= upper_bin; bin++) {
		const int wrapped = wrap_bin(bin, BIN_COUNT);

		if (_enterData(wrapped, distance_sensor.max_distance, reading)) {
			_obstacle_map_body_frame.distances[wrapped] = to_cm(reading);
			_data_timestamps[wrapped] = _obstacle_map_body_frame.timestamp;
			_data_maxranges[wrapped] = to_cm(distance_sensor.max_distance);
			_data_fov[wrapped] = true;
		}
	}
}

// Transfers a whole scan into the body map, whatever its bin width, by writing each scan bin into
// the map bins it overlaps. Frames other than the three handled here are reported and ignored.
void CollisionPrevention::_addObstacleSensorData(const obstacle_distance_s &obstacle, float vehicle_yaw)
{
	float vehicle_orientation_deg = 0.f;

	switch (obstacle.frame) {
	case obstacle_distance_s::MAV_FRAME_GLOBAL:
	case obstacle_distance_s::MAV_FRAME_LOCAL_NED:
		// A north-aligned scan turns with the vehicle's heading into the body map.
		vehicle_orientation_deg = math::degrees(vehicle_yaw);
		break;

	case obstacle_distance_s::MAV_FRAME_BODY_FRD:
		break;

	default:
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub,
				  "Obstacle message received in unsupported frame %i\t", obstacle.frame);
		VYR_ERR("Obstacle message received in unsupported frame %i", obstacle.frame);
		/* EVENT
		 * @arg1 frame
		 */
		events::send<uint8_t>(events::ID("col_prev_unsup_frame"), {events::LogLevel::Error, events::LogLevel::Error},
				      "Obstacle message received in unsupported frame {1}", obstacle.frame);
		return;
	}

	const obstacle_distance_s &map = _obstacle_map_body_frame;
	const int scan_bins = std::min(static_cast<int>(360.f / obstacle.increment), static_cast<int>(BIN_COUNT));
	const float scan_offset = obstacle.angle_offset - vehicle_orientation_deg;

	// The intervals [lower, upper) of both maps, once; one that wraps through 0 starts below 0.
	float map_lower[BIN_COUNT];
	float map_upper[BIN_COUNT];
	float scan_lower[BIN_COUNT];
	float scan_upper[BIN_COUNT];

	for (int i = 0; i < BIN_COUNT; i++) {
		// With 5 degree bins and no offset, bin 0 runs from 357.5 to 2.5; taking 360 off the lower
		// bound makes it -2.5 to 2.5, so the comparisons below see an ordered interval.
		map_lower[i] = get_lower_bound_angle(i, map.increment, map.angle_offset);
		map_upper[i] = get_lower_bound_angle(i + 1, map.increment, map.angle_offset);

		if (map_lower[i] > map_upper[i]) {
			map_lower[i] -= 360.f;
		}
	}

	for (int j = 0; j < scan_bins; j++) {
		scan_lower[j] = get_lower_bound_angle(j, obstacle.increment, scan_offset);
		scan_upper[j] = get_lower_bound_angle(j + 1, obstacle.increment, scan_offset);

		if (scan_lower[j] > scan_upper[j]) {
			scan_lower[j] -= 360.f;
		}
	}

	for (int j = 0; j < scan_bins; j++) {
		if (obstacle.distances[j] == NO_OBSTACLE) {
			continue;
		}

		// Only the map bins around the scan bin can overlap it: test those (the test itself
		// decides), not all 72. Bins are visited per scan bin in the same order as a full scan.
		const float scan_start = scan_offset + static_cast<float>(j) * obstacle.increment - obstacle.increment / 2.f;
		// One extra bin on either side absorbs rounding. With matching 5 degree grids, scan bin 2
		// starts at 7.5 degrees, so first is 2 - 1 = 1 and last is 3 + 1 = 4. The cap on last
		// keeps a wide scan bin from visiting a map bin twice.
		const int first = static_cast<int>(floorf((scan_start - map.angle_offset + map.increment / 2.f) / map.increment)) - 1;
		const int last = std::min(first + BIN_COUNT - 1,
					  static_cast<int>(floorf((scan_start + obstacle.increment - map.angle_offset + map.increment / 2.f)
							  / map.increment)) + 1);

		for (int k = first; k <= last; k++) {
			// The remainder of a negative k is negative in C++, so the count is added before the
			// second remainder: -1 becomes 71.
			const int i = ((k % BIN_COUNT) + BIN_COUNT) % BIN_COUNT;
			// The end tests are strict, so bins that merely touch at an edge do not overlap.
			// Identical intervals fail both of them and are caught by the containment tests.
			const bool lower_inside = scan_lower[j] > map_lower[i] && scan_lower[j] < map_upper[i];
			const bool upper_inside = scan_upper[j] > map_lower[i] && scan_upper[j] < map_upper[i];
			const bool scan_contains_map = scan_lower[j] <= map_lower[i] && scan_upper[j] >= map_upper[i];
			const bool map_contains_scan = map_lower[i] <= scan_lower[j] && map_upper[i] >= scan_upper[j];

			if ((lower_inside || upper_inside || scan_contains_map || map_contains_scan)
			    && _enterData(i, obstacle.max_distance * 0.01f, obstacle.distances[j] * 0.01f)) {
				_obstacle_map_body_frame.distances[i] = obstacle.distances[j];
				_data_timestamps[i] = _obstacle_map_body_frame.timestamp;
				_data_maxranges[i] = obstacle.max_distance;
				_data_fov[i] = true;
			}
		}
	}
}

// Decides whether a reading may replace what a bin holds. Say a bin stores 300 cm from a 1000 cm
// sensor: a 2000 cm sensor can neither clear it nor overwrite it with an obstacle at 1500 cm,
// while a 500 cm sensor may enter an obstacle but not clear it.
bool CollisionPrevention::_enterData(int map_index, float sensor_range, float sensor_reading)
{
	const uint16_t range_cm = to_cm(sensor_range);
	const uint16_t reading_cm = to_cm(sensor_reading);
	const uint16_t stored_range_cm = _data_maxranges[map_index];
	const bool bin_holds_obstacle = _obstacle_map_body_frame.distances[map_index] < stored_range_cm;

	if (reading_cm >= range_cm) {
		// Nothing seen: only the sensor that saw the obstacle may clear it.
		return bin_holds_obstacle ? range_cm == stored_range_cm : range_cm >= stored_range_cm;
	}

	// An obstacle: the shorter-range (more precise) sensor wins.
	return !bin_holds_obstacle || range_cm <= stored_range_cm;
}

// Expires old bins, finds the closest one and caches each bin's direction for
// _getVelocityCompensationAcceleration, so it must run before the constraint is calculated.
void CollisionPrevention::_updateObstacleData()
{
	_obstacle_data_present = false;
	_closest_dist = NO_OBSTACLE;
	_closest_dist_dir.setZero();

	const bool map_fresh = _now - _obstacle_map_body_frame.timestamp < RANGE_STREAM_TIMEOUT_US;

	for (int i = 0; i < BIN_COUNT; i++) {
		_bin_direction[i] = binDirection(i, _vehicle_yaw);

		// Only the distance is reset. _data_fov stays true, which is how
		// _checkSetpointDirectionFeasability tells a sector that lost its data from one never
		// covered.
		if (_now - _data_timestamps[i] > RANGE_STREAM_TIMEOUT_US) {
			_obstacle_map_body_frame.distances[i] = NO_OBSTACLE;
		}

		const uint16_t distance_cm = _obstacle_map_body_frame.distances[i];

		// A bin at full range counts as data too: the sensor looked there and saw nothing.
		if (distance_cm != NO_OBSTACLE && map_fresh) {
			_obstacle_data_present = true;
		}

		if (distance_cm * 0.01f < _closest_dist) {
			_closest_dist = distance_cm * 0.01f;
			_closest_dist_dir = _bin_direction[i];
		}
	}
}

void CollisionPrevention::_calculateConstrainedSetpoint(Vector2f &setpoint_accel, const Vector2f &setpoint_vel)
{
	const float setpoint_length = setpoint_accel.norm();
	// The larger value wins, because a distance shorter than the sensors can measure could not be
	// kept.
	_min_dist_to_keep = std::max(_obstacle_map_body_frame.min_distance * 0.01f, _param_cp_dist.get());

	if (!_obstacle_data_present) {
		// Flying blind: hold, tell the pilot, and after a while ask for loiter.
		setpoint_accel.setZero();

		if (getElapsedTime(&_last_timeout_warning) > kWarningIntervalUs
		    && getElapsedTime(&_time_activated) > kWarningIntervalUs) {
			// Nested in the warning's interval, so the loiter request repeats no faster than the
			// warning.
			if (getElapsedTime(&_obstacle_map_body_frame.timestamp) > TIMEOUT_HOLD_US
			    && getElapsedTime(&_time_activated) > TIMEOUT_HOLD_US) {
				_publishVehicleCmdDoLoiter();
			}

			mavlink_vasprintf(MAVLINK_LOG_SEVERITY_WARNING, &_mavlink_log_pub, "No obstacle data, not moving...");
			VYR_WARN("No obstacle data, not moving...");
			_last_timeout_warning = _now;
		}

		return;
	}

	// A setpoint this short has no usable direction, so it is left as it came, without velocity
	// compensation.
	if (setpoint_length <= 0.001f) {
		return;
	}

	// Sets _setpoint_dir and _setpoint_index, which the feasibility check and the acceleration
	// constraint below read.
	_transformSetpoint(setpoint_accel);

	float vel_comp_accel = INFINITY;
	Vector2f vel_comp_accel_dir{0.f, 0.f};
	_getVelocityCompensationAcceleration(setpoint_vel, vel_comp_accel, vel_comp_accel_dir);

	Vector2f constrained{0.f, 0.f};

	if (_checkSetpointDirectionFeasability()) {
		constrained = _constrainAccelerationSetpoint(setpoint_length);
	}

	// Added even when the requested direction was refused, so the vehicle still brakes for
	// obstacles ahead of its velocity. It stays infinite when no bin qualified.
	if (isfinite(vel_comp_accel)) {
		constrained += vel_comp_accel_dir * vel_comp_accel;
	}

	setpoint_accel = constrained;
}

// Turns the setpoint into a unit direction and its bin in the body map, then lets the guidance
// bend both towards a more open bin.
void CollisionPrevention::_transformSetpoint(const Vector2f &setpoint)
{
	const float angle_body_rad = atan2f(setpoint(1), setpoint(0)) - _vehicle_yaw;
	const float angle_with_offset_deg = wrap_360(math::degrees(angle_body_rad) - _obstacle_map_body_frame.angle_offset);
	_setpoint_index = wrap_bin(static_cast<int>(floorf(angle_with_offset_deg / BIN_SIZE)), BIN_COUNT);
	_setpoint_dir = setpoint.unit_or_zero();
	_adaptSetpointDirection(_setpoint_dir, _setpoint_index, _vehicle_yaw);
}

void CollisionPrevention::_adaptSetpointDirection(Vector2f &setpoint_dir, int &setpoint_index,
		float vehicle_yaw_angle_rad)
{
	// The factor 0.2 is one over the 5 degree bin size: a guidance angle of 30 degrees searches 6
	// bins to each side.
	const int guidance_bins = static_cast<int>(floorf(_param_cp_guide_ang.get() * 0.2f));
	const float cp_dist_cm = _param_cp_dist.get() * 100.f;
	float best_cost = 9999.f;
	int new_index = setpoint_index;
	const uint16_t *distances = _obstacle_map_body_frame.distances;

	for (int i = setpoint_index - guidance_bins; i <= setpoint_index + guidance_bins; i++) {
		// Prefer open directions, near the requested one, with open neighbours.
		float mean_distance = 0.f;

		for (int j = i - 1; j <= i + 1; j++) {
			const uint16_t d = distances[wrap_bin(j, BIN_COUNT)];
			mean_distance += (d == NO_OBSTACLE) ? cp_dist_cm : static_cast<float>(d);
		}

		const int bin = wrap_bin(i, BIN_COUNT);
		// With CP_DIST at 2 m each bin of deviation costs 100. If all bins hold 300 cm, the
		// requested one costs -300 - 300 = -600 and its neighbour -500, so the direction stays.
		const float deviation_cost = static_cast<float>(abs(i - setpoint_index)) * _param_cp_dist.get() * 50.f;
		const float cost = deviation_cost - mean_distance / 3.f - static_cast<float>(distances[bin]);

		// Bins without data are never chosen, but the setpoint keeps its own bin if no candidate
		// has data.
		if (cost < best_cost && distances[bin] != NO_OBSTACLE) {
			best_cost = cost;
			new_index = bin;
		}
	}

	if (new_index != setpoint_index) {
		setpoint_dir = binDirection(new_index, vehicle_yaw_angle_rad);
		setpoint_index = new_index;
	}
}

// Finds the strongest braking that any bin asks for, given the velocity towards it. The caller
// passes infinity; each constraint is zero or negative, so the first bin considered replaces it.
void CollisionPrevention::_getVelocityCompensationAcceleration(const Vector2f &setpoint_vel, float &vel_comp_accel,
		Vector2f &vel_comp_accel_dir)
{
	const float acc = _param_mpc_acc_hor.get();
	const float jerk_term = 4.f * acc * acc / _param_mpc_jerk_max.get();

	for (int i = 0; i < BIN_COUNT; i++) {
		const uint16_t distance_cm = _obstacle_map_body_frame.distances[i];

		if (distance_cm == NO_OBSTACLE || distance_cm <= _obstacle_map_body_frame.min_distance) {
			continue;
		}

		const float distance = distance_cm * 0.01f;
		const float max_range = _data_maxranges[i] * 0.01f;
		const Vector2f &bin_direction = _bin_direction[i];
		// Motion away from a bin counts as zero, so it never causes braking.
		const float vel_parallel = std::max(0.f, setpoint_vel.dot(bin_direction));

		// The obstacle may be closer than the data says by what was flown since it was measured.
		float delay_distance = vel_parallel * _param_cp_delay.get();

		// At 2 m/s, a delay of 0.4 s and data 0.1 s old take off 0.8 + 0.2 = 1 m. A full-range bin
		// holds no measured obstacle, so its age adds nothing.
		if (distance < max_range) {
			delay_distance += vel_parallel * static_cast<float>(_now - _data_timestamps[i]) * 1e-6f;
		}

		const float stop_distance = distance - _min_dist_to_keep - delay_distance;
		float constraint;

		if (stop_distance >= 0.f) {
			// Solves v * v / (2 * acc) + 2 * acc * v / jerk = stop_distance for v. With acc 3,
			// jerk 8 and 5 m left, jerk_term is 4.5 and vel_max about 3.67 m/s; flying at 5 m/s
			// with a gain of 1.8 then brakes with about 2.4 m/s2.
			const float vel_max = std::max(0.f, (sqrtf(jerk_term * jerk_term + 8.f * acc * stop_distance) - jerk_term) / 2.f);
			constraint = _param_mpc_xy_vel_p_acc.get() * std::min(vel_max - vel_parallel, 0.f);

		} else {
			// Already too close: the whole velocity towards the obstacle is to be removed.
			constraint = -_param_mpc_xy_vel_p_acc.get() * vel_parallel;
		}

		if (constraint < vel_comp_accel) {
			vel_comp_accel = constraint;
			vel_comp_accel_dir = bin_direction;
		}
	}
}

bool CollisionPrevention::_checkSetpointDirectionFeasability()
{
	if (_obstacle_map_body_frame.distances[_setpoint_index] == NO_OBSTACLE) {
		// Without data, only a sector no sensor has ever looked into may be entered, if allowed.
		return _param_cp_go_nodata.get() && !_data_fov[_setpoint_index];
	}

	return true;
}

// Splits the direction into a part towards the closest obstacle and a part along it and scales
// each by its own free distance, so the vehicle can slide past. A setpoint pointing away from the
// obstacle passes unscaled.
Vector2f CollisionPrevention::_constrainAccelerationSetpoint(float setpoint_length)
{
	const Vector2f &closest = _closest_dist_dir;
	const Vector2f normal = closest * _setpoint_dir.dot(closest);
	const Vector2f tangential = _setpoint_dir - normal;

	const float scale_normal = _getScale(_closest_dist);
	const float scale_tangential = _getScale(_getObstacleDistance(tangential));

	Vector2f direction = _setpoint_dir;

	if (closest.dot(_setpoint_dir) > 0.f) {
		direction = tangential * scale_tangential + normal * scale_normal;
	}

	return direction * setpoint_length;
}

float CollisionPrevention::_getObstacleDistance(const Vector2f &direction)
{
	if (direction.norm() < FLT_EPSILON) {
		// Happens when the setpoint points straight at the obstacle; the scale made from this 0
		// then multiplies a tangential part that is practically zero.
		return 0.f;
	}

	const float angle_deg = wrap_360(math::degrees(atan2f(direction(1), direction(0)) - _vehicle_yaw)
					 - _obstacle_map_body_frame.angle_offset);
	const int bin = get_bin_at_angle(BIN_SIZE, angle_deg);
	return _obstacle_map_body_frame.distances[bin] * 0.01f;
}

// Grows with the square of the free distance, up to 1. Keeping 2 m with a scale distance of 10 m,
// an obstacle at 7 m gives (5 / 10) squared = 0.25, and one at 1.5 m gives -0.5.
float CollisionPrevention::_getScale(float reference_distance)
{
	float scale = reference_distance - _min_dist_to_keep;
	const float scale_distance = std::max(_min_dist_to_keep, _param_mpc_vel_manual.get() / _param_mpc_xy_p.get());

	// Negative values are kept: they push away from an obstacle inside the distance to keep.
	if (scale > 0.f) {
		scale = (scale / scale_distance) * (scale / scale_distance);
	}

	return std::min(scale, 1.f);
}

// Requests loiter through the same mode command an operator would use, marked as internal by
// from_external.
void CollisionPrevention::_publishVehicleCmdDoLoiter()
{
	vehicle_command_s command{};
	command.timestamp = getTime();
	command.command = vehicle_command_s::VEHICLE_CMD_DO_SET_MODE;
	command.param1 = 1.f; // custom mode
	command.param2 = 4.f; // auto
	command.param3 = 3.f; // loiter
	command.target_system = 1;
	command.target_component = 1;
	command.source_system = 1;
	command.source_component = 1;
	command.from_external = false;
	_vehicle_command_pub.publish(command);
}
