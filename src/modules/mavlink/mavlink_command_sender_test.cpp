// The shared command sender on the test clock: resending in step on the links that sent a command,
// stopping at an acknowledgement, giving up after three resends, and its three slots.
#include "mavlink_command_sender.h"

#include <drivers/drv_hrt.h>
#include <support/platform_environment.h>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

struct Sent {
	mavlink_channel_t channel;
	uint16_t command;
	uint8_t confirmation;
	uint8_t target_component;
	uint64_t at_us;
};

// Global because the sender takes a plain function pointer, which cannot carry a reference to the
// fixture.
std::vector<Sent> g_sent;

int record(mavlink_channel_t channel, const mavlink_command_long_t *command)
{
	g_sent.push_back(Sent{channel, command->command, command->confirmation, command->target_component,
			      hrt_absolute_time()});
	return 0;
}

class CommandSenderTest : public ::testing::Test
{
protected:
	// The sender is one object for the whole process, so commands left by an earlier test have to
	// be cleared. Calling initialize() again is harmless, as it creates the lock and the object
	// once.
	void SetUp() override
	{
		MavlinkCommandSender::initialize();
		sender().set_send_function(record);
		sender().clear();
		g_sent.clear();
	}

	static MavlinkCommandSender &sender() { return MavlinkCommandSender::instance(); }

	// A timestamp of 0 means now. Two commands built without moving the clock share a timestamp,
	// and the sender takes them for the same record.
	static vehicle_command_s camera_command(uint32_t command = 203, uint64_t timestamp = 0)
	{
		vehicle_command_s c{};
		c.timestamp = timestamp != 0 ? timestamp : hrt_absolute_time();
		c.command = command;
		c.target_system = 1;
		c.target_component = 100;
		c.source_system = 1;
		c.source_component = 1;
		return c;
	}

	// Checks the channels' timeouts every 10 ms for a while, as the links' COMMAND_LONG streams do.
	static void run_links(uint64_t duration_us, std::initializer_list<mavlink_channel_t> channels)
	{
		for (uint64_t t = 0; t < duration_us; t += 10000) {
			// The clock moves before the checks, so all channels of a step see the same time and
			// are served in list order.
			vyr_test_clock_advance(10000);

			for (mavlink_channel_t c : channels) {
				sender().check_timeout(c);
			}
		}
	}
};

TEST_F(CommandSenderTest, UnansweredCommandIsResentThreeTimesHalfASecondApartThenDropped)
{
	sender().handle_vehicle_command(camera_command(), MAVLINK_COMM_0);
	// With 10 ms steps the resends come at 510, 1020 and 1530 ms and the drop at 2040 ms, well
	// inside the 3 seconds.
	run_links(3000000, {MAVLINK_COMM_0});

	ASSERT_EQ(g_sent.size(), 4u);

	for (uint8_t i = 0; i < 4; i++) {
		EXPECT_EQ(g_sent[i].confirmation, i);
		EXPECT_EQ(g_sent[i].target_component, 100);

		if (i > 0) {
			const uint64_t gap = g_sent[i].at_us - g_sent[i - 1].at_us;
			// The sender waits for more than 500 ms, and the 10 ms step adds at most that much.
			EXPECT_GT(gap, 500000u);
			EXPECT_LE(gap, 510000u);
		}
	}

	EXPECT_EQ(sender().stored_count(), 0) << "dropped after the third resend";
}

TEST_F(CommandSenderTest, AnAcknowledgementFromTheAddresseeStopsTheResends)
{
	sender().handle_vehicle_command(camera_command(), MAVLINK_COMM_0);
	run_links(600000, {MAVLINK_COMM_0});
	ASSERT_EQ(g_sent.size(), 2u);

	mavlink_command_ack_t ack{};
	ack.command = 203;
	ack.result = 4; // whatever the result
	// From another component: not the addressee.
	sender().handle_mavlink_command_ack(ack, 1, 101, MAVLINK_COMM_0);
	run_links(600000, {MAVLINK_COMM_0});
	// The answer from component 101 changed nothing, so the second resend came at 1020 ms.
	EXPECT_EQ(g_sent.size(), 3u);

	sender().handle_mavlink_command_ack(ack, 1, 100, MAVLINK_COMM_0);
	run_links(2000000, {MAVLINK_COMM_0});
	EXPECT_EQ(g_sent.size(), 3u);
	// The slot is freed at the first check past the timeout, not by the acknowledgement itself,
	// hence the links run on before this.
	EXPECT_EQ(sender().stored_count(), 0);
}

TEST_F(CommandSenderTest, TwoLinksResendInStep)
{
	const vehicle_command_s c = camera_command();
	sender().handle_vehicle_command(c, MAVLINK_COMM_0);
	sender().handle_vehicle_command(c, MAVLINK_COMM_1); // the same record on the second link
	EXPECT_EQ(sender().stored_count(), 1);
	// Link 0 is checked first and starts each round; link 1 catches up about 500 ms later, and
	// link 0 goes on 10 ms after that. Both reach confirmation 3 by 2060 ms.
	run_links(3000000, {MAVLINK_COMM_0, MAVLINK_COMM_1});

	int per_channel[2][4] = {};

	for (const Sent &s : g_sent) {
		// Guards the array index in the next line.
		ASSERT_LT(s.confirmation, 4);
		per_channel[s.channel][s.confirmation]++;
	}

	for (int ch = 0; ch < 2; ch++) {
		for (int n = 0; n < 4; n++) {
			EXPECT_EQ(per_channel[ch][n], 1) << "channel " << ch << " confirmation " << n;
		}
	}

	// A link that never sent it resends nothing.
	g_sent.clear();
	sender().handle_vehicle_command(camera_command(203, hrt_absolute_time() + 1), MAVLINK_COMM_0);
	// 800 ms is long enough for one resend, at 510 ms. Channel 2 is checked too, but its counter
	// is still -1.
	run_links(800000, {MAVLINK_COMM_0, MAVLINK_COMM_2});

	for (const Sent &s : g_sent) {
		EXPECT_EQ(s.channel, MAVLINK_COMM_0);
	}
}

TEST_F(CommandSenderTest, AFourthCommandReplacesTheOldestAndInternalOnesStayInside)
{
	for (uint32_t i = 0; i < 4; i++) {
		sender().handle_vehicle_command(camera_command(200 + i), MAVLINK_COMM_0);
		// Gives the commands different storage times and timestamps, so 200 is clearly the oldest
		// and none is taken for a repeat.
		vyr_test_clock_advance(1000);
	}

	EXPECT_EQ(sender().stored_count(), 3);
	g_sent.clear();
	run_links(600000, {MAVLINK_COMM_0});
	// One resend for each of 201, 202 and 203; a second round would need more than 1000 ms.
	ASSERT_EQ(g_sent.size(), 3u);

	for (const Sent &s : g_sent) {
		EXPECT_NE(s.command, 200) << "the oldest was replaced";
	}

	g_sent.clear();
	sender().clear();
	// 65537 and, below, source component 1000 are the first values the sender turns away, before
	// it sends or stores anything.
	vehicle_command_s internal = camera_command(65537);
	sender().handle_vehicle_command(internal, MAVLINK_COMM_0);
	vehicle_command_s executor = camera_command();
	executor.source_component = 1000;
	sender().handle_vehicle_command(executor, MAVLINK_COMM_0);
	EXPECT_TRUE(g_sent.empty());
	EXPECT_EQ(sender().stored_count(), 0);
}

} // namespace
