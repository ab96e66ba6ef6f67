// Links started with `mavlink start` on serial ports of the host's model, talked to from the
// other end of the port as a ground station would, on the real clock: start and its errors,
// streams, status output, commands served by the link, the receiver's counters and peer flags,
// operator texts, time messages, forwarding, a peer that stops reading, a frame open while a
// link takes its channel, and stopping a link whose task does not end.
#include "mavlink_command_sender.h"
#include "mavlink_test_peer.h"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <support/test_clock_driver.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/topics/telemetry_status.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/realtime.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

using mavlink_test::frame;
using mavlink_test::LinkConsole;
using mavlink_test::Peer;
using mavlink_test::Received;

using mavlink_test::g_root;

using mavlink_test::kPort;
using mavlink_test::kPort2;

class LinkTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
		ASSERT_EQ(vyr_serial_port_create(kPort2), 0);
		Mavlink::_boot_complete.store(false);
	}

	void TearDown() override
	{
		console.run("stop-all");
		vyr_serial_port_remove(kPort);
		vyr_serial_port_remove(kPort2);
		int32_t zero = 0;
		param_set(param_find("MAV_PROTO_VER"), &zero);
	}

	// A link on the port, ONBOARD mode at a fast data rate unless said otherwise.
	void start(const std::string &options = "-m onboard -r 100000", const char *port = kPort)
	{
		ASSERT_EQ(console.run(std::string("start -d ") + port + " " + options), 0) << console.text();
	}

	std::unique_ptr<Peer> peer(const char *port = kPort) { return std::make_unique<Peer>(g_root + port); }

	// A command from the ground station 255/190 to our system.
	static mavlink_test::Bytes command_long(uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0,
						uint8_t target_system = 1, uint8_t target_component = 1, float p5 = 0, float p6 = 0,
						uint8_t sysid = 255, uint8_t compid = 190)
	{
		mavlink_command_long_t cmd{};
		cmd.command = command;
		cmd.param1 = p1;
		cmd.param2 = p2;
		cmd.param3 = p3;
		cmd.param5 = p5;
		cmd.param6 = p6;
		cmd.target_system = target_system;
		cmd.target_component = target_component;
		return frame(MAVLINK_MSG_ID_COMMAND_LONG, mavlink_msg_command_long_pack_payload, cmd, sysid, compid);
	}

	static mavlink_test::Bytes gcs_heartbeat(uint8_t seq = 0)
	{
		mavlink_heartbeat_t hb{};
		hb.type = MAV_TYPE_GCS;
		hb.autopilot = 8;
		return frame(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_pack_payload, hb, 255, 190, seq);
	}

	// The acknowledgement of a command to 255/190.
	static bool is_ack(const mavlink_message_t &m, uint16_t command)
	{
		if (m.msgid != MAVLINK_MSG_ID_COMMAND_ACK) {
			return false;
		}

		mavlink_command_ack_t ack;
		mavlink_msg_command_ack_decode(&m, &ack);
		return ack.command == command;
	}

	static mavlink_command_ack_t ack_of(const Received *r)
	{
		mavlink_command_ack_t ack{};
		mavlink_msg_command_ack_decode(&r->msg, &ack);
		return ack;
	}

	// MESSAGE_INTERVAL for one message id, after a position of the peer's log.
	static const Received *interval_for(Peer &p, uint16_t id, size_t *from)
	{
		return p.wait_for([id](const mavlink_message_t &m) {
			if (m.msgid != MAVLINK_MSG_ID_MESSAGE_INTERVAL) {
				return false;
			}

			mavlink_message_interval_t mi;
			mavlink_msg_message_interval_decode(&m, &mi);
			return mi.message_id == id;
		}, 3000, from);
	}

	LinkConsole console;
};

TEST_F(LinkTest, StartErrorsEndTheStartWithAnErrorAndTheirMessage)
{
	struct Case {
		const char *options;
		const char *message;
	};
	const Case cases[] = {
		{"-d /dev/ttyS6 -m normal", "invalid mode"},
		{"-d /dev/nothing", "Device /dev/nothing does not exist"},
		{"-d /dev/ttyS6 -b 1200", "invalid baud rate '1200'"},
		{"-d /dev/ttyS6 -b fast", "baudrate parsing failed"},
		{"-d /dev/ttyS6 -r 20000000", "invalid data rate '20000000'"},
		{"-d /dev/ttyS6 -u 14550", "UDP options not supported on this platform"},
		{"-d /dev/ttyS6 -F -1", "Invalid value for iridium mode frequency."},
		{"-d /dev/ttyS6 -c 1", "Usage: mavlink"},
		{"-d /dev/ttyS6 -m p:NO_SUCH_PARAM", "invalid mode"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.options);
		const size_t from = console.text().size();
		EXPECT_NE(console.run(std::string("start ") + c.options), 0);
		EXPECT_TRUE(console.wait_for_text(c.message, 2000, from)) << console.text().substr(from);
		EXPECT_EQ(Mavlink::instance_count(), 0);
	}

	// A failed option prints the usage too.
	EXPECT_NE(console.text().find("Usage: mavlink <command> [arguments...]"), std::string::npos);
}

TEST_F(LinkTest, ModesLoopPeriodsAndTheSameDeviceTwice)
{
	start("-m camera");
	EXPECT_TRUE(console.wait_for_text("INFO  [mavlink] mode: Onboard, data rate: 2880 B/s on /dev/ttyS6 @ 57600B"))
			<< console.text();
	Mavlink *link = Mavlink::get_instance_for_device(kPort);
	ASSERT_NE(link, nullptr);
	EXPECT_EQ(link->get_main_loop_delay(), 3472u);
	EXPECT_EQ(link->get_mode(), MAVLINK_MODE_ONBOARD);

	const size_t from = console.text().size();
	EXPECT_NE(console.run("start -d /dev/ttyS6"), 0);
	EXPECT_TRUE(console.wait_for_text("/dev/ttyS6 already running", 2000, from)) << console.text();

	start("-r 1200", kPort2);
	EXPECT_TRUE(console.wait_for_text("mode: Normal, data rate: 1200 B/s on /dev/ttyS7 @ 57600B")) << console.text();
	EXPECT_EQ(Mavlink::get_instance_for_device(kPort2)->get_main_loop_delay(), 8333u);
}

TEST_F(LinkTest, ASeventhLinkIsRefused)
{
	const char *ports[] = {"/dev/ttyS8", "/dev/ttyS9", "/dev/ttyS10", "/dev/ttyS11"};

	for (const char *p : ports) {
		ASSERT_EQ(vyr_serial_port_create(p), 0);
	}

	start("", kPort);
	start("", kPort2);

	for (const char *p : ports) {
		start("", p);
	}

	EXPECT_EQ(Mavlink::instance_count(), 6);
	ASSERT_EQ(vyr_serial_port_create("/dev/ttyS5"), 0);
	EXPECT_EQ(console.run("start -d /dev/ttyS5"), 1);
	EXPECT_TRUE(console.wait_for_text("Maximum MAVLink instance count of 6 reached.")) << console.text();

	console.run("stop-all");
	EXPECT_TRUE(console.wait_for_text("INFO  [mavlink] waiting for instances to stop"));
	EXPECT_TRUE(console.wait_for_text("INFO  [mavlink] all instances stopped"));
	EXPECT_EQ(Mavlink::instance_count(), 0);

	for (const char *p : ports) {
		vyr_serial_port_remove(p);
	}

	vyr_serial_port_remove("/dev/ttyS5");
}

TEST_F(LinkTest, HeartbeatWithoutVehicleRecordsAtOneHertz)
{
	start();
	auto p = peer();
	size_t from = 0;
	const Received *first = p->wait_for_id(MAVLINK_MSG_ID_HEARTBEAT, 3000, &from);
	ASSERT_NE(first, nullptr);
	const uint64_t first_ms = first->at_ms;
	mavlink_heartbeat_t hb;
	mavlink_msg_heartbeat_decode(&first->msg, &hb);
	EXPECT_EQ(hb.custom_mode, 0x00010000u) << "navigation state 0: manual";
	EXPECT_EQ(hb.base_mode, 1);
	EXPECT_EQ(hb.system_status, 0);
	EXPECT_EQ(hb.autopilot, 12);
	EXPECT_EQ(hb.mavlink_version, 3);
	EXPECT_EQ(first->msg.sysid, 1);
	EXPECT_EQ(first->msg.compid, 1);
	EXPECT_EQ(first->msg.magic, MAVLINK_STX_V2);

	const Received *second = p->wait_for_id(MAVLINK_MSG_ID_HEARTBEAT, 3000, &from);
	ASSERT_NE(second, nullptr);
	EXPECT_GT(second->at_ms - first_ms, 700u);
	EXPECT_LT(second->at_ms - first_ms, 1500u);
}

TEST_F(LinkTest, StatusListsTheStreamsInListOrderWithRatesAndSizes)
{
	start();
	console.run("status streams");
	const std::string out = console.text();
	const size_t table = out.find("\tName                Rate Config (current) [Hz] Message Size (if active) [B]\n");
	ASSERT_NE(table, std::string::npos) << out;

	// Every row of the table: the first three, then the ONBOARD list's kinds that are built.
	const char *rows[] = {
		"\tHEARTBEAT                       1.00 (1.000)    21\n",
		"\tSTATUSTEXT                     20.00 (20.000)   66\n",
		"\tCOMMAND_LONG                  unlimited       \n",
		"\tTIMESYNC                       10.00 (10.000)   30\n",
		"\tATTITUDE                      100.00 (100.000)  40\n",
		"\tATTITUDE_QUATERNION            50.00 (50.000)   60\n",
		"\tAVAILABLE_MODES                 0.30 (0.300)  \n",
		"\tCURRENT_MODE                    0.50 (0.500)    21\n",
		"\tESTIMATOR_STATUS                1.00 (1.000)    54\n",
		"\tEXTENDED_SYS_STATE              5.00 (5.000)    14\n",
		"\tPING                            1.00 (1.000)    26\n",
		"\tSERVO_OUTPUT_RAW_0             10.00 (10.000) \n",
		"\tSYS_STATUS                      5.00 (5.000)    55\n",
		"\tSYSTEM_TIME                     1.00 (1.000)    24\n",
		"\tLINK_NODE_STATUS                1.00 (1.000)    48\n",
	};
	size_t pos = table;

	for (const char *row : rows) {
		const size_t at = out.find(row, pos);
		EXPECT_NE(at, std::string::npos) << "missing or out of order: " << row << out.substr(table);
		pos = at == std::string::npos ? pos : at;
	}

	EXPECT_EQ(console.run("status streams"), 0);
	console.run("stop-all");
	EXPECT_EQ(console.run("status"), 1) << "no link runs";

	// CUSTOM and MAGIC links have nothing but the three first streams.
	for (const char *mode : {"custom", "magic"}) {
		SCOPED_TRACE(mode);
		start(std::string("-m ") + mode);
		const size_t from = console.text().size();
		console.run("status streams");
		const std::string status = console.text().substr(from);
		EXPECT_NE(status.find("\tHEARTBEAT "), std::string::npos) << status;
		EXPECT_NE(status.find("\tSTATUSTEXT "), std::string::npos);
		EXPECT_NE(status.find("\tCOMMAND_LONG "), std::string::npos);
		size_t rows = 0;

		for (size_t at = status.find("\n\t"); at != std::string::npos; at = status.find("\n\t", at + 1)) {
			rows++;
		}

		EXPECT_EQ(rows, 4u) << "the header and three rows\n" << status;
		console.run("stop-all");
	}
}

TEST_F(LinkTest, StreamVerbChangesAndRestoresRates)
{
	start();
	auto p = peer();
	EXPECT_EQ(console.run("stream -d /dev/ttyS6 -s TIMESYNC -r 0"), 0);
	EXPECT_EQ(console.run("stream -d /dev/ttyS6 -s TIMESYNC -r -1"), 1) << "a negative rate is an error";

	for (const char *rate : {"nan", "inf", "abc", "5x", ""}) {
		EXPECT_EQ(console.run(std::string("stream -d /dev/ttyS6 -s TIMESYNC -r ") + rate), 1) << "not a rate: " << rate;
	}

	EXPECT_EQ(console.run("stream -s TIMESYNC -r 1"), 1) << "no device";
	EXPECT_EQ(console.run("stream -d /dev/ttyS9 -s TIMESYNC"), 1);
	EXPECT_TRUE(console.wait_for_text("mavlink for device /dev/ttyS9 is not running"));
	EXPECT_EQ(console.run("stream -d /dev/ttyS6 -r 1"), 1) << "no stream";

	size_t from = p->mark();
	p->listen(300);
	EXPECT_TRUE(p->of(MAVLINK_MSG_ID_TIMESYNC, from).empty()) << "rate 0 removed it";

	EXPECT_EQ(console.run("stream -d /dev/ttyS6 -s TIMESYNC"), 0); // back to the default 10 Hz
	from = p->mark();
	p->listen(1000);
	const size_t n = p->of(MAVLINK_MSG_ID_TIMESYNC, from).size();
	EXPECT_GE(n, 7u);
	EXPECT_LE(n, 13u);
}

TEST_F(LinkTest, CommandsServedByTheLinkAreAnsweredToTheRequester)
{
	start();
	auto p = peer();
	ASSERT_TRUE(p->send(gcs_heartbeat()));
	size_t from = p->mark();

	// PROTOCOL_VERSION first, then the acknowledgement.
	ASSERT_TRUE(p->send(command_long(MAV_CMD_REQUEST_PROTOCOL_VERSION)));
	const Received *version = p->wait_for_id(MAVLINK_MSG_ID_PROTOCOL_VERSION, 3000, &from);
	ASSERT_NE(version, nullptr);
	mavlink_protocol_version_t pv;
	mavlink_msg_protocol_version_decode(&version->msg, &pv);
	EXPECT_EQ(pv.version, 200);
	EXPECT_EQ(pv.min_version, 100);
	EXPECT_EQ(pv.max_version, 203);
	const Received *ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_REQUEST_PROTOCOL_VERSION); },
					  3000, &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_ACCEPTED);
	EXPECT_EQ(ack_of(ack).target_system, 255);
	EXPECT_EQ(ack_of(ack).target_component, 190);

	// Capabilities: to system 0 and any component, but without a vehicle_status nothing to say.
	ASSERT_TRUE(p->send(command_long(MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES, 1, 0, 0, 0, 99)));
	ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES); },
			  3000, &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_DENIED);

	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status_pub.publish(status);
	ASSERT_TRUE(p->send(command_long(MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES, 1, 0, 0, 0, 99)));
	const Received *capabilities = p->wait_for_id(MAVLINK_MSG_ID_AUTOPILOT_VERSION, 3000, &from);
	ASSERT_NE(capabilities, nullptr);
	mavlink_autopilot_version_t av;
	mavlink_msg_autopilot_version_decode(&capabilities->msg, &av);
	EXPECT_EQ(av.capabilities, 0xE8FFu);
	ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES); },
			  3000, &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_ACCEPTED);

	// Message intervals: HEARTBEAT 1 s, this ONBOARD link's TIMESYNC and ATTITUDE, and -1 for a
	// message no stream of the link sends.
	const struct {
		uint16_t id;
		int32_t interval;
	} intervals[] = {{0, 1000000}, {111, 100000}, {30, 10000}, {24, -1}};

	for (const auto &c : intervals) {
		SCOPED_TRACE(c.id);
		ASSERT_TRUE(p->send(command_long(MAV_CMD_GET_MESSAGE_INTERVAL, c.id)));
		const Received *mi = interval_for(*p, c.id, &from);
		ASSERT_NE(mi, nullptr);
		mavlink_message_interval_t msg;
		mavlink_msg_message_interval_decode(&mi->msg, &msg);
		EXPECT_EQ(msg.interval_us, c.interval);
		ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_GET_MESSAGE_INTERVAL); }, 3000, &from);
		ASSERT_NE(ack, nullptr);
		EXPECT_EQ(ack_of(ack).result, MAV_RESULT_ACCEPTED);
	}

	// REQUEST_MESSAGE with 243.6: MESSAGE_INTERVAL (244) of the message in param2.
	ASSERT_TRUE(p->send(command_long(MAV_CMD_REQUEST_MESSAGE, 243.6f, 111)));
	ASSERT_NE(interval_for(*p, 111, &from), nullptr);
	ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_REQUEST_MESSAGE); }, 3000, &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_ACCEPTED);

	// A message no stream kind sends: denied. STORAGE_INFORMATION: its stream is made on request.
	ASSERT_TRUE(p->send(command_long(MAV_CMD_REQUEST_MESSAGE, 12345)));
	ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_REQUEST_MESSAGE); }, 3000, &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_DENIED);

	ASSERT_TRUE(p->send(command_long(MAV_CMD_REQUEST_MESSAGE, 261)));
	const Received *storage = p->wait_for_id(MAVLINK_MSG_ID_STORAGE_INFORMATION, 3000, &from);
	ASSERT_NE(storage, nullptr);
	mavlink_storage_information_t si;
	mavlink_msg_storage_information_decode(&storage->msg, &si);
	EXPECT_EQ(si.storage_id, 1);
	EXPECT_EQ(si.storage_count, 1) << "the SD card folder of the root folder";
	EXPECT_EQ(si.status, 2);
	EXPECT_GT(si.total_capacity, 0.0f);
	ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_REQUEST_MESSAGE); }, 3000, &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_ACCEPTED);

	// Storage 2 does not exist.
	ASSERT_TRUE(p->send(command_long(MAV_CMD_REQUEST_MESSAGE, 261, 2)));
	ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_REQUEST_MESSAGE); }, 3000, &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_DENIED);
}

TEST_F(LinkTest, AStopWhileCommandsWaitForTheLinkTaskEndsTheLink)
{
	// A command setting a message interval waits in the receive thread until the link task has
	// carried it out, while both threads send into a port whose other end takes nothing any more:
	// a stop that comes meanwhile must still end both. Neither may wait for room in the port
	// (nobody would ever make it), nor for the other.
	for (int round = 0; round < 5; round++) {
		SCOPED_TRACE(round);
		start();
		auto p = peer();
		ASSERT_TRUE(p->send(gcs_heartbeat()));
		std::atomic<bool> flooding{true};
		std::thread flood([&] {
			for (int i = 0; flooding.load(); i++) {
				p->send(command_long(MAV_CMD_SET_MESSAGE_INTERVAL, 111, (i % 2) ? 50000.0f : 100000.0f));
			}
		});
		size_t from = p->mark();
		EXPECT_NE(p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_SET_MESSAGE_INTERVAL); }, 3000,
				      &from), nullptr);

		// The station stops taking bytes: the port's transmit buffer fills and stays full.
		ASSERT_EQ(vyr_serial_port_hold_transmit(kPort, true), 0);
		Mavlink *link = Mavlink::get_instance_for_device(kPort);
		ASSERT_NE(link, nullptr);
		EXPECT_TRUE(vyr_test::wait_for([link] { return link->get_free_tx_buf() < 300; })) << link->get_free_tx_buf();

		const size_t out = console.text().size();
		EXPECT_EQ(console.run(std::string("stop -d ") + kPort), 0) << console.text().substr(out);
		flooding = false;
		flood.join();
		ASSERT_EQ(Mavlink::instance_count(), 0) << console.text().substr(out);
		ASSERT_EQ(vyr_serial_port_hold_transmit(kPort, false), 0);
	}
}

TEST_F(LinkTest, SetMessageIntervalChangesTheRateOrRefuses)
{
	start();
	auto p = peer();
	ASSERT_TRUE(p->send(gcs_heartbeat()));
	size_t from = p->mark();

	const auto set_interval = [&](float id, float interval, float p3 = 0) {
		mavlink_command_long_t cmd{};
		cmd.command = MAV_CMD_SET_MESSAGE_INTERVAL;
		cmd.param1 = id;
		cmd.param2 = interval;
		cmd.param3 = p3;
		cmd.target_system = 1;
		cmd.target_component = 1;
		EXPECT_TRUE(p->send(frame(MAVLINK_MSG_ID_COMMAND_LONG, mavlink_msg_command_long_pack_payload, cmd)));
		const Received *ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_SET_MESSAGE_INTERVAL); },
						  3000, &from);
		return ack != nullptr ? ack_of(ack).result : 255;
	};
	// The rate from the firmware's own send stamps (median spacing), so a loaded host that runs the
	// link's loop or this reader late now and then does not change the measured rate.
	const auto timesync_rate = [&](int window_ms) {
		p->listen(200); // let the change take effect
		const size_t mark = p->mark();
		p->listen(window_ms);
		const std::vector<Received> got = p->of(MAVLINK_MSG_ID_TIMESYNC, mark);

		if (got.size() < 3) {
			return got.size() * 1000.0 / window_ms;
		}

		std::vector<int64_t> spacing_ns;

		for (size_t i = 1; i < got.size(); i++) {
			mavlink_timesync_t a, b;
			mavlink_msg_timesync_decode(&got[i - 1].msg, &a);
			mavlink_msg_timesync_decode(&got[i].msg, &b);
			spacing_ns.push_back(b.ts1 - a.ts1);
		}

		std::nth_element(spacing_ns.begin(), spacing_ns.begin() + spacing_ns.size() / 2, spacing_ns.end());
		return 1e9 / static_cast<double>(spacing_ns[spacing_ns.size() / 2]);
	};

	EXPECT_EQ(set_interval(111, 50000), MAV_RESULT_ACCEPTED);
	// A second holds 10 to 20 spacings: their median is the rate.
	EXPECT_NEAR(timesync_rate(1000), 20.0, 2.0);
	EXPECT_EQ(set_interval(111, -1), MAV_RESULT_ACCEPTED);
	EXPECT_EQ(timesync_rate(500), 0.0) << "-1 switches it off";
	EXPECT_EQ(set_interval(111, 0), MAV_RESULT_ACCEPTED);
	EXPECT_NEAR(timesync_rate(1000), 10.0, 2.0) << "0 restores the mode's 10 Hz";

	const size_t out = console.text().size();
	EXPECT_EQ(set_interval(0, 50000), MAV_RESULT_FAILED) << "the heartbeat keeps its rate";
	EXPECT_EQ(set_interval(111, 50000, 1), MAV_RESULT_FAILED);
	EXPECT_TRUE(console.wait_for_text("SET_MESSAGE_INTERVAL requested param3 not supported.", 2000, out));
	EXPECT_EQ(set_interval(9999, 50000), MAV_RESULT_FAILED) << "no stream kind sends it";
}

TEST_F(LinkTest, CommandsForOthersOrWithInvalidParametersAreNotPublished)
{
	start();
	auto p = peer();
	vEDO::Subscription commands{ORB_ID(vehicle_command)};
	vehicle_command_s cmd;
	commands.update(&cmd); // skip what is there
	size_t from = p->mark();
	size_t out = console.text().size();

	// DO_SET_MODE: published; the commander's answer is its only one (below: the link sends none).
	const size_t set_mode_from = from;
	ASSERT_TRUE(p->send(command_long(MAV_CMD_DO_SET_MODE, 1, 4, 3)));
	ASSERT_TRUE(vyr_test::wait_for([&] { return commands.update(&cmd); }));
	EXPECT_EQ(cmd.command, 176u);
	EXPECT_TRUE(cmd.from_external);
	EXPECT_EQ(cmd.source_system, 255);
	EXPECT_EQ(cmd.source_component, 190);
	EXPECT_EQ(cmd.param2, 4.0f);

	// 2^31 in param5 and param6: denied with the error line.
	ASSERT_TRUE(p->send(command_long(MAV_CMD_DO_REPOSITION, 0, 0, 0, 1, 1, 2147483648.0f, 2147483648.0f)));
	const Received *ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_DO_REPOSITION); }, 3000,
					  &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_DENIED);
	EXPECT_TRUE(console.wait_for_text("param5/param6 invalid of command 192", 2000, out));
	// The link answered this one after it had handled DO_SET_MODE, which it did not answer.
	size_t scan = set_mode_from;
	EXPECT_EQ(p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_DO_SET_MODE); }, 0, &scan), nullptr);

	// COMMAND_INT with the upper word of a NaN in x and y: denied.
	mavlink_command_int_t ci{};
	ci.command = MAV_CMD_DO_REPOSITION;
	ci.target_system = 1;
	ci.target_component = 1;
	ci.x = 0x7FF80000;
	ci.y = 0x7FF80000;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_COMMAND_INT, mavlink_msg_command_int_pack_payload, ci)));
	ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_DO_REPOSITION); }, 3000, &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_DENIED);

	// COMMAND_INT with "not set" in x and y carries NaN; its z is param7.
	ci.x = ci.y = 2147483647;
	ci.z = 12.5f;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_COMMAND_INT, mavlink_msg_command_int_pack_payload, ci)));
	ASSERT_TRUE(vyr_test::wait_for([&] { return commands.update(&cmd); }));
	EXPECT_TRUE(isnan(cmd.param5));
	EXPECT_TRUE(isnan(cmd.param6));
	EXPECT_EQ(cmd.param7, 12.5f);
	EXPECT_EQ(cmd.confirmation, 0);

	// x = y = 0, the older "not set", is none for a command that takes a place and stays 0 for one
	// whose x and y are other numbers.
	struct ZeroCase {
		uint16_t command;
		bool not_set;
	};

	for (const ZeroCase &c : {ZeroCase{MAV_CMD_DO_REPOSITION, true}, ZeroCase{MAV_CMD_DO_SET_HOME, true},
				  ZeroCase{MAV_CMD_DO_SET_ACTUATOR, false}}) {
		SCOPED_TRACE(c.command);
		ci.command = c.command;
		ci.x = ci.y = 0;
		ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_COMMAND_INT, mavlink_msg_command_int_pack_payload, ci)));
		ASSERT_TRUE(vyr_test::wait_for([&] { return commands.update(&cmd); }));
		EXPECT_EQ(cmd.command, c.command);
		EXPECT_EQ(isnan(cmd.param5), c.not_set);
		EXPECT_EQ(isnan(cmd.param6), c.not_set);

		if (!c.not_set) {
			EXPECT_EQ(cmd.param5, 0.0);
			EXPECT_EQ(cmd.param6, 0.0);
		}
	}

	// Our own ids as sender: the warning, nothing published.
	out = console.text().size();
	ASSERT_TRUE(p->send(command_long(MAV_CMD_DO_REPOSITION, 0, 0, 0, 1, 1, 0, 0, 1, 1)));
	EXPECT_TRUE(console.wait_for_text("WARN  [mavlink] ignoring CMD with same SYS/COMP (1/1) ID", 2000, out));

	// Another component of our system on a link without forwarding: the info line, no answer.
	ASSERT_TRUE(p->send(command_long(MAV_CMD_DO_REPOSITION, 0, 0, 0, 1, 99)));
	EXPECT_TRUE(console.wait_for_text("INFO  [mavlink] Ignore command 192 from 255/190 to 1/99", 2000, out));
	p->listen(200);
	EXPECT_FALSE(commands.update(&cmd)) << "neither of the two was published";
	EXPECT_EQ(p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_DO_REPOSITION); }, 300, &from),
		  nullptr);
}

TEST_F(LinkTest, LogStreamingNeedsBandwidthAndTheTextGoesOnlyWhereAGroundStationIsHeard)
{
	// The peer flags count only from 2.5 s after boot.
	ASSERT_TRUE(vyr_test::wait_for([] { return hrt_absolute_time() > 2600000; }, 10000));
	start("-r 1200");
	start("-r 1200", kPort2);
	auto p = peer();
	auto quiet = peer(kPort2);
	ASSERT_TRUE(p->send(gcs_heartbeat()));
	size_t from = p->mark();
	ASSERT_TRUE(vyr_test::wait_for([] {
		return Mavlink::get_instance_for_device(kPort)->telemetry_status().heartbeat_type_gcs;
	}));

	// The text and the answer go out in either order: each in the link's pass that finds it.
	size_t text_from = p->mark();
	ASSERT_TRUE(p->send(command_long(MAV_CMD_LOGGING_START)));
	const Received *ack = p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_LOGGING_START); }, 3000,
					  &from);
	ASSERT_NE(ack, nullptr);
	EXPECT_EQ(ack_of(ack).result, MAV_RESULT_DENIED);
	const Received *text = p->wait_for_id(MAVLINK_MSG_ID_STATUSTEXT, 3000, &text_from);
	ASSERT_NE(text, nullptr);
	mavlink_statustext_t st;
	mavlink_msg_statustext_decode(&text->msg, &st);
	EXPECT_EQ(st.severity, 2);
	EXPECT_EQ(std::string(st.text, strnlen(st.text, sizeof(st.text))).rfind("Not enough bandwidth to enable log streaming", 0),
		  0u);

	EXPECT_NE(quiet->wait_for_id(MAVLINK_MSG_ID_HEARTBEAT, 3000), nullptr);
	quiet->listen(300);
	EXPECT_TRUE(quiet->of(MAVLINK_MSG_ID_STATUSTEXT).empty()) << "no ground station heard on the other link";
}

TEST_F(LinkTest, OperatorTextsAreSentInChunksUnderOneIdAndOldOnesAreDropped)
{
	ASSERT_TRUE(vyr_test::wait_for([] { return hrt_absolute_time() > 2600000; }, 10000));
	start();
	auto p = peer();
	ASSERT_TRUE(p->send(gcs_heartbeat()));
	ASSERT_TRUE(vyr_test::wait_for([] {
		return Mavlink::get_instance_for_device(kPort)->telemetry_status().heartbeat_type_gcs;
	}));
	vEDO::Publication<mavlink_log_s> log_pub{ORB_ID(mavlink_log)};
	const auto publish = [&](const std::string & text, uint8_t severity, hrt_abstime age_us) {
		mavlink_log_s log{};
		log.timestamp = hrt_absolute_time() - age_us;
		snprintf(log.text, sizeof(log.text), "%s", text.c_str());
		log.severity = severity;
		log_pub.publish(log);
	};
	const auto chunks = [&](size_t from) {
		std::vector<mavlink_statustext_t> out;

		for (const Received &r : p->of(MAVLINK_MSG_ID_STATUSTEXT, from)) {
			mavlink_statustext_t st;
			mavlink_msg_statustext_decode(&r.msg, &st);
			out.push_back(st);
		}

		return out;
	};

	std::string long_text;

	for (int i = 0; i < 120; i++) {
		long_text += static_cast<char>('a' + i % 26);
	}

	p->listen(300); // older texts of the topic, if any, go first
	size_t from = p->mark();
	publish(long_text, 4, 0);
	p->wait_for([](const mavlink_message_t &m) {
		mavlink_statustext_t st;
		return m.msgid == MAVLINK_MSG_ID_STATUSTEXT && (mavlink_msg_statustext_decode(&m, &st), st.chunk_seq == 2);
	}, 3000);
	std::vector<mavlink_statustext_t> got = chunks(from);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(std::string(got[0].text, 50), long_text.substr(0, 50));
	EXPECT_EQ(std::string(got[1].text, 50), long_text.substr(50, 50));
	EXPECT_EQ(std::string(got[2].text, strnlen(got[2].text, 50)), long_text.substr(100));
	EXPECT_EQ(got[2].text[20], '\0') << "a short chunk is zero-padded";

	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(got[i].chunk_seq, i);
		EXPECT_EQ(got[i].id, got[0].id);
		EXPECT_EQ(got[i].severity, 4);
	}

	const uint16_t long_id = got[0].id;

	// Exactly 50 characters: one chunk, the field full, no terminator.
	from = p->mark();
	publish(long_text.substr(0, 50), 6, 0);
	ASSERT_NE(p->wait_for_id(MAVLINK_MSG_ID_STATUSTEXT, 3000, &from), nullptr);
	p->listen(200);
	got = chunks(from - 1);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(std::string(got[0].text, 50), long_text.substr(0, 50));
	EXPECT_EQ(got[0].id, static_cast<uint16_t>(long_id + 1)) << "the next text takes the next id";

	// A text 5 s old is no news: dropped; the next fresh one goes out.
	from = p->mark();
	publish("stale", 6, 5000000);
	publish("fresh", 6, 0);
	ASSERT_NE(p->wait_for_id(MAVLINK_MSG_ID_STATUSTEXT, 3000, &from), nullptr);
	p->listen(200);
	got = chunks(from - 1);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_STREQ(got[0].text, "fresh");
}

TEST_F(LinkTest, TimeMessages)
{
	start();
	auto p = peer();
	size_t from = p->mark();

	// A TIMESYNC request gets our time since boot and its own stamp back.
	mavlink_timesync_t request{};
	request.tc1 = 0;
	request.ts1 = 123456789012345;
	const uint64_t before_ns = hrt_absolute_time() * 1000;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_TIMESYNC, mavlink_msg_timesync_pack_payload, request)));
	const Received *answer = p->wait_for([](const mavlink_message_t &m) {
		mavlink_timesync_t t;
		return m.msgid == MAVLINK_MSG_ID_TIMESYNC && (mavlink_msg_timesync_decode(&m, &t), t.ts1 == 123456789012345);
	}, 3000, &from);
	ASSERT_NE(answer, nullptr);
	mavlink_timesync_t ts;
	mavlink_msg_timesync_decode(&answer->msg, &ts);
	EXPECT_GE(static_cast<uint64_t>(ts.tc1), before_ns);
	EXPECT_LE(static_cast<uint64_t>(ts.tc1), hrt_absolute_time() * 1000);

	// SYSTEM_TIME: 30 s ahead changes nothing, 120 s ahead sets the clock.
	const auto send_time = [&](int64_t ahead_s) {
		timespec now{};
		vyr_realtime_get(&now);
		mavlink_system_time_t st{};
		st.time_unix_usec = static_cast<uint64_t>(now.tv_sec + ahead_s) * 1000000ull + 500000;
		EXPECT_TRUE(p->send(frame(MAVLINK_MSG_ID_SYSTEM_TIME, mavlink_msg_system_time_pack_payload, st)));
		return static_cast<int64_t>(now.tv_sec);
	};
	timespec set_to{};
	set_to.tv_sec = 1700000000;
	ASSERT_EQ(vyr_realtime_set(&set_to), 0);
	const int64_t base = send_time(30);
	p->listen(300);
	timespec now{};
	vyr_realtime_get(&now);
	EXPECT_LT(now.tv_sec, base + 10);

	const size_t out = console.text().size();
	send_time(120);
	EXPECT_TRUE(console.wait_for_text("Setting system clock from SYSTEM_TIME sent by 255/190", 3000, out));
	vyr_realtime_get(&now);
	EXPECT_GE(now.tv_sec, base + 119);
	EXPECT_LE(now.tv_sec, base + 125);

	// With the clock set, SYSTEM_TIME goes out (ONBOARD sends it at 1 Hz).
	const Received *system_time = p->wait_for_id(MAVLINK_MSG_ID_SYSTEM_TIME, 3000, &from);
	ASSERT_NE(system_time, nullptr);
	mavlink_system_time_t sent;
	mavlink_msg_system_time_decode(&system_time->msg, &sent);
	EXPECT_GT(sent.time_unix_usec, static_cast<uint64_t>(base + 100) * 1000000ull);
}

TEST_F(LinkTest, ReceiverCountsLostMessagesPerComponentAndKeepsSixteen)
{
	start();
	auto p = peer();
	// Component 42/1: sequence 254 then 1 loses 255 and 0.
	mavlink_heartbeat_t hb{};
	hb.type = MAV_TYPE_QUADROTOR;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_pack_payload, hb, 42, 1, 254)));
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_pack_payload, hb, 42, 1, 1)));

	// 16 more components: the 17th is not counted, and the warning comes once.
	for (uint8_t c = 2; c <= 17; c++) {
		ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_pack_payload, hb, 42, c, 0)));
	}

	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_pack_payload, hb, 42, 17, 1)));
	EXPECT_TRUE(console.wait_for_text("WARN  [mavlink] Max remote components of 16 used up")) << console.text();
	ASSERT_TRUE(vyr_test::wait_for([] {
		return Mavlink::get_instance_for_device(kPort)->telemetry_status().rx_message_count == 17;
	}));
	// The loss is a share of what the peers sent: 2 lost of 19.
	EXPECT_FLOAT_EQ(Mavlink::get_instance_for_device(kPort)->telemetry_status().rx_message_lost_rate, 2.f / 19.f);

	console.run("status");
	const std::string out = console.text();
	EXPECT_NE(out.find("\tReceived Messages:\n\t  sysid: 42, compid:  1, Total: 2 (lost: 2)\n"), std::string::npos) << out;
	EXPECT_NE(out.find("\t  sysid: 42, compid: 16, Total: 1 (lost: 0)\n"), std::string::npos);
	EXPECT_EQ(out.find("compid: 17"), std::string::npos);
	const size_t first = out.find("Max remote components");
	EXPECT_EQ(out.find("Max remote components", first + 1), std::string::npos) << "once";

	// From the second status on, the rates of each component's messages (once one of them has
	// been received since the first).
	for (int i = 0; i < 3; i++) {
		const auto before = Mavlink::get_instance_for_device(kPort)->telemetry_status().rx_message_count;
		ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_pack_payload, hb, 42, 1,
					  static_cast<uint8_t>(2 + i))));
		ASSERT_TRUE(vyr_test::wait_for([before] {
			return Mavlink::get_instance_for_device(kPort)->telemetry_status().rx_message_count > before;
		}));
	}

	size_t mark = 0;
	EXPECT_TRUE(vyr_test::wait_for([&] {
		mark = console.text().size();
		console.run("status");
		return console.text().find("\t    msgid:    0, Rate:", mark) != std::string::npos;
	})) << console.text().substr(mark);
	EXPECT_TRUE(Mavlink::get_instance_for_device(kPort)->receiver().component_was_seen(42, 0));
	EXPECT_TRUE(Mavlink::get_instance_for_device(kPort)->receiver().component_was_seen(0, 7));
	EXPECT_FALSE(Mavlink::get_instance_for_device(kPort)->receiver().component_was_seen(43, 1));
}

TEST_F(LinkTest, AVersionOneLinkTurnsToVersionTwoAtTheFirstVersionTwoFrame)
{
	int32_t one = 1;
	ASSERT_EQ(param_set(param_find("MAV_PROTO_VER"), &one), 0);
	start();
	auto p = peer();
	size_t from = p->mark();
	const Received *hb = p->wait_for_id(MAVLINK_MSG_ID_HEARTBEAT, 3000, &from);
	ASSERT_NE(hb, nullptr);
	EXPECT_EQ(hb->msg.magic, MAVLINK_STX_V1);

	// What MAVLink 1 cannot carry (an id above 255) is skipped and counted: CURRENT_MODE (436),
	// requested in a MAVLink 1 frame so that the link stays at version 1.
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status_pub.publish(status);
	const mavlink_status_t *channel = mavlink_get_channel_status(Mavlink::get_instance_for_device(kPort)->get_channel());
	const uint16_t dropped_before = channel->packet_tx_drop_count;
	mavlink_command_long_t request{};
	request.command = MAV_CMD_REQUEST_MESSAGE;
	request.param1 = MAVLINK_MSG_ID_CURRENT_MODE;
	request.target_system = 1;
	request.target_component = 1;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_COMMAND_LONG, mavlink_msg_command_long_pack_payload, request, 255, 190, 0,
				  false)));
	EXPECT_TRUE(vyr_test::wait_for([&] { return channel->packet_tx_drop_count > dropped_before; }));
	EXPECT_NE(p->wait_for([](const mavlink_message_t &m) { return is_ack(m, MAV_CMD_REQUEST_MESSAGE); }, 3000), nullptr)
			<< "the acknowledgement (id 77) goes out in MAVLink 1";
	EXPECT_TRUE(p->of(MAVLINK_MSG_ID_CURRENT_MODE).empty());

	const size_t out = console.text().size();
	ASSERT_TRUE(p->send(gcs_heartbeat()));
	EXPECT_TRUE(console.wait_for_text("INFO  [mavlink] Upgrade to MAVLink v2 because of incoming packet", 3000, out));
	from = p->mark();
	hb = p->wait_for_id(MAVLINK_MSG_ID_HEARTBEAT, 3000, &from);
	ASSERT_NE(hb, nullptr);
	EXPECT_EQ(hb->msg.magic, MAVLINK_STX_V2);
	p->listen(300);
	EXPECT_EQ(console.text().find("Upgrade to MAVLink v2", console.text().find("Upgrade to MAVLink v2") + 1),
		  std::string::npos) << "once";
}

TEST_F(LinkTest, APeerThatStopsReadingMakesTheLinkDropWholeMessages)
{
	start("-m onboard -r 200000");
	auto p = peer();
	// The peer reads nothing while TIMESYNC goes out at every pass: the port's transmit queue
	// fills within a second.
	ASSERT_EQ(console.run("stream -d /dev/ttyS6 -s TIMESYNC -r 5000"), 0);
	Mavlink *link = Mavlink::get_instance_for_device(kPort);
	ASSERT_TRUE(vyr_test::wait_for([link] { return link->telemetry_status().tx_buffer_overruns > 10; }, 10000));

	// A peer that lets nothing through for half a second does not drive a handshake line either:
	// the automatic flow control gives it up.
	EXPECT_TRUE(vyr_test::wait_for([&] {
		const size_t from = console.text().size();
		console.run("status");
		return console.text().find("\tflow control: OFF\n", from) != std::string::npos;
	}, 10000));

	// What did go out parses whole: no checksum failures, no frame cut.
	p->listen(300);
	p->listen(300);
	EXPECT_EQ(p->parser_status().parse_error, 0);
	EXPECT_EQ(p->parser_status().packet_rx_drop_count, 0);
	EXPECT_GT(p->of(MAVLINK_MSG_ID_TIMESYNC).size(), 100u);
	EXPECT_EQ(console.run("status"), 0) << "the link still answers";
}

TEST_F(LinkTest, MessagesForAComponentSeenOnAnotherForwardingLinkGoOutThereUnchanged)
{
	start("-m onboard -r 100000 -f");
	start("-m onboard -r 100000 -f", kPort2);
	auto ground = peer();
	auto companion = peer(kPort2);

	// The companion computer 1/42 makes itself known on the second link.
	mavlink_heartbeat_t hb{};
	hb.type = MAV_TYPE_ONBOARD_CONTROLLER;
	ASSERT_TRUE(companion->send(frame(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_pack_payload, hb, 1, 42)));
	ASSERT_TRUE(vyr_test::wait_for([] {
		return Mavlink::get_instance_for_device(kPort2)->receiver().component_was_seen(1, 42);
	}));

	// A command for it from the ground station arrives there byte for byte.
	const mavlink_test::Bytes command = command_long(MAV_CMD_DO_REPOSITION, 7, 0, 0, 1, 42);
	ASSERT_TRUE(ground->send(command));
	size_t from = 0;
	const Received *forwarded = companion->wait_for([](const mavlink_message_t &m) {
		return m.msgid == MAVLINK_MSG_ID_COMMAND_LONG && m.sysid == 255;
	}, 3000, &from);
	ASSERT_NE(forwarded, nullptr);
	uint8_t bytes[MAVLINK_MAX_PACKET_LEN];
	const uint16_t n = mavlink_msg_to_send_buffer(bytes, &forwarded->msg);
	EXPECT_EQ(mavlink_test::Bytes(bytes, bytes + n), command);

	// A heartbeat of the ground station is forwarded too (MAV_HB_FORW_EN is on).
	ASSERT_TRUE(ground->send(gcs_heartbeat()));
	EXPECT_NE(companion->wait_for([](const mavlink_message_t &m) {
		return m.msgid == MAVLINK_MSG_ID_HEARTBEAT && m.sysid == 255;
	}, 3000), nullptr);

	// A message for this vehicle alone stays here.
	ASSERT_TRUE(ground->send(command_long(MAV_CMD_REQUEST_PROTOCOL_VERSION, 0, 0, 0, 1, 1)));
	companion->listen(300);
	EXPECT_EQ(companion->wait_for([](const mavlink_message_t &m) {
		mavlink_command_long_t c;
		return m.msgid == MAVLINK_MSG_ID_COMMAND_LONG && m.sysid == 255
		       && (mavlink_msg_command_long_decode(&m, &c), c.command == MAV_CMD_REQUEST_PROTOCOL_VERSION);
	}, 100), nullptr);
}

TEST_F(LinkTest, TheRateMultiplierSharesTheDataRateAndFollowsTheRadio)
{
	// NORMAL at 1200 B/s: the scalable streams' share of the data rate is cut to fit.
	start("-r 1200");
	Mavlink *slow = Mavlink::get_instance_for_device(kPort);
	ASSERT_TRUE(vyr_test::wait_for([slow] { return slow->get_rate_mult() < 0.99f; }));
	// The list does not change any more (the stream verb returns once the link took it).
	ASSERT_EQ(console.run("stream -d /dev/ttyS6 -s PING -r 0"), 0);
	float scalable = 0.0f;
	float constant = 0.0f;

	for (MavlinkStream *s : slow->streams()) {
		if (s->get_interval() > 0) {
			(s->const_rate() ? constant : scalable) += s->get_size_avg() * 1e6f / s->get_interval();
		}
	}

	const float expected = (1200.0f - constant) / scalable;
	EXPECT_LT(expected, 1.0f);
	EXPECT_TRUE(vyr_test::wait_for([&] { return fabsf(slow->get_rate_mult() - expected) < 0.001f; }))
			<< slow->get_rate_mult() << " instead of " << expected;

	// A radio that reports a nearly full buffer slows a throttled link down step by step; when
	// its reports stop for MAV_RADIO_TOUT, the link goes back to full rate. The shortest time-out
	// (1 s) keeps the wait on the host's clock short.
	const param_t radio_timeout = param_find("MAV_RADIO_TOUT");
	int32_t timeout_s = 1;
	ASSERT_EQ(param_set(radio_timeout, &timeout_s), 0);
	struct RestoreTimeout {
		param_t param;
		~RestoreTimeout() { param_reset(param); }
	} restore_timeout{radio_timeout};
	start("-m onboard -r 100000 -s", kPort2);
	Mavlink *radio = Mavlink::get_instance_for_device(kPort2);
	ASSERT_TRUE(vyr_test::wait_for([radio] { return radio->get_rate_mult() == 1.0f; }));
	radio_status_s rs{};
	rs.txbuf = 20;

	for (int i = 0; i < 10; i++) {
		rs.timestamp = hrt_absolute_time();
		radio->update_radio_status(rs);
	}

	const auto last_report = std::chrono::steady_clock::now();
	EXPECT_TRUE(radio->radio_status_critical());
	EXPECT_TRUE(vyr_test::wait_for([radio] { return fabsf(radio->get_rate_mult() - 0.107374f) < 0.001f; }))
			<< "0.8 to the tenth: " << radio->get_rate_mult();
	const size_t out = console.text().size();
	EXPECT_TRUE(console.wait_for_text("instance 1: RADIO_STATUS timeout", 4000, out)) << "MAV_RADIO_TOUT is 1 s";
	EXPECT_GE(std::chrono::steady_clock::now() - last_report, std::chrono::milliseconds(1000)) << "not before the time-out";
	EXPECT_TRUE(vyr_test::wait_for([radio] { return radio->get_rate_mult() == 1.0f; }));
	EXPECT_FALSE(radio->radio_status_critical());
}

TEST_F(LinkTest, AnIridiumLinkIsSwitchedByCommandAndAnswers)
{
	start("-m iridium -F 0.1");
	EXPECT_TRUE(console.wait_for_text("mode: Iridium, data rate: 2880 B/s on /dev/ttyS6 @ 57600B"));
	vEDO::Subscription acks{ORB_ID(vehicle_command_ack)};
	vehicle_command_ack_s ack;

	while (acks.update(&ack)) {}

	vEDO::Publication<vehicle_command_s> cmd_pub{ORB_ID(vehicle_command)};
	vehicle_command_s cmd{};
	cmd.timestamp = hrt_absolute_time();
	cmd.command = vehicle_command_s::VEHICLE_CMD_CONTROL_HIGH_LATENCY;
	cmd.param1 = 0.0f;
	cmd.source_system = 1;
	cmd.source_component = 190;
	cmd_pub.publish(cmd);
	EXPECT_TRUE(console.wait_for_text("Disable transmitting with IRIDIUM mavlink on device /dev/ttyS6 by command"));
	ASSERT_TRUE(vyr_test::wait_for([&] { return acks.update(&ack) && ack.command == 2600; }));
	EXPECT_EQ(ack.result, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_TRUE(ack.from_external) << "the command came from inside: its answer goes out";
	EXPECT_EQ(ack.target_component, 190);

	cmd.timestamp = hrt_absolute_time();
	cmd.param1 = 1.0f;
	cmd_pub.publish(cmd);
	EXPECT_TRUE(console.wait_for_text("Enable transmitting with IRIDIUM mavlink on device /dev/ttyS6 by command"));
}

TEST_F(LinkTest, MoreCommandsServedByTheLinkAndAcknowledgementsFromOthers)
{
	start();
	auto p = peer();
	ASSERT_TRUE(p->send(gcs_heartbeat()));
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	status_pub.publish(status);

	const struct {
		const char *name;
		uint16_t command;
		float p1, p2;
		uint8_t result;
	} cases[] = {
		{"autotune: no autotune parameter in this system", MAV_CMD_DO_AUTOTUNE_ENABLE, 1, 0, MAV_RESULT_UNSUPPORTED},
		{"failure injection switched off", MAV_CMD_INJECT_FAILURE, 0, 0, MAV_RESULT_DENIED},
		{"home position: none yet", MAV_CMD_GET_HOME_POSITION, 0, 0, MAV_RESULT_DENIED},
		{"storage information", MAV_CMD_REQUEST_STORAGE_INFORMATION, 0, 0, MAV_RESULT_ACCEPTED},
		{"flight information", MAV_CMD_REQUEST_FLIGHT_INFORMATION, 0, 0, MAV_RESULT_ACCEPTED},
	};
	size_t from = p->mark();

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(p->send(command_long(c.command, c.p1, c.p2)));
		const uint16_t command = c.command;
		const Received *ack = p->wait_for([command](const mavlink_message_t &m) { return is_ack(m, command); }, 3000, &from);
		ASSERT_NE(ack, nullptr);
		EXPECT_EQ(ack_of(ack).result, c.result);
	}

	EXPECT_FALSE(p->of(MAVLINK_MSG_ID_FLIGHT_INFORMATION).empty());

	// SET_MODE becomes DO_SET_MODE with the main and sub mode of the custom mode.
	vEDO::Subscription commands{ORB_ID(vehicle_command)};
	vehicle_command_s cmd;

	while (commands.update(&cmd)) {}

	mavlink_set_mode_t set_mode{};
	set_mode.target_system = 1;
	set_mode.base_mode = 1;
	set_mode.custom_mode = 0x04040000;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_SET_MODE, mavlink_msg_set_mode_pack_payload, set_mode)));
	ASSERT_TRUE(vyr_test::wait_for([&] { return commands.update(&cmd); }));
	EXPECT_EQ(cmd.command, 176u);
	EXPECT_EQ(cmd.param1, 1.0f);
	EXPECT_EQ(cmd.param2, 4.0f);
	EXPECT_EQ(cmd.param3, 4.0f);
	EXPECT_EQ(cmd.confirmation, 1);
	EXPECT_TRUE(cmd.from_external);

	// An acknowledgement from the camera 1/100 to us: published as from outside, with a warning
	// for a failure.
	vEDO::Subscription acks{ORB_ID(vehicle_command_ack)};
	vehicle_command_ack_s ack;

	while (acks.update(&ack)) {}

	mavlink_command_ack_t camera_ack{};
	camera_ack.command = MAV_CMD_DO_DIGICAM_CONTROL;
	camera_ack.result = MAV_RESULT_FAILED;
	camera_ack.target_system = 1;
	camera_ack.target_component = 1;
	const size_t out = console.text().size();
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_COMMAND_ACK, mavlink_msg_command_ack_pack_payload, camera_ack, 1, 100)));
	ASSERT_TRUE(vyr_test::wait_for([&] { return acks.update(&ack) && ack.command == MAV_CMD_DO_DIGICAM_CONTROL; }));
	EXPECT_TRUE(ack.from_external);
	EXPECT_EQ(ack.result, MAV_RESULT_FAILED);
	EXPECT_TRUE(console.wait_for_text("WARN  [mavlink] Got unsuccessful result 4 from camera", 2000, out));

	// Not addressed to us: ignored.
	camera_ack.target_system = 9;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_COMMAND_ACK, mavlink_msg_command_ack_pack_payload, camera_ack, 1, 100)));
	p->listen(200);
	EXPECT_FALSE(acks.update(&ack));
}

TEST_F(LinkTest, GimbalModeHandlesNoCommandsAndTheOldGimbalCommandsGoOut)
{
	start("-m gimbal -r 100000");
	auto p = peer();
	ASSERT_TRUE(p->send(command_long(MAV_CMD_REQUEST_PROTOCOL_VERSION)));
	p->listen(500);
	EXPECT_TRUE(p->of(MAVLINK_MSG_ID_PROTOCOL_VERSION).empty());
	EXPECT_TRUE(p->of(MAVLINK_MSG_ID_COMMAND_ACK).empty());

	vEDO::Publication<vehicle_command_s> gimbal_pub{ORB_ID(gimbal_v1_command)};
	vehicle_command_s cmd{};
	cmd.timestamp = hrt_absolute_time();
	cmd.command = 205; // MAV_CMD_DO_MOUNT_CONTROL
	cmd.param1 = 12.5f;
	cmd.target_system = 1;
	cmd.target_component = 154;
	gimbal_pub.publish(cmd);
	const Received *sent = p->wait_for([](const mavlink_message_t &m) {
		mavlink_command_long_t c;
		return m.msgid == MAVLINK_MSG_ID_COMMAND_LONG && (mavlink_msg_command_long_decode(&m, &c), c.command == 205);
	}, 3000);
	ASSERT_NE(sent, nullptr);
	mavlink_command_long_t c;
	mavlink_msg_command_long_decode(&sent->msg, &c);
	EXPECT_EQ(c.param1, 12.5f);
	EXPECT_EQ(c.target_component, 154);
	EXPECT_EQ(c.confirmation, 0);
}

TEST_F(LinkTest, ASikRadioIsGivenItsIdOnceAndTheParameterCleared)
{
	int32_t id = 42;
	ASSERT_EQ(param_set(param_find("MAV_SIK_RADIO_ID"), &id), 0);
	start("-r 100000");
	auto p = peer();
	const std::string expected = "+++ATS3=42\r\nAT&W\r\nATZ\r\n";
	ASSERT_TRUE(vyr_test::wait_for([&] {
		p->pump(10);
		const std::string text(p->raw().begin(), p->raw().end());
		return text.find("ATZ\r\n") != std::string::npos;
	}, 10000));
	const std::string text(p->raw().begin(), p->raw().end());
	const size_t at = text.find("+++");
	ASSERT_NE(at, std::string::npos);
	// Between the commands the link sends nothing: the radio is in its command mode.
	EXPECT_EQ(text.substr(at, expected.size()), expected);
	int32_t now = -1;
	EXPECT_TRUE(vyr_test::wait_for([&] { return param_get(param_find("MAV_SIK_RADIO_ID"), &now) == 0 && now == 0; }));
}

// A frame is begun on a channel no link has (any thread may send on any channel), a link takes
// that slot while the frame is open, then the frame ends: the end belongs to the frame, not to
// the link that came meanwhile, and the new link goes on sending.
TEST_F(LinkTest, AFrameOpenWhileALinkTakesItsChannelEndsWhereItBegan)
{
	ASSERT_EQ(Mavlink::instance_count(), 0);
	mavlink_start_uart_send(MAVLINK_COMM_0, 12);
	const uint8_t bytes[12] {};
	mavlink_send_uart_bytes(MAVLINK_COMM_0, bytes, sizeof(bytes));
	start();
	Mavlink *link = Mavlink::get_instance_for_device(kPort);
	ASSERT_NE(link, nullptr);
	ASSERT_EQ(link->get_channel(), MAVLINK_COMM_0);
	mavlink_end_uart_send(MAVLINK_COMM_0, 12);

	auto p = peer();
	EXPECT_NE(p->wait_for_id(MAVLINK_MSG_ID_HEARTBEAT, 3000), nullptr);
	EXPECT_EQ(link->telemetry_status().tx_buffer_overruns, 0u);
}

namespace held_send
{
std::atomic<bool> entered{false};
std::atomic<bool> released{false};

// Holds the link task inside its COMMAND_LONG stream until the test lets it go.
int send(mavlink_channel_t channel, const mavlink_command_long_t *command)
{
	entered = true;
	vyr_test::wait_for([] { return released.load(); }, 60000);
	return 0;
}

int library_send(mavlink_channel_t channel, const mavlink_command_long_t *command)
{
	return mavlink_msg_command_long_send_struct(channel, command);
}
} // namespace held_send

// A start that comes while stop-all waits for a link to end goes on once stop-all has ended every
// link and destroyed the shared event buffer: its link has a buffer of its own again.
TEST_F(LinkTest, AStartDuringStopAllGivesItsLinkAnEventBuffer)
{
	MavlinkCommandSender::initialize();
	MavlinkCommandSender::instance().clear();
	held_send::entered = false;
	held_send::released = false;
	MavlinkCommandSender::instance().set_send_function(held_send::send);
	struct Restore {
		~Restore()
		{
			held_send::released = true;
			MavlinkCommandSender::instance().set_send_function(held_send::library_send);
		}
	} restore;

	start();
	vEDO::Publication<vehicle_command_s> cmd_pub{ORB_ID(vehicle_command)};
	vehicle_command_s cmd{};
	cmd.timestamp = hrt_absolute_time();
	cmd.command = MAV_CMD_DO_DIGICAM_CONTROL;
	cmd.target_system = 1;
	cmd.target_component = 100;
	cmd.source_system = 1;
	cmd.source_component = 1;
	ASSERT_TRUE(cmd_pub.publish(cmd));
	ASSERT_TRUE(vyr_test::wait_for([] { return held_send::entered.load(); }));

	// Whether a thread of this process sleeps: neither stop-all nor the start sleeps before it
	// holds (stop-all) or waits for (the start) the links' lifecycle lock.
	const auto asleep = [](const std::atomic<pid_t> &tid) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/self/task/%d/stat", int(tid.load()));
		FILE *f = tid.load() != 0 ? fopen(path, "r") : nullptr;
		char state = 0;

		if (f != nullptr) {
			if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1) {
				state = 0;
			}

			fclose(f);
		}

		return state == 'S';
	};

	// stop-all holds the links' lifecycle while the held link does not end.
	std::atomic<pid_t> stopper_tid{0};
	std::atomic<int> stopped{-1};
	std::thread stopper([&stopper_tid, &stopped] {
		stopper_tid = gettid();
		stopped = Mavlink::destroy_all_instances();
	});
	ASSERT_TRUE(vyr_test::wait_for([&] { return asleep(stopper_tid); }));

	// The start, meanwhile, on a thread of its own: it waits for stop-all.
	std::atomic<pid_t> starter_tid{0};
	std::atomic<int> started{-1};
	std::thread starter([this, &starter_tid, &started] {
		starter_tid = gettid();
		started = console.run(std::string("start -d ") + kPort2 + " -m onboard -r 100000");
	});
	ASSERT_TRUE(vyr_test::wait_for([&] { return asleep(starter_tid); }));

	held_send::released = true;
	stopper.join();
	starter.join();
	EXPECT_EQ(stopped.load(), 0);
	EXPECT_EQ(started.load(), 0);
	EXPECT_NE(Mavlink::event_buffer(), nullptr) << "the new link's events have nowhere to go";
	EXPECT_EQ(Mavlink::instance_count(), 1);
}

// A link whose task does not end when asked is kept (it still runs on its own memory) and
// reported; once its task can go on, it stops and goes.
TEST_F(LinkTest, StopAllKeepsALinkWhoseTaskDoesNotEndAndStopsItLater)
{
	MavlinkCommandSender::initialize();
	MavlinkCommandSender::instance().clear();
	held_send::entered = false;
	held_send::released = false;
	MavlinkCommandSender::instance().set_send_function(held_send::send);
	struct Restore {
		~Restore()
		{
			held_send::released = true;
			MavlinkCommandSender::instance().set_send_function(held_send::library_send);
		}
	} restore;

	start();
	vEDO::Publication<vehicle_command_s> cmd_pub{ORB_ID(vehicle_command)};
	vehicle_command_s cmd{};
	cmd.timestamp = hrt_absolute_time();
	cmd.command = MAV_CMD_DO_DIGICAM_CONTROL;
	cmd.target_system = 1;
	cmd.target_component = 100;
	cmd.source_system = 1;
	cmd.source_component = 1;
	ASSERT_TRUE(cmd_pub.publish(cmd));
	ASSERT_TRUE(vyr_test::wait_for([] { return held_send::entered.load(); }));

	// stop-all gives the links a thousand passes of 10 ms of the platform clock to end: on the
	// test clock, moved on from one of its sleeps to the next while the command runs.
	vyr_test::TestClockFromNow test_clock;
	const uint64_t stop_all_at = vyr_clock_us();
	size_t from = console.text().size();
	{
		vyr_test::TestClockWakeDriver clock;
		EXPECT_EQ(console.run("stop-all"), 1);
	}
	EXPECT_GE(vyr_clock_us() - stop_all_at, 9'990'000u) << "gave up before its ten seconds";
	EXPECT_TRUE(console.wait_for_text("ERROR [mavlink] unable to stop instance 0", 2000, from)) << console.text();
	EXPECT_EQ(console.text().find("all instances stopped", from), std::string::npos);
	EXPECT_EQ(Mavlink::instance_count(), 1);
	Mavlink *link = Mavlink::get_instance_for_device(kPort);
	ASSERT_NE(link, nullptr);
	EXPECT_TRUE(link->running());

	vyr_test::TestClockWakeDriver clock;
	held_send::released = true;
	ASSERT_TRUE(vyr_test::wait_for([link] { return !link->running(); }));
	from = console.text().size();
	EXPECT_EQ(console.run("stop-all"), 0);
	EXPECT_TRUE(console.wait_for_text("INFO  [mavlink] all instances stopped", 2000, from)) << console.text();
	EXPECT_EQ(Mavlink::instance_count(), 0);
}

} // namespace
