// Builds the table of topics to log, each entry being a topic, an instance and an interval. A
// topics file that adds at least one topic decides the selection; otherwise the bits of the
// profile choose among the fixed sets. Every route ends in the add_topic that takes metadata,
// which works on the shared _subscriptions table. Adding a topic and instance that are already
// there replaces the interval, so the order of the calls matters: the last one wins.
#define MODULE_NAME "logger"

#include "logged_topics.h"

#include <vEDO/vEDOTopics.hpp>
#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <stdio.h>
#include <string.h>

namespace vyr::logger
{

// Looks the name up by exact match among the built-in topics. An unknown name returns false
// without a message, so a misspelt entry in the lists below goes unnoticed.
bool LoggedTopics::add_topic(const char *name, uint16_t interval_ms, uint8_t instance, bool optional)
{
	const orb_metadata *const *topics = orb_get_topics();

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		if (strcmp(name, topics[i]->o_name) == 0) {
			return add_topic(topics[i], interval_ms, instance, optional);
		}
	}

	return false;
}

bool LoggedTopics::add_topic(const orb_metadata *meta, uint16_t interval_ms, uint8_t instance, bool optional)
{
	// A rate factor above 1 shortens the interval and the fraction is cut off: 100 ms at a factor
	// of 1.5 becomes 66 ms. An interval of 0 stays 0.
	const uint16_t interval = static_cast<uint16_t>(static_cast<float>(interval_ms) / _rate_factor);
	const ORB_ID id = static_cast<ORB_ID>(meta->o_id);

	// This search comes before the capacity and optional checks, so an existing entry can be given
	// a new interval even when the table is full. It returns true although the table has not
	// grown.
	for (int i = 0; i < _subscriptions.count; i++) {
		if (_subscriptions.sub[i].id == id && _subscriptions.sub[i].instance == instance) {
			_subscriptions.sub[i].interval_ms = interval;
			return true;
		}
	}

	// Tested before the optional check: with a full table, an optional topic that nobody publishes
	// also draws the warning and is not listed as excluded.
	if (_subscriptions.count >= MAX_TOPICS_NUM) {
		VYR_WARN("Too many subscriptions, failed to add: %s %u", meta->o_name, static_cast<unsigned>(instance));
		return false;
	}

	if (optional && orb_exists(meta, instance) != 0) {
		// Not published at start: left out for the whole log, and listed as such.
		if (instance == 0) {
			// Only a missing instance 0 puts the topic on the excluded list; absent higher
			// instances are normal and go unrecorded. The search for duplicates is needed because
			// a topic may be tried several times, as the estimator topics are in the default set.
			bool listed = false;

			for (int i = 0; i < _subscriptions.num_excluded_optional_topic_ids; i++) {
				listed |= _subscriptions.excluded_optional_topic_ids[i] == id;
			}

			// When the list is full the topic is still left out of the log, just not listed.
			if (!listed && _subscriptions.num_excluded_optional_topic_ids < MAX_EXCLUDED_OPTIONAL_TOPICS_NUM) {
				_subscriptions.excluded_optional_topic_ids[_subscriptions.num_excluded_optional_topic_ids++] = id;
			}
		}

		return false;
	}

	_subscriptions.sub[_subscriptions.count++] = {interval, instance, id};
	return true;
}

// Tries each instance from 0 to max_instance - 1, even after one has failed, and returns true if
// at least one is in the table. With a limit of 3 and only instance 1 accepted, the result is
// still true.
bool LoggedTopics::add_topic_multi(const char *name, uint16_t interval_ms, uint8_t max_instance, bool optional)
{
	bool added = false;

	for (uint8_t instance = 0; instance < max_instance; instance++) {
		added |= add_topic(name, interval_ms, instance, optional);
	}

	return added;
}

// Reads lines of the form "name interval instance", where the last two are optional and the name
// may end in a comma. Returns the number of lines that added something, not the number of table
// entries; a file that cannot be opened counts as 0, which makes the caller fall back to the
// profile.
int LoggedTopics::add_topics_from_file(const char *name)
{
	const int fd = vyr_open(name, O_RDONLY);

	if (fd < 0) {
		return 0;
	}

	int ntopics = 0;
	char line[80];
	size_t len = 0;
	bool skipping = false; // past the 79 characters of a long line
	char c;
	bool eof = false;

	while (!eof) {
		const ssize_t n = vyr_read(fd, &c, 1);
		// A read error ends the file just as its end does. Control then falls through to the
		// parsing below, so a last line without a newline still counts.
		eof = n <= 0;

		if (!eof && c != '\n') {
			// Stops at 79 characters to leave room for the terminating zero. The rest of a longer
			// line is read and thrown away up to the newline, so it is not taken for a line of its
			// own.
			if (len < sizeof(line) - 1 && !skipping) {
				line[len++] = c;

			} else {
				skipping = true;
			}

			continue;
		}

		line[len] = '\0';
		const size_t line_len = len;
		// Reset before the checks below, whose continue statements would otherwise carry this
		// line's state into the next.
		len = 0;
		skipping = false;

		if (line_len < 2 || line[0] == '#') {
			continue;
		}

		char topic_name[80];
		unsigned long interval_ms = 0;
		unsigned long instance = 0;
		// The name ends at white space, not at the comma, so "sensor_gps, 200 1" gives three
		// fields with the comma still on the name. Numbers left out keep the zeros set above.
		const int fields = sscanf(line, "%79s %lu %lu", topic_name, &interval_ms, &instance);

		if (fields < 1) {
			continue;
		}

		const size_t name_len = strlen(topic_name);

		if (name_len > 0 && topic_name[name_len - 1] == ',') {
			topic_name[name_len - 1] = '\0';
		}

		// Larger values are held at 65535 instead of wrapping: 70000 would otherwise become 4464.
		const uint16_t interval = interval_ms > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(interval_ms);
		bool added = false;

		// An instance counts only if it was given and is in range.
		if (fields == 3 && instance < MAX_INSTANCES) {
			added = add_topic(topic_name, interval, static_cast<uint8_t>(instance));
		}

		// Reached when no usable instance was given, or when adding that one failed: the line then
		// applies to the topic's instances in general, with the default limit of add_topic_multi.
		if (!added) {
			added = add_topic_multi(topic_name, interval);
		}

		if (added) {
			ntopics++;
		}
	}

	vyr_close(fd);
	return ntopics;
}

// The file replaces the profile rather than adding to it: one topic taken from it is enough for
// profile and sys_hitl to be ignored. The result covers the whole table, including entries made
// before this call.
bool LoggedTopics::initialize_logged_topics(int32_t profile, int32_t sys_hitl, const char *topics_file)
{
	const int ntopics = add_topics_from_file(topics_file);

	if (ntopics > 0) {
		VYR_INFO("logging %d topics from logger_topics.txt", ntopics);

	} else {
		initialize_configured_topics(profile, sys_hitl);
	}

	return _subscriptions.count > 0;
}

// Adds the few topics of a mission log; any other type adds none. The counter goes up for each
// successful call, also when the topic was already in the table and only its interval changed.
void LoggedTopics::initialize_mission_topics(MissionLogType type)
{
	if (type == MissionLogType::Complete) {
		_num_mission_subs += add_topic("camera_capture") ? 1 : 0;
		_num_mission_subs += add_topic("mission_result") ? 1 : 0;
		_num_mission_subs += add_topic("vehicle_global_position", 1000) ? 1 : 0;
		_num_mission_subs += add_topic("vehicle_status", 1000) ? 1 : 0;

	} else if (type == MissionLogType::Geotagging) {
		_num_mission_subs += add_topic("camera_capture") ? 1 : 0;
	}
}

// The profile is a bit mask, so several sets can apply at once. They run in this fixed order and a
// later set overrides the intervals of an earlier one, even with a slower rate: the default set
// logs every esc_status, and the high-rate set after it changes that to 5 ms.
void LoggedTopics::initialize_configured_topics(int32_t profile, int32_t sys_hitl)
{
	const auto has = [profile](SDLogProfileMask bit) { return (profile & static_cast<int32_t>(bit)) != 0; };

	if (has(SDLogProfileMask::DEFAULT)) { add_default_topics(sys_hitl); }

	if (has(SDLogProfileMask::ESTIMATOR_REPLAY)) { add_estimator_replay_topics(); }

	if (has(SDLogProfileMask::THERMAL_CALIBRATION)) { add_thermal_calibration_topics(); }

	if (has(SDLogProfileMask::SYSTEM_IDENTIFICATION)) { add_system_identification_topics(); }

	if (has(SDLogProfileMask::HIGH_RATE)) { add_high_rate_topics(); }

	if (has(SDLogProfileMask::DEBUG_TOPICS)) { add_debug_topics(); }

	if (has(SDLogProfileMask::SENSOR_COMPARISON)) { add_sensor_comparison_topics(); }

	if (has(SDLogProfileMask::VISION_AND_AVOIDANCE)) { add_vision_and_avoidance_topics(); }

	if (has(SDLogProfileMask::RAW_IMU_GYRO_FIFO)) { add_raw_imu_gyro_fifo(); }

	if (has(SDLogProfileMask::RAW_IMU_ACCEL_FIFO)) { add_raw_imu_accel_fifo(); }

	if (has(SDLogProfileMask::MAVLINK_TUNNEL)) { add_mavlink_tunnel(); }

	if (has(SDLogProfileMask::HIGH_RATE_SENSORS)) { add_high_rate_sensors_topics(); }
}

void LoggedTopics::add_default_topics(int32_t sys_hitl)
{
	// Every estimator topic first, so that the single estimator entries below set their own
	// intervals.
	const orb_metadata *const *topics = orb_get_topics();

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		// Compares the first nine characters, the length of "estimator", so this matches every
		// topic whose name begins with it. All are added as optional, so instances not yet
		// published take up no room in the table.
		if (strncmp(topics[i]->o_name, "estimator", 9) == 0) {
			for (uint8_t instance = 0; instance < MAX_INSTANCES; instance++) {
				add_topic(topics[i], 500, instance, true);
			}
		}
	}

	// every new record
	add_topic("action_request");
	add_topic("actuator_armed");
	add_topic("camera_capture", 0, 0, true);
	add_topic("camera_trigger", 0, 0, true);
	add_topic("commander_state"); // no such topic here: adds nothing
	add_topic("config_overrides");
	add_topic("cpuload");
	add_topic("distance_sensor_mode_change_request");
	add_topic("external_ins_attitude", 0, 0, true);
	add_topic("external_ins_global_position", 0, 0, true);
	add_topic("external_ins_local_position", 0, 0, true);
	add_topic("esc_status");
	add_topic("failsafe_flags");
	add_topic("generator_status", 0, 0, true);
	add_topic("gps_dump", 0, 0, true);
	add_topic("gripper", 0, 0, true);
	add_topic("heater_status", 0, 0, true);
	add_topic("home_position");
	add_topic("manual_control_switches");
	add_topic("mission_result");
	add_topic("navigator_mission_item");
	add_topic("navigator_status");
	add_topic("parameter_update");
	add_topic("vyrio_status", 0, 0, true);
	add_topic("radio_status");
	add_topic("sensor_combined");
	add_topic("sensor_correction", 0, 0, true);
	add_topic("sensor_selection");
	add_topic("transponder_report");
	add_topic("vehicle_command");
	add_topic("vehicle_command_ack");
	add_topic("vehicle_control_mode");
	add_topic("vehicle_land_detected");
	add_topic("vehicle_status");
	add_topic("fixed_wing_lateral_setpoint");
	add_topic("fixed_wing_longitudinal_setpoint");
	add_topic("longitudinal_control_configuration");
	add_topic("lateral_control_configuration");
	add_topic("pps_capture", 0, 0, true);

	// 10 ms
	add_topic("fuel_tank_status", 10, 0, true);
	add_topic("internal_combustion_engine_control", 10, 0, true);
	add_topic("internal_combustion_engine_status", 10, 0, true);
	add_topic("onboard_computer_status", 10);
	add_topic("estimator_selector_status", 10, 0, true);
	// These entries were made at 500 ms by the loop at the top if the topic was published, and are
	// now moved to 10 ms.
	add_topic_multi("estimator_event_flags", 10, MAX_INSTANCES, true);
	add_topic_multi("estimator_status_flags", 10, MAX_INSTANCES, true);

	// 20 ms
	add_topic("vehicle_angular_velocity", 20);
	add_topic("vehicle_rates_setpoint", 20);
	add_topic("vehicle_thrust_setpoint", 20);
	add_topic("vehicle_thrust_setpoint", 20, 1);
	add_topic("vehicle_torque_setpoint", 20);
	add_topic("vehicle_torque_setpoint", 20, 1);

	// 50 ms
	add_topic("sensor_gyro_fft", 50, 0, true);
	add_topic("vehicle_acceleration", 50);
	add_topic("vehicle_attitude", 50);
	add_topic("vehicle_attitude_setpoint", 50);

	// 100 ms
	static const char *const optional_100[] = {
		"autotune_attitude_control_status", "landing_gear_wheel", "pure_pursuit_status", "rover_attitude_setpoint",
		"rover_attitude_status", "rover_position_setpoint", "rover_rate_setpoint", "rover_rate_status",
		"rover_speed_setpoint", "rover_speed_status", "rover_steering_setpoint", "rover_throttle_setpoint",
		"sensor_airflow", "tiltrotor_extra_controls",
	};
	add_topic("failure_detector_status", 100);
	add_topic("hover_thrust_estimate", 100);
	add_topic("offboard_control_mode", 100);
	add_topic("position_controller_landing_status", 100);

	// The final true makes these optional: a vehicle that does not publish them by now spends no
	// table entries on them.
	for (const char *name : optional_100) {
		add_topic(name, 100, 0, true);
	}

	add_topic("vehicle_gps_position", 100);
	add_topic("vehicle_local_position", 100);
	add_topic("vehicle_local_position_setpoint", 100);
	add_topic("fixed_wing_lateral_guidance_status", 100, 0, true);
	add_topic("fixed_wing_lateral_status", 100, 0, true);
	add_topic("fixed_wing_runway_control", 100, 0, true);
	add_topic_multi("actuator_outputs", 100, 3, true);
	add_topic("actuator_motors", 100);
	add_topic("actuator_servos", 100);
	add_topic("can_interface_status", 100);

	// 200 ms
	add_topic("airspeed_validated", 200, 0, true);
	add_topic("cellular_status", 200);
	add_topic("follow_target_estimator", 200, 0, true);
	add_topic("gimbal_controls", 200, 0, true);
	add_topic("landing_gear", 200, 0, true);
	add_topic("launch_detection_status", 200, 0, true);
	add_topic("magnetometer_bias_estimate", 200, 0, true);
	add_topic("manual_control_setpoint", 200);
	add_topic("goto_setpoint", 200);
	add_topic("position_setpoint_triplet", 200);
	add_topic("sensors_status_imu", 200);
	add_topic("tecs_status", 200, 0, true);
	add_topic("trajectory_setpoint", 200);
	add_topic("vehicle_air_data", 200);
	add_topic("vehicle_global_position", 200);
	add_topic("vehicle_magnetometer", 200);
	add_topic("vtol_vehicle_status", 200, 0, true);
	add_topic("control_allocator_status", 200, 0, true);
	add_topic("control_allocator_status", 200, 1, true);
	add_topic("rate_ctrl_status", 200, 0, true);
	add_topic("rate_ctrl_status", 200, 1, true);
	add_topic_multi("rpm", 200, MAX_INSTANCES, true);
	add_topic_multi("estimator_optical_flow_vel", 200, MAX_INSTANCES, true);
	// Replaces the 500 ms from the loop at the top in the same way; estimator topics not named in
	// this function keep 500 ms.
	add_topic_multi("estimator_status", 200, MAX_INSTANCES, true);
	add_topic_multi("battery_status", 200, 3);

	add_topic_multi("dronecan_node_status", 250);
	add_topic("actuator_controls_status_0", 300, 0, true);
	add_topic("follow_target_status", 400, 0, true);

	// 500 ms
	add_topic("follow_target", 500, 0, true);
	add_topic("gimbal_manager_set_attitude", 500);
	add_topic("input_rc", 500);
	add_topic("position_controller_status", 500);
	add_topic("system_power", 500);
	add_topic_multi("sensor_hygrometer", 500, 4, true);
	add_topic_multi("vehicle_imu", 500, 4);
	add_topic_multi("vehicle_magnetometer", 500, 4, true);
	add_topic("vehicle_optical_flow", 500);
	add_topic("aux_global_position", 500);

	// 1000 ms
	static const char *const optional_1000[] = {
		"flaps_setpoint", "flight_phase_estimation", "iridiumsbd_status", "irlock_report", "landing_target_pose",
	};
	add_topic("airspeed", 1000);

	for (const char *name : optional_1000) {
		add_topic(name, 1000, 0, true);
	}

	add_topic("rtl_time_estimate", 1000);
	add_topic("spoilers_setpoint", 1000, 0, true);
	add_topic("takeoff_status", 1000, 0, true);
	add_topic("vehicle_constraints", 1000);
	add_topic("vehicle_roi", 1000);
	add_topic("wind", 1000);
	add_topic_multi("airspeed_wind", 1000, 4, true);
	add_topic_multi("timesync_status", 1000, 3);
	add_topic_multi("telemetry_status", 1000, 4, true);
	add_topic_multi("estimator_sensor_bias", 1000, MAX_INSTANCES, true);
	add_topic_multi("yaw_estimator_status", 1000, MAX_INSTANCES, true);
	add_topic("differential_pressure", 1000);
	add_topic("differential_pressure", 1000, 1);
	add_topic("distance_sensor", 1000);
	add_topic("distance_sensor", 1000, 1);
	add_topic_multi("sensor_accel", 1000, 4, true);
	add_topic_multi("sensor_baro", 1000, 4);
	add_topic("sensor_gps", 1000);
	add_topic("sensor_gps", 1000, 1);
	add_topic("sensor_gnss_relative", 1000);
	add_topic_multi("sensor_gyro", 1000, 4, true);
	add_topic_multi("sensor_mag", 1000, 4);
	add_topic("sensor_optical_flow", 1000);
	add_topic("sensor_optical_flow", 1000, 1);
	add_topic_multi("vehicle_imu_status", 1000, 4);

	add_topic("rtl_status", 2000);
	add_topic_multi("battery_info", 5000, 3);

	// The ground truth topics are added for positive values only; zero and negative values leave
	// them out.
	if (sys_hitl > 0) {
		add_topic("vehicle_angular_velocity_groundtruth", 10);
		add_topic("vehicle_attitude_groundtruth", 10);
		add_topic("vehicle_local_position_groundtruth", 20);
		add_topic("vehicle_global_position_groundtruth", 100);
	}
}

void LoggedTopics::add_estimator_replay_topics()
{
	// Replay needs every record of these inputs, so no interval is given. After the default set
	// this lifts its limits, for example on vehicle_air_data, which goes from 200 ms to every
	// record.
	static const char *const names[] = {
		"voz2_timestamps", "airspeed", "airspeed_validated", "vehicle_optical_flow", "sensor_combined",
		"sensor_selection", "vehicle_air_data", "vehicle_gps_position", "vehicle_land_detected",
		"vehicle_magnetometer", "vehicle_status", "vehicle_visual_odometry", "aux_global_position",
	};

	for (const char *name : names) {
		add_topic(name);
	}

	add_topic_multi("distance_sensor");
}

void LoggedTopics::add_thermal_calibration_topics()
{
	// Run after the default set, these bring the first four instances of each sensor from 1000 ms
	// down to 100 ms.
	add_topic_multi("sensor_accel", 100, 4);
	add_topic_multi("sensor_baro", 100, 4);
	add_topic_multi("sensor_gyro", 100, 4);
	add_topic_multi("sensor_mag", 100, 4);
}

void LoggedTopics::add_system_identification_topics()
{
	// Takes the limits off the topics the default set has slowed: vehicle_angular_velocity and
	// vehicle_torque_setpoint from 20 ms, vehicle_acceleration from 50 ms and actuator_motors from
	// 100 ms.
	add_topic("sensor_combined");
	add_topic("vehicle_angular_velocity");
	add_topic("vehicle_torque_setpoint");
	add_topic("vehicle_acceleration");
	add_topic("actuator_motors");
}

void LoggedTopics::add_high_rate_topics()
{
	add_topic("manual_control_setpoint");
	// Keeps a limit, unlike most of its neighbours: instances 0 and 1 go from the default 200 ms
	// to 20 ms.
	add_topic_multi("rate_ctrl_status", 20, 2);
	add_topic("sensor_combined");
	add_topic("vehicle_angular_velocity");
	add_topic("vehicle_attitude");
	add_topic("vehicle_attitude_setpoint");
	add_topic("vehicle_rates_setpoint");
	add_topic("esc_status", 5);
	add_topic("actuator_motors");
	add_topic("actuator_outputs_debug");
	add_topic("actuator_servos");
	// An explicit 0 and a limit of 2 cover instances 0 and 1, both of which the default set holds
	// at 20 ms.
	add_topic_multi("vehicle_thrust_setpoint", 0, 2);
	add_topic_multi("vehicle_torque_setpoint", 0, 2);
}

void LoggedTopics::add_debug_topics()
{
	add_topic("debug_array");
	add_topic("debug_key_value");
	add_topic("debug_value");
	add_topic("debug_vect");
	add_topic_multi("satellite_info", 1000, 2);
	add_topic("mag_worker_data");
	add_topic("sensor_preflight_mag", 500);
	add_topic("actuator_test", 500);
	add_topic("neural_control", 50);
}

void LoggedTopics::add_sensor_comparison_topics()
{
	// The same sensors and rates serve both sets. With both bits set, the second run finds the
	// entries in place and writes the same intervals again.
	add_thermal_calibration_topics();
}

void LoggedTopics::add_vision_and_avoidance_topics()
{
	add_topic("collision_constraints");
	add_topic_multi("distance_sensor");
	add_topic("obstacle_distance_fused");
	add_topic("obstacle_distance");
	add_topic("vehicle_mocap_odometry", 30);
	// Overrides the replay set, which runs earlier and asks for every record: with both bits set,
	// this topic is logged at 30 ms.
	add_topic("vehicle_visual_odometry", 30);
}

void LoggedTopics::add_raw_imu_gyro_fifo()
{
	add_topic("sensor_gyro_fifo");
}

void LoggedTopics::add_raw_imu_accel_fifo()
{
	add_topic("sensor_accel_fifo");
}

void LoggedTopics::add_mavlink_tunnel()
{
	add_topic("mavlink_tunnel");
}

void LoggedTopics::add_high_rate_sensors_topics()
{
	// Runs as the last set, so its 0 wins over the earlier ones: sensor_mag, at 1000 ms by default
	// and 100 ms for sensor comparison, ends with every record of instances 0 to 3.
	add_topic_multi("distance_sensor", 0, 4);
	add_topic_multi("sensor_optical_flow", 0, 2);
	add_topic_multi("sensor_gps", 0, 4);
	add_topic_multi("sensor_mag", 0, 4);
}

} // namespace vyr::logger
