// The generated topic catalogue: descriptors, ids, record layouts and constants.

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

#include <vEDO/vEDOTopics.hpp>
#include <vEDO/topics/action_request.h>
#include <vEDO/topics/button_event.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_accel_fifo.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/timesync_status.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>

namespace
{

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

TEST(TopicCatalogue, DescriptorsMatchTheCatalogueFigures)
{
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
		SCOPED_TRACE(c.name);
		EXPECT_STREQ(c.meta->o_name, c.name);
		EXPECT_EQ(c.meta->o_size, c.o_size);
		EXPECT_EQ(c.meta->o_size, c.record_size);
		EXPECT_EQ(c.meta->o_size_no_padding, c.o_size_no_padding);
		EXPECT_EQ(c.meta->o_id, c.o_id);
		EXPECT_EQ(static_cast<uint16_t>(c.id), c.o_id);
		EXPECT_EQ(c.meta->o_queue, c.o_queue);
		EXPECT_EQ(get_orb_meta(c.id), c.meta);
		EXPECT_EQ(orb_get_topics()[c.o_id], c.meta);
	}

	EXPECT_EQ(ORB_ID(vehicle_command_mode_executor)->message_hash, ORB_ID(vehicle_command)->message_hash);
	// sensor_accel and sensor_gyro have the same fields but are different formats
	EXPECT_NE(ORB_ID(sensor_accel)->message_hash, ORB_ID(sensor_gyro)->message_hash);
	EXPECT_NE(ORB_ID(sensor_accel)->message_hash, ORB_ID(vehicle_command)->message_hash);
}

TEST(TopicCatalogue, IdsFollowTheTopicListAndEndWithInvalid)
{
	EXPECT_EQ(ORB_TOPICS_COUNT, 301u);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::INVALID), 301);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::action_request), 0);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::yaw_estimator_status), 300);
	// the list is not strictly alphabetical: these sit where the list puts them
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::voz2_timestamps), 43);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::sensor_accel), 221);
	EXPECT_EQ(static_cast<uint16_t>(ORB_ID::vehicle_command), 267);

	EXPECT_EQ(get_orb_meta(ORB_ID::INVALID), nullptr);
	EXPECT_EQ(get_orb_meta(static_cast<ORB_ID>(0xffff)), nullptr);
	EXPECT_STREQ(get_orb_meta(ORB_ID::yaw_estimator_status)->o_name, "yaw_estimator_status");
}

TEST(TopicCatalogue, TableHoldsEveryTopicOnceAtItsId)
{
	const orb_metadata *const *topics = orb_get_topics();
	std::set<std::string> names;

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		SCOPED_TRACE(i);
		ASSERT_NE(topics[i], nullptr);
		EXPECT_EQ(topics[i]->o_id, i);
		EXPECT_GE(topics[i]->o_queue, 1);
		EXPECT_EQ(topics[i]->o_size % 8, 0);
		EXPECT_LE(topics[i]->o_size_no_padding, topics[i]->o_size);
		EXPECT_GT(topics[i]->o_size_no_padding + 8, topics[i]->o_size);
		names.insert(topics[i]->o_name);
	}

	EXPECT_EQ(names.size(), ORB_TOPICS_COUNT);
}

TEST(TopicCatalogue, RecordsStartWithTimestampAndAreOrderedByElementSize)
{
	// Largest elements first; among equal sizes the written order stays (x, y, z, temperature,
	// error_count), and arrays sort by their element size (clip_counter after the 4-byte fields).
	EXPECT_EQ(offsetof(sensor_accel_s, timestamp), 0u);
	EXPECT_EQ(offsetof(sensor_accel_s, timestamp_sample), 8u);
	EXPECT_EQ(offsetof(sensor_accel_s, device_id), 16u);
	EXPECT_EQ(offsetof(sensor_accel_s, x), 20u);
	EXPECT_EQ(offsetof(sensor_accel_s, y), 24u);
	EXPECT_EQ(offsetof(sensor_accel_s, z), 28u);
	EXPECT_EQ(offsetof(sensor_accel_s, temperature), 32u);
	EXPECT_EQ(offsetof(sensor_accel_s, error_count), 36u);
	EXPECT_EQ(offsetof(sensor_accel_s, clip_counter), 40u);
	EXPECT_EQ(offsetof(sensor_accel_s, samples), 43u);
	EXPECT_EQ(offsetof(sensor_accel_s, _padding0), 44u);
	EXPECT_EQ(sizeof(sensor_accel_s::_padding0), 4u);

	// the doubles param5/param6 move ahead of the floats written before them
	EXPECT_EQ(offsetof(vehicle_command_s, timestamp), 0u);
	EXPECT_EQ(offsetof(vehicle_command_s, param5), 8u);
	EXPECT_EQ(offsetof(vehicle_command_s, param6), 16u);
	EXPECT_EQ(offsetof(vehicle_command_s, param1), 24u);
	EXPECT_EQ(offsetof(vehicle_command_s, param7), 40u);
	EXPECT_EQ(offsetof(vehicle_command_s, command), 44u);
	EXPECT_EQ(offsetof(vehicle_command_s, source_component), 48u);
	EXPECT_EQ(offsetof(vehicle_command_s, target_system), 50u);
	EXPECT_EQ(offsetof(vehicle_command_s, from_external), 54u);
	EXPECT_EQ(sizeof(vehicle_command_s::_padding0), 1u);

	// a uint8 written before the 64-bit fields goes behind them
	EXPECT_EQ(offsetof(timesync_status_s, remote_timestamp), 8u);
	EXPECT_EQ(offsetof(timesync_status_s, round_trip_time), 32u);
	EXPECT_EQ(offsetof(timesync_status_s, source_protocol), 36u);
	EXPECT_EQ(sizeof(timesync_status_s), 40u);

	// int16 arrays sort as 2-byte elements
	EXPECT_EQ(offsetof(sensor_accel_fifo_s, x), 28u);
	EXPECT_EQ(offsetof(sensor_accel_fifo_s, z), 156u);
	EXPECT_EQ(offsetof(sensor_accel_fifo_s, samples), 220u);
	EXPECT_EQ(sizeof(sensor_accel_fifo_s), 224u);
}

TEST(TopicCatalogue, RecordsWithoutFillHaveNoPaddingMember)
{
	// event and distance_sensor end exactly on a multiple of 8
	EXPECT_EQ(sizeof(event_s), 40u);
	EXPECT_EQ(offsetof(event_s, log_levels), 39u);
	EXPECT_EQ(sizeof(distance_sensor_s), 56u);
	EXPECT_EQ(offsetof(distance_sensor_s, mode), 55u);
}

TEST(TopicCatalogue, ConstantsAreMembersOfTheirRecord)
{
	EXPECT_EQ(vehicle_status_s::ARMING_STATE_DISARMED, 1);
	EXPECT_EQ(vehicle_status_s::ARMING_STATE_ARMED, 2);
	EXPECT_EQ(vehicle_status_s::NAVIGATION_STATE_MAX, 31);
	EXPECT_EQ(vehicle_command_s::VEHICLE_CMD_START_RX_PAIR, 500u);
	EXPECT_EQ(vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN, 100000u);
	EXPECT_EQ(vehicle_command_ack_s::VEHICLE_CMD_RESULT_CANCELLED, 6);
	EXPECT_EQ(action_request_s::ACTION_TERMINATION, 8);
	EXPECT_EQ(led_control_s::COLOR_WHITE, 8);
	EXPECT_EQ(led_control_s::MODE_BLINK_FAST, 5);
	EXPECT_EQ(tune_control_s::TUNE_ID_NOTIFY_POSITIVE, 3);
	EXPECT_EQ(distance_sensor_s::ROTATION_DOWNWARD_FACING, 25);

	// where a record names its queue depth, the descriptor agrees
	EXPECT_EQ(ORB_ID(led_control)->o_queue, led_control_s::ORB_QUEUE_LENGTH);
	EXPECT_EQ(ORB_ID(tune_control)->o_queue, tune_control_s::ORB_QUEUE_LENGTH);
}

} // namespace
