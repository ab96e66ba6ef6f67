// The generated topic catalogue: descriptors, ids, record layouts and constants.

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <vEDO/vEDOTopics.hpp>
#include <vEDO/topics/action_request.h>
#include <vEDO/topics/actuator_controls_status.h>
#include <vEDO/topics/actuator_outputs.h>
#include <vEDO/topics/actuator_test.h>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/arming_check_reply.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/button_event.h>
#include <vEDO/topics/config_overrides.h>
#include <vEDO/topics/control_allocator_status.h>
#include <vEDO/topics/dataman_request.h>
#include <vEDO/topics/dataman_response.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/estimator_aid_source1d.h>
#include <vEDO/topics/estimator_aid_source2d.h>
#include <vEDO/topics/estimator_aid_source3d.h>
#include <vEDO/topics/estimator_bias.h>
#include <vEDO/topics/estimator_bias3d.h>
#include <vEDO/topics/estimator_event_flags.h>
#include <vEDO/topics/estimator_gps_status.h>
#include <vEDO/topics/estimator_innovations.h>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/estimator_states.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/estimator_status_flags.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/magnetometer_bias_estimate.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/topics/mavlink_tunnel.h>
#include <vEDO/topics/mission.h>
#include <vEDO/topics/normalized_unsigned_setpoint.h>
#include <vEDO/topics/obstacle_distance.h>
#include <vEDO/topics/orb_test.h>
#include <vEDO/topics/orb_test_medium.h>
#include <vEDO/topics/parameter_set_value_request.h>
#include <vEDO/topics/parameter_set_value_response.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_accel_fifo.h>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_gyro_fft.h>
#include <vEDO/topics/sensor_gyro_fifo.h>
#include <vEDO/topics/sensor_preflight_mag.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/sensors_status.h>
#include <vEDO/topics/sensors_status_imu.h>
#include <vEDO/topics/task_stack_info.h>
#include <vEDO/topics/timesync_status.h>
#include <vEDO/topics/transponder_report.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_acceleration.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_imu_status.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/vehicle_optical_flow.h>
#include <vEDO/topics/vehicle_optical_flow_vel.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>
#include <vEDO/topics/vori_stream.h>
#include <vEDO/topics/voz2_timestamps.h>
#include <vEDO/topics/wind.h>
#include <vEDO/topics/yaw_estimator_status.h>

namespace
{

// Checks the generated topic descriptors, the enum that numbers them and the record structs
// against figures stated in the tests. A descriptor can be reached by the ORB_ID() macro, by
// get_orb_meta() or through the orb_get_topics() table, and the tests require these routes to lead
// to the same object. Descriptor sizes are compared with stated numbers and with sizeof, so a
// changed record layout shows up even when the generated pieces still agree among themselves. The
// tests only read constant data, share no state and do not depend on their order.
struct DescriptorCase {
	const char *name;
	const orb_metadata *meta;
	ORB_ID id;
	size_t record_size;
	uint16_t o_size;
	uint16_t o_size_no_padding;
	uint16_t o_id;
	uint8_t o_queue;
};

// Takes a few topics through every field of their descriptor except the hash, which is compared
// between topics at the end. A change to a record, to its place in the topic list or to its queue
// depth needs the matching row updated.
TEST(TopicCatalogue, DescriptorsMatchTheCatalogueFigures)
{
	// Each row uses ORB_ID in two ways. Followed by a parenthesis it is the macro that gives the
	// descriptor's address; followed by :: it is the enum, because a function-like macro expands
	// only before a parenthesis. In the figures, action_request has 11 bytes of fields and 5 of
	// fill, which makes 16.
	const DescriptorCase cases[] = {
		{"action_request", ORB_ID(action_request), ORB_ID::action_request, sizeof(action_request_s), 16, 11, 0, 1},
		{"event", ORB_ID(event), ORB_ID::event, sizeof(event_s), 40, 40, 87, 16},
		{"log_message", ORB_ID(log_message), ORB_ID::log_message, sizeof(log_message_s), 136, 136, 142, 4},
		{"mavlink_log", ORB_ID(mavlink_log), ORB_ID::mavlink_log, sizeof(mavlink_log_s), 136, 136, 150, 8},
		{"sensor_accel", ORB_ID(sensor_accel), ORB_ID::sensor_accel, sizeof(sensor_accel_s), 48, 44, 221, 8},
		{"vehicle_command", ORB_ID(vehicle_command), ORB_ID::vehicle_command, sizeof(vehicle_command_s), 56, 55, 267, 8},
		// a second topic of a shared format: same sizes and hash, own id and queue
		{"vehicle_command_mode_executor", ORB_ID(vehicle_command_mode_executor), ORB_ID::vehicle_command_mode_executor,
		 sizeof(vehicle_command_s), 56, 55, 269, 8},
		{"safety_button", ORB_ID(safety_button), ORB_ID::safety_button, sizeof(button_event_s), 16, 9, 219, 2},
	};

	for (const DescriptorCase &c : cases) {
		// Adds the topic name to any failure message inside the loop, since the expectations
		// themselves are the same for all rows.
		SCOPED_TRACE(c.name);
		EXPECT_STREQ(c.meta->o_name, c.name);
		EXPECT_EQ(c.meta->o_size, c.o_size);
		// Compares the descriptor with the compiler's own sizeof. The line before checks the
		// stated number, so together they tie the descriptor, the struct and the figure to one
		// value.
		EXPECT_EQ(c.meta->o_size, c.record_size);
		EXPECT_EQ(c.meta->o_size_no_padding, c.o_size_no_padding);
		EXPECT_EQ(c.meta->o_id, c.o_id);
		// The enum value and the id stored in the descriptor are checked against the same number,
		// because code may start from either one.
		EXPECT_EQ(static_cast<uint16_t>(c.id), c.o_id);
		EXPECT_EQ(c.meta->o_queue, c.o_queue);
		// Pointer equality, not equal content: the lookup function and the table must both give
		// the address that the macro gives, so that descriptors can be compared by address.
		EXPECT_EQ(get_orb_meta(c.id), c.meta);
		EXPECT_EQ(orb_get_topics()[c.o_id], c.meta);
	}

	EXPECT_EQ(ORB_ID(vehicle_command_mode_executor)->message_hash, ORB_ID(vehicle_command)->message_hash);
	// sensor_accel and sensor_gyro have the same fields but are different formats
	EXPECT_NE(ORB_ID(sensor_accel)->message_hash, ORB_ID(sensor_gyro)->message_hash);
	// A control for the equality above: it would also hold if all hashes were the same, so two
	// unrelated formats must differ.
	EXPECT_NE(ORB_ID(sensor_accel)->message_hash, ORB_ID(vehicle_command)->message_hash);
}

// Pins the numbering itself. Inserting a topic in the middle of the list shifts the ids behind it
// and fails here, whereas a topic appended at the end changes only the count and INVALID.
TEST(TopicCatalogue, IdsFollowTheTopicListAndEndWithInvalid)
{
	EXPECT_EQ(ORB_TOPICS_COUNT, 302u);
	// INVALID equals the number of topics, so valid ids run from 0 to 301 and the first value past
	// them marks no topic.
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::INVALID), 302);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::action_request), 0);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::yaw_estimator_status), 300);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::dataman_status), 301); // appended: ids never move
	// the list is not strictly alphabetical: these sit where the list puts them
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::voz2_timestamps), 43);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::sensor_accel), 221);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::vehicle_command), 267);

	// Both the first id past the end, 302, and the largest 16-bit value must give null instead of
	// reading beyond the table.
	EXPECT_EQ(get_orb_meta(ORB_ID::INVALID), nullptr);
	EXPECT_EQ(get_orb_meta(static_cast<ORB_ID>(0xffff)), nullptr);
	EXPECT_STREQ(get_orb_meta(ORB_ID::yaw_estimator_status)->o_name, "yaw_estimator_status");
}

// Covers the whole table with rules that hold for any topic, where the other tests state figures
// for chosen ones. A new topic is therefore checked here without adding a row.
TEST(TopicCatalogue, TableHoldsEveryTopicOnceAtItsId)
{
	const orb_metadata *const *topics = orb_get_topics();
	std::set<std::string> names;

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		SCOPED_TRACE(i);
		// ASSERT leaves the test at a null entry, because the lines below dereference it; the
		// EXPECT checks after it let the loop go on.
		ASSERT_NE(topics[i], nullptr);
		// The table is indexed by id, so an entry in the wrong place would make a lookup return
		// another topic's descriptor.
		EXPECT_EQ(topics[i]->o_id, i);
		EXPECT_GE(topics[i]->o_queue, 1);
		// This and the next two checks say that the size is the field size rounded up to a
		// multiple of 8, with less than 8 bytes of fill. For sensor_accel, 44 is not above 48, and
		// 44 + 8 = 52 is above 48. A record with 40 bytes of fields must stay at 40, since 48 is
		// not below 40 + 8.
		EXPECT_EQ(topics[i]->o_size % 8, 0);
		EXPECT_LE(topics[i]->o_size_no_padding, topics[i]->o_size);
		EXPECT_GT(topics[i]->o_size_no_padding + 8, topics[i]->o_size);
		names.insert(topics[i]->o_name);
	}

	// A set keeps equal names only once, so two topics with the same name would leave it smaller
	// than the topic count.
	EXPECT_EQ(names.size(), ORB_TOPICS_COUNT);
}

// Pins byte offsets, because the order of members in memory differs from the order in which a
// message's fields are written. Code that copies records as raw bytes depends on these positions.
TEST(TopicCatalogue, RecordsStartWithTimestampAndAreOrderedByElementSize)
{
	// Largest elements first; among equal sizes the written order stays (x, y, z, temperature,
	// error_count), and arrays sort by their element size (clip_counter after the 4-byte fields).
	EXPECT_EQ(offsetof(sensor_accel_s, timestamp), 0u);
	// The two 8-byte times fill bytes 0 to 15, and the 4-byte fields then follow without gaps from
	// 16 to 39.
	EXPECT_EQ(offsetof(sensor_accel_s, timestamp_sample), 8u);
	EXPECT_EQ(offsetof(sensor_accel_s, device_id), 16u);
	EXPECT_EQ(offsetof(sensor_accel_s, x), 20u);
	EXPECT_EQ(offsetof(sensor_accel_s, y), 24u);
	EXPECT_EQ(offsetof(sensor_accel_s, z), 28u);
	EXPECT_EQ(offsetof(sensor_accel_s, temperature), 32u);
	EXPECT_EQ(offsetof(sensor_accel_s, error_count), 36u);
	// clip_counter takes the 3 bytes from 40 to 42 and samples the one at 43. The fields end at
	// 44, and the 4 bytes of _padding0 bring the record to 48.
	EXPECT_EQ(offsetof(sensor_accel_s, clip_counter), 40u);
	EXPECT_EQ(offsetof(sensor_accel_s, samples), 43u);
	EXPECT_EQ(offsetof(sensor_accel_s, _padding0), 44u);
	EXPECT_EQ(sizeof(sensor_accel_s::_padding0), 4u);

	// the doubles param5/param6 move ahead of the floats written before them
	EXPECT_EQ(offsetof(vehicle_command_s, timestamp), 0u);
	// The two doubles take bytes 8 to 23, so param1 starts at 24. Four 4-byte floats fit between
	// there and 40, where param7 stands, although the numbering would put it behind param6.
	EXPECT_EQ(offsetof(vehicle_command_s, param5), 8u);
	EXPECT_EQ(offsetof(vehicle_command_s, param6), 16u);
	EXPECT_EQ(offsetof(vehicle_command_s, param1), 24u);
	EXPECT_EQ(offsetof(vehicle_command_s, param7), 40u);
	EXPECT_EQ(offsetof(vehicle_command_s, command), 44u);
	EXPECT_EQ(offsetof(vehicle_command_s, source_component), 48u);
	EXPECT_EQ(offsetof(vehicle_command_s, target_system), 50u);
	EXPECT_EQ(offsetof(vehicle_command_s, from_external), 54u);
	// from_external is the byte at 54, so the fields end at 55 and one byte of fill completes the
	// 56.
	EXPECT_EQ(sizeof(vehicle_command_s::_padding0), 1u);

	// a uint8 written before the 64-bit fields goes behind them
	EXPECT_EQ(offsetof(timesync_status_s, remote_timestamp), 8u);
	EXPECT_EQ(offsetof(timesync_status_s, round_trip_time), 32u);
	// The single byte at 36 ends the fields at 37, and 3 bytes of fill bring the record to 40.
	EXPECT_EQ(offsetof(timesync_status_s, source_protocol), 36u);
	EXPECT_EQ(sizeof(timesync_status_s), 40u);

	// int16 arrays sort as 2-byte elements
	EXPECT_EQ(offsetof(sensor_accel_fifo_s, x), 28u);
	// From x at 28 to z at 156 there are 128 bytes, two arrays of 64 bytes or 32 int16 values
	// each. z then ends at 220, where samples takes one byte, and 221 is filled up to 224.
	EXPECT_EQ(offsetof(sensor_accel_fifo_s, z), 156u);
	EXPECT_EQ(offsetof(sensor_accel_fifo_s, samples), 220u);
	EXPECT_EQ(sizeof(sensor_accel_fifo_s), 224u);
}

// Shows the absence of a fill by arithmetic, as a missing member cannot be named in an
// expectation: where the last field ends at the record's size, no byte is left for one.
TEST(TopicCatalogue, RecordsWithoutFillHaveNoPaddingMember)
{
	// event and distance_sensor end exactly on a multiple of 8
	EXPECT_EQ(sizeof(event_s), 40u);
	// The last field starts at 39 in a record of 40 bytes, so it takes the final byte.
	EXPECT_EQ(offsetof(event_s, log_levels), 39u);
	EXPECT_EQ(sizeof(distance_sensor_s), 56u);
	// Likewise mode at 55 takes the last of the 56 bytes.
	EXPECT_EQ(offsetof(distance_sensor_s, mode), 55u);
}

// Samples constants from many records, reached through the struct name. Their values are used by
// code on both sides of a topic and some also outside the program, so a changed number has to be
// noticed.
TEST(TopicCatalogue, ConstantsAreMembersOfTheirRecord)
{
	EXPECT_EQ(vehicle_status_s::ARMING_STATE_DISARMED, 1);
	EXPECT_EQ(vehicle_status_s::ARMING_STATE_ARMED, 2);
	EXPECT_EQ(vehicle_status_s::NAVIGATION_STATE_MAX, 31);
	// The u suffix keeps both sides of the comparison unsigned and avoids a sign-compare warning.
	// Constants of narrower types are promoted to int and need no suffix.
	EXPECT_EQ(vehicle_command_s::VEHICLE_CMD_START_RX_PAIR, 500u);
	EXPECT_EQ(vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN, 100000u);
	EXPECT_EQ(vehicle_command_ack_s::VEHICLE_CMD_RESULT_CANCELLED, 6);
	EXPECT_EQ(action_request_s::ACTION_TERMINATION, 8);
	EXPECT_EQ(led_control_s::COLOR_WHITE, 8);
	EXPECT_EQ(led_control_s::MODE_BLINK_FAST, 5);
	EXPECT_EQ(tune_control_s::TUNE_ID_NOTIFY_POSITIVE, 3);
	EXPECT_EQ(distance_sensor_s::ROTATION_DOWNWARD_FACING, 25);
	EXPECT_EQ(vehicle_command_s::VEHICLE_CMD_MISSION_START, 300u);
	// Lies above 65535, so the constant and the command field that carries it need more than 16
	// bits.
	EXPECT_EQ(vehicle_command_s::VEHICLE_CMD_VYR_INTERNAL_START, 65537u);
	EXPECT_EQ(vehicle_command_s::COMPONENT_MODE_EXECUTOR_START, 1000);
	EXPECT_EQ(battery_status_s::WARNING_FAILED, 4);
	EXPECT_EQ(battery_status_s::STATE_CHARGING, 7);
	EXPECT_EQ(sensor_gps_s::FIX_TYPE_RTK_FIXED, 6);
	EXPECT_EQ(input_rc_s::RC_INPUT_SOURCE_MAVLINK, 6);
	EXPECT_EQ(manual_control_setpoint_s::SOURCE_MAVLINK_0, 2);
	// The largest signed 32-bit value, 2^31 - 1, which leaves the rest of the range for real
	// relative times.
	EXPECT_EQ(sensor_combined_s::RELATIVE_TIMESTAMP_INVALID, 2147483647);
	// A negative value, so this constant must be of a signed type.
	EXPECT_EQ(control_allocator_status_s::ACTUATOR_SATURATION_LOWER, -2);
	// 0x100 is 256, one more than an 8-bit field can hold.
	EXPECT_EQ(transponder_report_s::VYR_ADSB_FLAGS_RETRANSLATE, 0x100);
	EXPECT_EQ(vehicle_status_s::MESSAGE_VERSION, 1u);
	EXPECT_EQ(vehicle_angular_velocity_s::MESSAGE_VERSION, 0u);

	// where a record names its queue depth, the descriptor agrees
	EXPECT_EQ(ORB_ID(led_control)->o_queue, led_control_s::ORB_QUEUE_LENGTH);
	EXPECT_EQ(ORB_ID(tune_control)->o_queue, tune_control_s::ORB_QUEUE_LENGTH);
	// gimbal_v1_command has no struct of its own but uses the vehicle_command record, so its queue
	// depth is compared with that record's constant.
	EXPECT_EQ(ORB_ID(gimbal_v1_command)->o_queue, vehicle_command_s::ORB_QUEUE_LENGTH);
	EXPECT_EQ(ORB_ID(vori_stream)->o_queue, vori_stream_s::ORB_QUEUE_LENGTH);
}

// Counts formats by collecting hashes, so two formats whose hashes happened to collide would also
// make the count fall short. Adding a message changes both figures; adding only another topic name
// to an existing message changes just the first.
TEST(TopicCatalogue, EveryTopicCarriesOneOfTheRecordFormats)
{
	// Every topic has a defined record (no size-0 placeholder is left), and the 302 topics share
	// 236 record formats. The layout hash covers the format name, so distinct hashes count formats.
	const orb_metadata *const *topics = orb_get_topics();
	size_t defined = 0;
	std::set<uint32_t> formats;

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		// Both conditions must hold: an entry with a size but no hash, or the reverse, is not
		// counted as defined.
		if (topics[i]->o_size > 0 && topics[i]->message_hash != 0) {
			defined++;
		}

		// Inserted whether or not the entry counted as defined, so a zero hash would show up as
		// one extra format.
		formats.insert(topics[i]->message_hash);
	}

	EXPECT_EQ(defined, 302u);
	EXPECT_EQ(formats.size(), 236u);
}

// A smaller row than DescriptorCase: it leaves out id and queue figures, so that many topics can
// be checked for size alone. record_size comes from sizeof on the struct that the topic uses,
// which can have another name, as with sensors_status_mag and sensors_status_s.
struct StatedSize {
	const char *topic;
	ORB_ID id;
	size_t record_size;
	uint16_t o_size;
	uint16_t o_size_no_padding; // 0 where only the padded size is known
};

// Checks that the enum id leads to a descriptor with the right name and size. Checking the name
// guards against a row that pairs one topic's id with another topic's figures.
TEST(TopicCatalogue, RecordSizesMatchTheStatedFigures)
{
	const StatedSize cases[] = {
		{"action_request", ORB_ID::action_request, sizeof(action_request_s), 16, 11},
		{"event", ORB_ID::event, sizeof(event_s), 40, 40},
		{"log_message", ORB_ID::log_message, sizeof(log_message_s), 136, 136},
		{"mavlink_log", ORB_ID::mavlink_log, sizeof(mavlink_log_s), 136, 136},
		{"sensor_accel", ORB_ID::sensor_accel, sizeof(sensor_accel_s), 48, 44},
		{"vehicle_command", ORB_ID::vehicle_command, sizeof(vehicle_command_s), 56, 55},
		{"parameter_update", ORB_ID::parameter_update, sizeof(parameter_update_s), 40, 0},
		{"tune_control", ORB_ID::tune_control, sizeof(tune_control_s), 24, 0},
		{"led_control", ORB_ID::led_control, sizeof(led_control_s), 16, 0},
		{"timesync_status", ORB_ID::timesync_status, sizeof(timesync_status_s), 40, 0},
		{"sensor_combined", ORB_ID::sensor_combined, sizeof(sensor_combined_s), 48, 48},
		{"airspeed", ORB_ID::airspeed, sizeof(airspeed_s), 32, 28},
		{"vehicle_imu", ORB_ID::vehicle_imu, sizeof(vehicle_imu_s), 64, 60},
		{"vehicle_imu_status", ORB_ID::vehicle_imu_status, sizeof(vehicle_imu_status_s), 136, 132},
		{"vehicle_angular_velocity", ORB_ID::vehicle_angular_velocity, sizeof(vehicle_angular_velocity_s), 40, 0},
		{"sensor_selection", ORB_ID::sensor_selection, sizeof(sensor_selection_s), 16, 0},
		{"sensors_status_imu", ORB_ID::sensors_status_imu, sizeof(sensors_status_imu_s), 96, 0},
		{"vehicle_acceleration", ORB_ID::vehicle_acceleration, sizeof(vehicle_acceleration_s), 32, 28},
		{"sensor_gyro_fft", ORB_ID::sensor_gyro_fft, sizeof(sensor_gyro_fft_s), 104, 100},
		{"vehicle_air_data", ORB_ID::vehicle_air_data, sizeof(vehicle_air_data_s), 40, 38},
		{"vehicle_optical_flow", ORB_ID::vehicle_optical_flow, sizeof(vehicle_optical_flow_s), 64, 61},
		{"vehicle_optical_flow_vel", ORB_ID::vehicle_optical_flow_vel, sizeof(vehicle_optical_flow_vel_s), 104, 100},
		{"vehicle_magnetometer", ORB_ID::vehicle_magnetometer, sizeof(vehicle_magnetometer_s), 40, 33},
		{"sensor_preflight_mag", ORB_ID::sensor_preflight_mag, sizeof(sensor_preflight_mag_s), 16, 12},
		{"sensors_status_mag", ORB_ID::sensors_status_mag, sizeof(sensors_status_s), 64, 60},
		{"magnetometer_bias_estimate", ORB_ID::magnetometer_bias_estimate, sizeof(magnetometer_bias_estimate_s), 64, 0},
		{"sensor_gps", ORB_ID::sensor_gps, sizeof(sensor_gps_s), 152, 147},
		{"battery_status", ORB_ID::battery_status, sizeof(battery_status_s), 168, 166},
		{"estimator_aid_src_baro_hgt", ORB_ID::estimator_aid_src_baro_hgt, sizeof(estimator_aid_source1d_s), 64, 59},
		{"estimator_aid_src_gnss_pos", ORB_ID::estimator_aid_src_gnss_pos, sizeof(estimator_aid_source2d_s), 96, 95},
		{"estimator_aid_src_gnss_vel", ORB_ID::estimator_aid_src_gnss_vel, sizeof(estimator_aid_source3d_s), 120, 115},
		{"voz2_timestamps", ORB_ID::voz2_timestamps, sizeof(voz2_timestamps_s), 24, 22},
		{"vehicle_local_position", ORB_ID::vehicle_local_position, sizeof(vehicle_local_position_s), 192, 0},
		{"vehicle_global_position", ORB_ID::vehicle_global_position, sizeof(vehicle_global_position_s), 72, 67},
		{"vehicle_odometry", ORB_ID::vehicle_odometry, sizeof(vehicle_odometry_s), 112, 108},
		{"wind", ORB_ID::wind, sizeof(wind_s), 48, 0},
		{"estimator_status", ORB_ID::estimator_status, sizeof(estimator_status_s), 136, 129},
		{"estimator_innovations", ORB_ID::estimator_innovations, sizeof(estimator_innovations_s), 144, 140},
		{"estimator_states", ORB_ID::estimator_states, sizeof(estimator_states_s), 216, 213},
		{"estimator_event_flags", ORB_ID::estimator_event_flags, sizeof(estimator_event_flags_s), 40, 37},
		{"estimator_gps_status", ORB_ID::estimator_gps_status, sizeof(estimator_gps_status_s), 40, 0},
		{"yaw_estimator_status", ORB_ID::yaw_estimator_status, sizeof(yaw_estimator_status_s), 112, 105},
		{"estimator_baro_bias", ORB_ID::estimator_baro_bias, sizeof(estimator_bias_s), 40, 0},
		{"estimator_bias3d", ORB_ID::estimator_bias3d, sizeof(estimator_bias3d_s), 80, 0},
		{"vehicle_attitude", ORB_ID::vehicle_attitude, sizeof(vehicle_attitude_s), 56, 49},
		{"estimator_status_flags", ORB_ID::estimator_status_flags, sizeof(estimator_status_flags_s), 104, 97},
		{"estimator_sensor_bias", ORB_ID::estimator_sensor_bias, sizeof(estimator_sensor_bias_s), 120, 118},
		{"estimator_selector_status", ORB_ID::estimator_selector_status, sizeof(estimator_selector_status_s), 160, 153},
		{"input_rc", ORB_ID::input_rc, sizeof(input_rc_s), 72, 0},
		{"dataman_request", ORB_ID::dataman_request, sizeof(dataman_request_s), 80, 0},
		{"dataman_response", ORB_ID::dataman_response, sizeof(dataman_response_s), 72, 0},
		{"mission", ORB_ID::mission, sizeof(mission_s), 40, 37},
		{"sensor_gyro", ORB_ID::sensor_gyro, sizeof(sensor_gyro_s), 48, 44},
		{"sensor_accel_fifo", ORB_ID::sensor_accel_fifo, sizeof(sensor_accel_fifo_s), 224, 221},
		{"sensor_gyro_fifo", ORB_ID::sensor_gyro_fifo, sizeof(sensor_gyro_fifo_s), 224, 221},
		{"task_stack_info", ORB_ID::task_stack_info, sizeof(task_stack_info_s), 40, 34},
		{"actuator_test", ORB_ID::actuator_test, sizeof(actuator_test_s), 24, 19},
		{"button_event", ORB_ID::button_event, sizeof(button_event_s), 16, 9},
		{"distance_sensor", ORB_ID::distance_sensor, sizeof(distance_sensor_s), 56, 56},
	};

	for (const StatedSize &c : cases) {
		SCOPED_TRACE(c.topic);
		const orb_metadata *meta = get_orb_meta(c.id);
		// Leaves the test on a null descriptor, because the following lines read through it.
		ASSERT_NE(meta, nullptr);
		EXPECT_STREQ(meta->o_name, c.topic);
		EXPECT_EQ(meta->o_size, c.o_size);
		// Compares the compiler's size with the stated one, so a struct that changed together with
		// its descriptor is still caught.
		EXPECT_EQ(c.record_size, c.o_size);

		// Rows with 0 skip only this exact comparison. The table test still bounds the value: for
		// parameter_update with size 40 it must lie between 33 and 40.
		if (c.o_size_no_padding != 0) {
			EXPECT_EQ(meta->o_size_no_padding, c.o_size_no_padding);
		}
	}
}

// One record format and the topics that carry it. The topics are held as enum values, and the test
// looks up their descriptors at run time.
struct SharedFormat {
	const char *format;
	size_t record_size;
	std::vector<ORB_ID> topics;
};

// Compares every topic of a group with the group's first one, then uses the totals to check that
// the list of groups is complete. A new topic name on an existing message has to be added to its
// group, or the last expectation fails.
TEST(TopicCatalogue, TopicsOfASharedFormatCarryTheSameRecord)
{
	const SharedFormat groups[] = {
		{"actuator_controls_status", sizeof(actuator_controls_status_s), {ORB_ID::actuator_controls_status_0, ORB_ID::actuator_controls_status_1}},
		{"actuator_outputs", sizeof(actuator_outputs_s), {ORB_ID::actuator_outputs, ORB_ID::actuator_outputs_sim, ORB_ID::actuator_outputs_debug}},
		{"button_event", sizeof(button_event_s), {ORB_ID::button_event, ORB_ID::safety_button}},
		{"config_overrides", sizeof(config_overrides_s), {ORB_ID::config_overrides, ORB_ID::config_overrides_request}},
		{"estimator_aid_source1d", sizeof(estimator_aid_source1d_s), {ORB_ID::estimator_aid_src_airspeed, ORB_ID::estimator_aid_src_baro_hgt, ORB_ID::estimator_aid_src_ev_hgt, ORB_ID::estimator_aid_src_ev_yaw, ORB_ID::estimator_aid_src_fake_hgt, ORB_ID::estimator_aid_src_gnss_hgt, ORB_ID::estimator_aid_src_gnss_yaw, ORB_ID::estimator_aid_src_rng_hgt, ORB_ID::estimator_aid_src_sideslip}},
		{"estimator_aid_source2d", sizeof(estimator_aid_source2d_s), {ORB_ID::estimator_aid_src_aux_global_position, ORB_ID::estimator_aid_src_aux_vel, ORB_ID::estimator_aid_src_drag, ORB_ID::estimator_aid_src_ev_pos, ORB_ID::estimator_aid_src_fake_pos, ORB_ID::estimator_aid_src_gnss_pos, ORB_ID::estimator_aid_src_optical_flow}},
		{"estimator_aid_source3d", sizeof(estimator_aid_source3d_s), {ORB_ID::estimator_aid_src_ev_vel, ORB_ID::estimator_aid_src_gnss_vel, ORB_ID::estimator_aid_src_gravity, ORB_ID::estimator_aid_src_mag}},
		{"estimator_bias", sizeof(estimator_bias_s), {ORB_ID::estimator_baro_bias, ORB_ID::estimator_gnss_hgt_bias}},
		{"estimator_bias3d", sizeof(estimator_bias3d_s), {ORB_ID::estimator_bias3d, ORB_ID::estimator_ev_pos_bias}},
		{"estimator_innovations", sizeof(estimator_innovations_s), {ORB_ID::estimator_innovations, ORB_ID::estimator_innovation_variances, ORB_ID::estimator_innovation_test_ratios}},
		{"manual_control_setpoint", sizeof(manual_control_setpoint_s), {ORB_ID::manual_control_setpoint, ORB_ID::manual_control_input}},
		{"mavlink_tunnel", sizeof(mavlink_tunnel_s), {ORB_ID::mavlink_tunnel, ORB_ID::esc_serial_passthru}},
		{"normalized_unsigned_setpoint", sizeof(normalized_unsigned_setpoint_s), {ORB_ID::flaps_setpoint, ORB_ID::spoilers_setpoint}},
		{"obstacle_distance", sizeof(obstacle_distance_s), {ORB_ID::obstacle_distance, ORB_ID::obstacle_distance_fused}},
		{"orb_test", sizeof(orb_test_s), {ORB_ID::orb_test, ORB_ID::orb_multitest}},
		{"orb_test_medium", sizeof(orb_test_medium_s), {ORB_ID::orb_test_medium, ORB_ID::orb_test_medium_multi, ORB_ID::orb_test_medium_queue, ORB_ID::orb_test_medium_queue_poll, ORB_ID::orb_test_medium_wrap_around}},
		{"parameter_set_value_request", sizeof(parameter_set_value_request_s), {ORB_ID::parameter_set_value_request, ORB_ID::parameter_primary_set_value_request, ORB_ID::parameter_remote_set_value_request}},
		{"parameter_set_value_response", sizeof(parameter_set_value_response_s), {ORB_ID::parameter_set_value_response, ORB_ID::parameter_primary_set_value_response, ORB_ID::parameter_remote_set_value_response}},
		{"sensor_gps", sizeof(sensor_gps_s), {ORB_ID::sensor_gps, ORB_ID::vehicle_gps_position}},
		{"sensors_status", sizeof(sensors_status_s), {ORB_ID::sensors_status_baro, ORB_ID::sensors_status_mag}},
		{"vehicle_angular_velocity", sizeof(vehicle_angular_velocity_s), {ORB_ID::vehicle_angular_velocity, ORB_ID::vehicle_angular_velocity_groundtruth}},
		{"vehicle_attitude", sizeof(vehicle_attitude_s), {ORB_ID::vehicle_attitude, ORB_ID::estimator_attitude, ORB_ID::external_ins_attitude, ORB_ID::vehicle_attitude_groundtruth}},
		{"vehicle_attitude_setpoint", sizeof(vehicle_attitude_setpoint_s), {ORB_ID::vehicle_attitude_setpoint, ORB_ID::mc_virtual_attitude_setpoint, ORB_ID::fw_virtual_attitude_setpoint}},
		{"vehicle_command", sizeof(vehicle_command_s), {ORB_ID::vehicle_command, ORB_ID::vehicle_command_mode_executor, ORB_ID::gimbal_v1_command}},
		{"vehicle_control_mode", sizeof(vehicle_control_mode_s), {ORB_ID::vehicle_control_mode, ORB_ID::config_control_setpoints}},
		{"vehicle_global_position", sizeof(vehicle_global_position_s), {ORB_ID::vehicle_global_position, ORB_ID::estimator_global_position, ORB_ID::external_ins_global_position, ORB_ID::aux_global_position, ORB_ID::vehicle_global_position_groundtruth}},
		{"vehicle_local_position", sizeof(vehicle_local_position_s), {ORB_ID::vehicle_local_position, ORB_ID::estimator_local_position, ORB_ID::external_ins_local_position, ORB_ID::vehicle_local_position_groundtruth}},
		{"vehicle_odometry", sizeof(vehicle_odometry_s), {ORB_ID::vehicle_odometry, ORB_ID::estimator_odometry, ORB_ID::vehicle_visual_odometry, ORB_ID::vehicle_mocap_odometry}},
		{"vehicle_optical_flow_vel", sizeof(vehicle_optical_flow_vel_s), {ORB_ID::vehicle_optical_flow_vel, ORB_ID::estimator_optical_flow_vel}},
		{"vehicle_thrust_setpoint", sizeof(vehicle_thrust_setpoint_s), {ORB_ID::vehicle_thrust_setpoint, ORB_ID::vehicle_thrust_setpoint_virtual_mc, ORB_ID::vehicle_thrust_setpoint_virtual_fw}},
		{"vehicle_torque_setpoint", sizeof(vehicle_torque_setpoint_s), {ORB_ID::vehicle_torque_setpoint, ORB_ID::vehicle_torque_setpoint_virtual_mc, ORB_ID::vehicle_torque_setpoint_virtual_fw}},
		{"wind", sizeof(wind_s), {ORB_ID::wind, ORB_ID::estimator_wind}},
	};

	std::set<uint32_t> group_hashes;
	size_t grouped_topics = 0;

	for (const SharedFormat &g : groups) {
		SCOPED_TRACE(g.format);
		// A group of one would compare a topic only with itself. The check also stands before
		// front(), which must not be called on an empty vector.
		ASSERT_GE(g.topics.size(), 2u);
		const orb_metadata *first = get_orb_meta(g.topics.front());
		// One hash is taken from each group; the loop below shows that the others in the group
		// equal it.
		group_hashes.insert(first->message_hash);

		for (ORB_ID id : g.topics) {
			const orb_metadata *meta = get_orb_meta(id);
			// A second trace inside the format's trace, so that a failure names both the format
			// and the topic.
			SCOPED_TRACE(meta->o_name);
			// Measured against sizeof of the struct, whereas the next two lines compare with the
			// first topic. Equal size alone would not show a common layout, which is why the hash
			// is compared too.
			EXPECT_EQ(meta->o_size, g.record_size);
			EXPECT_EQ(meta->o_size_no_padding, first->o_size_no_padding);
			EXPECT_EQ(meta->message_hash, first->message_hash);
			grouped_topics++;
		}
	}

	// each group is its own format, and together with the single-topic formats they make 236
	EXPECT_EQ(group_hashes.size(), std::size(groups));
	// Replaces the topics of each group by one format. The 32 groups hold 98 topics, so 302 - 98
	// leaves 204 topics with a format of their own, and 204 + 32 = 236. A topic missing from its
	// group would make the result 237.
	EXPECT_EQ(ORB_TOPICS_COUNT - grouped_topics + std::size(groups), 236u);
}

// Checks records that contain other records, alone or in arrays. Their size follows from the
// nested struct's full size including its fill, so a change to event, esc_report or
// position_setpoint also moves the fields of the records that hold them.
TEST(TopicCatalogue, NestedRecordsKeepTheirOwnPaddedLayout)
{
	// Nested records follow the basic fields, 8-aligned behind an explicit fill, and keep their
	// own fill, so an array of them is contiguous and the record ends with them.
	EXPECT_EQ(sizeof(position_setpoint_s), 80u);
	EXPECT_EQ(offsetof(position_setpoint_triplet_s, previous), 8u);
	// Each position_setpoint_s takes 80 bytes, so the three start at 8, 88 and 168 and end at 248,
	// the size of the record.
	EXPECT_EQ(offsetof(position_setpoint_triplet_s, current), 88u);
	EXPECT_EQ(offsetof(position_setpoint_triplet_s, next), 168u);
	EXPECT_EQ(sizeof(position_setpoint_triplet_s), 248u);

	// Dividing the array's size by the element's size gives the number of elements, here five
	// events.
	EXPECT_EQ(sizeof(arming_check_reply_s::events) / sizeof(event_s), 5u);
	// The basic fields end at 27, and 5 bytes of fill bring the events to 32. Five events of 40
	// bytes are 200, and 32 + 200 = 232.
	EXPECT_EQ(offsetof(arming_check_reply_s, _padding0), 27u);
	EXPECT_EQ(offsetof(arming_check_reply_s, events), 32u);
	EXPECT_EQ(sizeof(arming_check_reply_s), 232u);
	EXPECT_EQ(sizeof(esc_status_s::esc) / sizeof(esc_report_s), 8u);
	// Here the fill is the 2 bytes from 14 to 16, the next multiple of 8.
	EXPECT_EQ(offsetof(esc_status_s, _padding0), 14u);
	EXPECT_EQ(offsetof(esc_status_s, esc), 16u);
	// Written with sizeof instead of a number, so it states only that nothing follows the array,
	// whatever the size of one report.
	EXPECT_EQ(sizeof(esc_status_s), 16u + sizeof(esc_status_s::esc));
	// The record ends with a nested record, whose own fill counts as part of it, so there is no
	// trailing fill and both sizes are equal.
	EXPECT_EQ(ORB_ID(esc_status)->o_size_no_padding, ORB_ID(esc_status)->o_size);

	// each nested format is itself a topic, so the printer can look it up by name
	EXPECT_EQ(ORB_ID(position_setpoint)->o_size, sizeof(position_setpoint_s));
	// The topic's size must equal the struct's size, so the same descriptor describes the record
	// both as a topic and as an element of arming_check_reply_s.
	EXPECT_EQ(ORB_ID(event)->o_size, sizeof(event_s));
	EXPECT_EQ(ORB_ID(esc_report)->o_size, sizeof(esc_report_s));
}

} // namespace
