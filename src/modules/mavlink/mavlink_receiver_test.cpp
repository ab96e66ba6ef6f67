// The receiver's bookkeeping on the test clock, messages handed to it directly: peer flags from
// heartbeats, the parameter service's gate on boot completion, and the sender of a command known
// by the time its acknowledgement is out.
#include "mavlink_main.h"

#include <support/platform_environment.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/topics/camera_status.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <string.h>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

mavlink_message_t heartbeat(uint8_t sysid, uint8_t compid, uint8_t type, uint8_t system_status = 0)
{
	mavlink_heartbeat_t hb{};
	hb.type = type;
	hb.system_status = system_status;
	mavlink_message_t msg{};
	mavlink_msg_heartbeat_encode(sysid, compid, &msg, &hb);
	return msg;
}

// The clock is shared by the tests of this program and only moves forward: each test takes a
// fresh stretch of time.
void advance_to_at_least(hrt_abstime t)
{
	const hrt_abstime now = hrt_absolute_time();

	if (now < t) {
		vyr_test_clock_advance(t - now);
	}
}

TEST(ReceiverHeartbeats, PeerFlagsCountFromTwoAndAHalfSecondsAfterBootAndLastTwoAndAHalfSeconds)
{
	Mavlink link;
	MavlinkReceiver &rx = link.receiver();
	const telemetry_status_s &ts = link.telemetry_status();

	// Before 2.5 s after boot nothing is evaluated, not even a received heartbeat.
	ASSERT_LT(hrt_absolute_time(), 2500000u);
	rx.process_message(heartbeat(255, 190, MAV_TYPE_GCS));
	EXPECT_FALSE(ts.heartbeat_type_gcs);

	advance_to_at_least(2600000);
	rx.process_message(heartbeat(255, 190, MAV_TYPE_GCS));
	EXPECT_TRUE(ts.heartbeat_type_gcs) << "a GCS of any system counts, at once";

	// Another system's vehicle part is no peer of this link; our own system's parts are.
	rx.process_message(heartbeat(7, 1, MAV_TYPE_ONBOARD_CONTROLLER));
	EXPECT_FALSE(ts.heartbeat_type_onboard_controller);
	rx.process_message(heartbeat(1, MAV_COMP_ID_OSD, MAV_TYPE_ONBOARD_CONTROLLER));
	EXPECT_TRUE(ts.heartbeat_type_onboard_controller);
	EXPECT_TRUE(ts.heartbeat_component_osd);

	rx.process_message(heartbeat(1, MAV_COMP_ID_UDP_BRIDGE, MAV_TYPE_PARACHUTE, MAV_STATE_ACTIVE));
	EXPECT_TRUE(ts.heartbeat_type_parachute);
	EXPECT_TRUE(ts.parachute_system_healthy);
	EXPECT_TRUE(ts.heartbeat_component_udp_bridge);
	rx.process_message(heartbeat(1, 2, MAV_TYPE_PARACHUTE, MAV_STATE_CRITICAL));
	EXPECT_FALSE(ts.parachute_system_healthy);

	// A camera heartbeat names the camera.
	vEDO::Subscription camera_sub{ORB_ID(camera_status)};
	rx.process_message(heartbeat(1, 100, MAV_TYPE_CAMERA));
	camera_status_s camera{};
	ASSERT_TRUE(camera_sub.update(&camera));
	EXPECT_EQ(camera.active_sys_id, 1);
	EXPECT_EQ(camera.active_comp_id, 100);

	// Without new heartbeats the flags fall at the next evaluation after 2.5 s.
	vyr_test_clock_advance(2000000);
	rx.CheckHeartbeats(hrt_absolute_time(), false);
	EXPECT_TRUE(ts.heartbeat_type_gcs);
	vyr_test_clock_advance(1300000);
	rx.CheckHeartbeats(hrt_absolute_time(), false);
	EXPECT_FALSE(ts.heartbeat_type_gcs);
	EXPECT_FALSE(ts.heartbeat_type_camera);
	EXPECT_FALSE(ts.heartbeat_component_osd);
}

TEST(ReceiverParameterGate, BootCompletesByItselfTwentySecondsAfterTheFirstLinkStarted)
{
	vyr_log_initialize();
	Mavlink::_boot_complete.store(false);
	Mavlink link; // the time counts from the construction of the first link of the program
	vEDO::Subscription log_sub{ORB_ID(log_message)};
	log_message_s line;

	while (log_sub.update(&line)) {}

	const hrt_abstime start = Mavlink::_first_start_time;
	ASSERT_GT(start, 0u);
	advance_to_at_least(start + 19000000);
	link.receiver().process_message(heartbeat(255, 190, MAV_TYPE_GCS));
	EXPECT_FALSE(Mavlink::_boot_complete.load());

	advance_to_at_least(start + 20000001);
	link.receiver().process_message(heartbeat(255, 190, MAV_TYPE_GCS));
	EXPECT_TRUE(Mavlink::_boot_complete.load());
	bool logged = false;

	while (log_sub.update(&line)) {
		logged |= strstr(line.text, "system boot did not complete in 20 seconds") != nullptr;
	}

	EXPECT_TRUE(logged);
}

// The link's task sends an acknowledgement only to a component its receiver has seen, and it may
// take the record the moment it is published, while the receive thread is still inside the
// command's handler: the sender of the command must count as seen by then, its first message too.
TEST(ReceiverCommands, TheSenderIsSeenWhenTheAcknowledgementOfItsFirstCommandIsPublished)
{
	Mavlink link;
	MavlinkReceiver &rx = link.receiver();

	// Looks, inside each publication of an acknowledgement, whether its addressee was seen.
	struct AckWatch : public vEDO::SubscriptionCallback {
		explicit AckWatch(const MavlinkReceiver &r) : SubscriptionCallback(ORB_ID(vehicle_command_ack)), rx(r) {}
		~AckWatch() override { unregisterCallback(); }
		void call() override
		{
			calls++;
			addressee_seen = rx.component_was_seen(sysid, compid);
		}
		const MavlinkReceiver &rx;
		uint8_t sysid{0};
		uint8_t compid{0};
		int calls{0};
		bool addressee_seen{false};
	} watch{rx};
	ASSERT_TRUE(watch.registerCallback());
	vEDO::Subscription acks{ORB_ID(vehicle_command_ack)};
	vehicle_command_ack_s ack;

	while (acks.update(&ack)) {}

	// Commands the receiver answers itself, each from a sender new to the link.
	const auto command_long = [](uint8_t sysid, uint8_t compid, uint16_t command, float p5 = 0, float p6 = 0) {
		mavlink_command_long_t cmd{};
		cmd.command = command;
		cmd.param1 = 1;
		cmd.param2 = 4;
		cmd.param5 = p5;
		cmd.param6 = p6;
		cmd.target_system = 1;
		cmd.target_component = 1;
		mavlink_message_t msg{};
		mavlink_msg_command_long_encode(sysid, compid, &msg, &cmd);
		return msg;
	};
	const auto command_int = [](uint8_t sysid, uint8_t compid, uint16_t command, int32_t x, int32_t y) {
		mavlink_command_int_t cmd{};
		cmd.command = command;
		cmd.x = x;
		cmd.y = y;
		cmd.target_system = 1;
		cmd.target_component = 1;
		mavlink_message_t msg{};
		mavlink_msg_command_int_encode(sysid, compid, &msg, &cmd);
		return msg;
	};

	struct Case {
		const char *what;
		mavlink_message_t msg;
		uint16_t command;
		uint8_t result;
	};
	const Case cases[] = {
		{"served by the link", command_long(255, 190, MAV_CMD_GET_MESSAGE_INTERVAL), MAV_CMD_GET_MESSAGE_INTERVAL, MAV_RESULT_ACCEPTED},
		{
			"param5/param6 refused", command_long(255, 191, MAV_CMD_DO_REPOSITION, 2147483648.0f, 2147483648.0f),
			MAV_CMD_DO_REPOSITION, MAV_RESULT_DENIED
		},
		{
			"x/y refused", command_int(254, 192, MAV_CMD_DO_REPOSITION, 0x7FF80000, 0x7FF80000), MAV_CMD_DO_REPOSITION,
			MAV_RESULT_DENIED
		},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_FALSE(rx.component_was_seen(c.msg.sysid, c.msg.compid));
		watch.sysid = c.msg.sysid;
		watch.compid = c.msg.compid;
		watch.calls = 0;
		watch.addressee_seen = false;
		rx.process_message(c.msg);

		ASSERT_EQ(watch.calls, 1);
		EXPECT_TRUE(watch.addressee_seen);
		ASSERT_TRUE(acks.update(&ack));
		EXPECT_EQ(ack.command, c.command);
		EXPECT_EQ(ack.result, c.result);
		EXPECT_EQ(ack.target_system, c.msg.sysid);
		EXPECT_EQ(ack.target_component, c.msg.compid);
		EXPECT_FALSE(ack.from_external);
	}
}

} // namespace
