// The DroneCAN node on the FDCAN1 model with library nodes as its peers, on the test clock: the
// `uavcan` command and its errors, joining the bus (NodeStatus, GetNodeInfo), time
// synchronisation, the status topics and report, the nodes' log messages, `update`, restart
// requests, a CAN driver that cannot start, and stopping and starting again.
#include "uavcan_test_support.hpp"

#include <lib/version/board_identity.h>
#include <lib/version/version.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/can_interface_status.h>
#include <vEDO/topics/dronecan_node_status.h>
#include <vEDO/topics/log_message.h>

#include <support/platform_environment.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>

#include <stdlib.h>
#include <string.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace uavcan_node_test;
using uavcan::protocol::NodeStatus;

using UavcanNodeTest = NodeFixture;

TEST_F(UavcanNodeTest, CommandErrorsAndTheStartChecks)
{
	struct Row {
		const char *words;
		int status;
		const char *text;
	};

	// Stopped: only start is accepted.
	const Row stopped[] = {
		{"", 1, "usage: \n\tuavcan {start|status|stop|shrink|update}\n\t        param [set|get|list|save] <node-id> <name> <value>|reset <node-id>"},
		{"status", 1, "application not running"},
		{"info", 1, "application not running"},
		{"stop", 1, "application not running"},
		{"update", 1, "application not running"},
		{"shrink", 1, "application not running"},
		{"reset 10", 1, "application not running"},
		{"param list 10", 1, "application not running"},
		{"bogus", 1, "application not running"},
	};

	for (const Row &row : stopped) {
		SCOPED_TRACE(row.words);
		const vyr_test::CommandResult r = command(row.words);
		EXPECT_EQ(r.status, row.status);
		EXPECT_NE(r.out.find(row.text), std::string::npos) << r.out;
	}

	for (int32_t id : {0, 128, 256}) {
		SCOPED_TRACE(id);
		set_int("UAVCAN_NODE_ID", id);
		const vyr_test::CommandResult r = command("start");
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find("ERROR [uavcan] Invalid Node ID " + std::to_string(id) + "\n"), std::string::npos) << r.out;
		EXPECT_EQ(UavcanNode::instance(), nullptr);
	}

	set_int("UAVCAN_NODE_ID", 127);
	vyr_test::CommandResult r = command("start");
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("INFO  [uavcan] Node ID 127, bitrate 1000000\n"), std::string::npos) << r.out;
	ASSERT_NE(UavcanNode::instance(), nullptr);
	step(20000);

	r = command("start");
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("INFO  [uavcan] already started"), std::string::npos) << r.out;

	// Running: the node id and argument checks of reset and param.
	const Row running[] = {
		{"reset", 1, "Node id required"},
		{"reset 0", 1, "Invalid Node id"},
		{"reset 128", 1, "Invalid Node id"},
		{"reset 127", 1, "Invalid Node id"},
		{"reset abc", 1, "Invalid Node id"},
		{"param", 1, "Node id required"},
		{"param list", 1, "Node id required"},
		{"param get 10", 1, "Name required"},
		{"param set 10", 1, "Name required"},
		{"param set 10 X", 1, "Value required"},
		{"param set 127 X 1", 1, "Invalid Node id"},
		{"param frob 10", 1, "usage: "},
		{"bogus", 1, "usage: "},
		{"", 1, "usage: "},
		{"update", 0, ""},
	};

	for (const Row &row : running) {
		SCOPED_TRACE(row.words);
		const vyr_test::CommandResult res = command(row.words);
		EXPECT_EQ(res.status, row.status);
		EXPECT_NE(res.out.find(row.text), std::string::npos) << res.out;
	}
}

TEST_F(UavcanNodeTest, JoinsTheBusWithItsIdentityAndStatus)
{
	Peer &peer = add_peer(20);
	peer.listen();
	start_node(5);
	step(3500000);

	// NodeStatus: once at start in initialisation, then every second operational.
	std::vector<Peer::HeardStatus> own;

	for (const Peer::HeardStatus &h : peer.heard_status) {
		if (h.source == 5) { own.push_back(h); }
	}

	std::string heard;

	for (const Peer::HeardStatus &h : own) {
		heard += std::to_string(h.at_us) + " mode " + std::to_string(h.status.mode) + "\n";
	}

	ASSERT_GE(own.size(), 4u) << heard;
	EXPECT_EQ(own[0].status.mode, NodeStatus::MODE_INITIALIZATION) << heard;
	EXPECT_EQ(own[0].status.health, NodeStatus::HEALTH_OK);

	for (size_t i = 1; i < own.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(own[i].status.mode, NodeStatus::MODE_OPERATIONAL);
		EXPECT_LE(own[i].at_us - own[i - 1].at_us, 1005000u);
	}

	EXPECT_EQ(own.back().status.uptime_sec, 3u);

	// GlobalTimeSync about every second.
	ASSERT_GE(peer.heard_time_sync.size(), 3u);

	for (size_t i = 1; i < peer.heard_time_sync.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(peer.heard_time_sync[i].source, 5);
		const uint64_t gap = peer.heard_time_sync[i].at_us - peer.heard_time_sync[i - 1].at_us;
		EXPECT_GE(gap, 995000u);
		EXPECT_LE(gap, 1005000u);
	}

	// GetNodeInfo: name, software version with the commit, hardware unique id.
	ASSERT_EQ(peer.ask_node_info(5), 0);
	ASSERT_TRUE(step_until([&] { return peer.node_info_answered; }, 200000));
	const uavcan::protocol::GetNodeInfo::Response &info = peer.node_info;
	char name[81];
	info.name.copyTo(name, sizeof(name));
	EXPECT_STREQ(name, UavcanNode::DefaultNodeName);
	EXPECT_EQ(info.status.mode, NodeStatus::MODE_OPERATIONAL);
	EXPECT_EQ(info.software_version.major, 0);
	EXPECT_EQ(info.software_version.minor, 0);
	EXPECT_EQ(info.software_version.optional_field_flags, 1);
	const std::string commit = std::string(vyr_firmware_version_string()).substr(0, 8);
	EXPECT_EQ(info.software_version.vcs_commit, uint32_t(strtoul(commit.c_str(), nullptr, 16))) << commit;
	EXPECT_NE(info.software_version.vcs_commit, 0u);

	mfguid_t mfguid;
	board_get_mfguid(mfguid);

	for (size_t i = 0; i < 16; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(info.hardware_version.unique_id[i], i < 12 ? mfguid[i] : 0);
	}
}

TEST_F(UavcanNodeTest, NodeStatusTopicsAndTheStatusReport)
{
	vyr_test::LogLines log;
	Peer &ok = add_peer(10);
	Peer &warn = add_peer(11);
	ok.start_status();
	warn.start_status(NodeStatus::HEALTH_WARNING, NodeStatus::MODE_MAINTENANCE);
	start_node(5);
	step(2300000);

	// Both peers speak at the same instants, so which one the node hears first (and reports on
	// instance 0) is up to the host's scheduling: each node is looked for on both instances.
	struct Expect {
		uint8_t node_id;
		uint8_t health;
		uint8_t mode;
	};

	for (const Expect &e : {Expect{10, 0, 0}, Expect{11, 1, 2}}) {
		SCOPED_TRACE(e.node_id);
		dronecan_node_status_s s{};
		int instance = -1;

		for (uint8_t i = 0; i < 2 && instance < 0; i++) {
			vEDO::Subscription sub{ORB_ID(dronecan_node_status), i};

			if (sub.copy(&s) && s.node_id == e.node_id) {
				instance = i;
			}
		}

		ASSERT_GE(instance, 0);
		const std::string line = "[uavcan] advertising node_id " + std::to_string(e.node_id) + " on index " +
					 std::to_string(instance);
		EXPECT_TRUE(log.contains(line.c_str())) << log.text();
		EXPECT_EQ(s.health, e.health);
		EXPECT_EQ(s.mode, e.mode);
		EXPECT_EQ(s.sub_mode, 3);
		EXPECT_EQ(s.vendor_specific_status_code, 0x1234);
		EXPECT_EQ(s.uptime_sec, 2u);
		EXPECT_LE(hrt_absolute_time() - s.timestamp, 100000u);
	}

	const vyr_test::CommandResult r = command("status");
	EXPECT_EQ(r.status, 0);
	const char *blocks[] = {
		"Pool allocator status:\n\tCapacity hard/soft: 500/250 blocks\n\tReserved:  ",
		"\n\nUAVCAN node status:\n\tInternal failures: 0\n\tTransfer errors:   0\n\tRX transfers:      ",
		"\n\nCAN1 status:\n\tHW errors: 0\n\tIO errors: 0\n\tRX frames: ",
		"\n\nOnline nodes (Node ID, Health, Mode):\n\t 10 OK         OPERAT    \n\t 11 WARN       MAINT     \n\n",
		"uavcan: cycle time",
		"uavcan: cycle interval",
	};
	size_t at = 0;

	for (const char *block : blocks) {
		SCOPED_TRACE(block);
		const size_t found = r.out.find(block, at);
		ASSERT_NE(found, std::string::npos) << r.out;
		at = found;
	}

	// info is the same report; shrink gives idle blocks back (nothing runs meanwhile: the clock
	// stands still).
	auto number_after = [](const std::string & text, const char *label) {
		const size_t p = text.find(label);
		return p == std::string::npos ? -1L : strtol(text.c_str() + p + strlen(label), nullptr, 10);
	};
	const vyr_test::CommandResult before = command("info");
	EXPECT_NE(before.out.find("Online nodes"), std::string::npos);
	EXPECT_EQ(command("shrink").status, 0);
	const vyr_test::CommandResult after = command("info");
	EXPECT_GT(number_after(before.out, "Reserved:  "), number_after(before.out, "Allocated: ")) << before.out;
	EXPECT_EQ(number_after(after.out, "Reserved:  "), number_after(after.out, "Allocated: ")) << after.out;
}

TEST_F(UavcanNodeTest, TenNodesGetAnInstanceAndKeepItWhenSilent)
{
	vyr_test::LogLines log;

	for (uint8_t id = 20; id <= 30; id++) {
		add_peer(id);
	}

	start_node(5);

	for (size_t p = 0; p < 10; p++) {
		_peers[p]->start_status();
	}

	step(1500000);

	auto instance_record = [](uint8_t instance) {
		vEDO::Subscription sub{ORB_ID(dronecan_node_status), instance};
		dronecan_node_status_s s{};
		return sub.copy(&s) ? s : dronecan_node_status_s{};
	};

	// Which node holds which instance depends on when each was first heard.
	uint8_t owner[10];
	uint32_t seen = 0;

	for (uint8_t i = 0; i < 10; i++) {
		SCOPED_TRACE(i);
		const dronecan_node_status_s s = instance_record(i);
		owner[i] = s.node_id;
		ASSERT_GE(s.node_id, 20);
		ASSERT_LE(s.node_id, 29);
		EXPECT_EQ(s.mode, NodeStatus::MODE_OPERATIONAL);
		EXPECT_TRUE(log.contains(("advertising node_id " + std::to_string(s.node_id) + " on index " + std::to_string(i)).c_str()));
		seen |= 1u << (s.node_id - 20);
	}

	EXPECT_EQ(seen, 0x3FFu) << "each of the ten once";

	// An eleventh node gets none; the first ten fall silent and keep theirs.
	_peers[10]->start_status();

	for (size_t p = 0; p < 10; p++) {
		_peers[p]->set_silent(true);
	}

	step(4000000);

	for (uint8_t i = 0; i < 10; i++) {
		SCOPED_TRACE(i);
		const dronecan_node_status_s s = instance_record(i);
		EXPECT_EQ(s.node_id, owner[i]);
		EXPECT_EQ(s.mode, NodeStatus::MODE_OFFLINE);
		EXPECT_LE(hrt_absolute_time() - s.timestamp, 100000u) << "still published";
	}

	EXPECT_FALSE(log.contains("advertising node_id 30")) << log.text();
	const vyr_test::CommandResult r = command("status");
	EXPECT_NE(r.out.find("\t 20 OK         OFFLN     \n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\t 30 OK         OPERAT    \n"), std::string::npos) << r.out;
}

TEST_F(UavcanNodeTest, CanInterfaceStatusEvery100msCountsFramesBothWays)
{
	Peer &peer = add_peer(10);
	peer.start_status();
	start_node(5);
	vyr_test::TopicRecorder<can_interface_status_s> recorder{ORB_ID(can_interface_status)};
	step(1000000);
	const std::vector<can_interface_status_s> records = recorder.take();

	ASSERT_GE(records.size(), 9u);
	ASSERT_LE(records.size(), 10u);

	for (size_t i = 1; i < records.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(records[i].interface, 0);
		EXPECT_EQ(records[i].io_errors, 0u);
		const uint64_t gap = records[i].timestamp - records[i - 1].timestamp;
		EXPECT_GE(gap, 100000u);
		EXPECT_LE(gap, 103000u);
		EXPECT_GE(records[i].frames_tx, records[i - 1].frames_tx);
		EXPECT_GE(records[i].frames_rx, records[i - 1].frames_rx);
	}

	// A second of traffic: our NodeStatus and time sync out, the peer's NodeStatus in.
	EXPECT_GT(records.back().frames_tx, records.front().frames_tx);
	EXPECT_GT(records.back().frames_rx, records.front().frames_rx);
}

TEST_F(UavcanNodeTest, LogMessagesOfNodesReachTheConsoleLog)
{
	Peer &peer = add_peer(10);
	start_node(5);

	struct Row {
		uint8_t level;
		const char *source;
		const char *text;
		uint8_t severity; // of log_message
		const char *line;
	};
	const Row rows[] = {
		{2, "peer", "50% done", 4, "[uavcan:10:peer] 50% done"},
		{7, "peer", "level seven", 6, "[uavcan:10:peer] level seven"},
		{1, "gnss", "%s %d %n", 6, "[uavcan:10:gnss] %s %d %n"},
		{3, "", "broken", 3, "[uavcan:10:] broken"},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.line);
		vyr_test::TopicRecorder<log_message_s> recorder{ORB_ID(log_message)};
		peer.log(row.level, row.source, row.text);
		step(5000);
		bool found = false;

		for (const log_message_s &m : recorder.take()) {
			if (strcmp(m.text, row.line) == 0) {
				found = true;
				EXPECT_EQ(m.severity, row.severity);
			}
		}

		EXPECT_TRUE(found);
	}
}

TEST_F(UavcanNodeTest, TimeSyncFollowsOnlyAMasterWithALowerNodeId)
{
	constexpr int64_t kPeerAheadUs = 1000000000;

	struct Row {
		const char *name;
		std::vector<std::pair<uint8_t, int64_t>> masters; // node id, UTC ahead of monotonic
		int followed;                                      // index of the master followed, -1 none
	};
	const Row rows[] = {
		{"lower master", {{3, kPeerAheadUs}}, 0},
		{"higher master", {{10, kPeerAheadUs}}, -1},
		{"two lower masters", {{4, 2 * kPeerAheadUs}, {3, kPeerAheadUs}}, 1},
		{"a lower and a higher master", {{10, 2 * kPeerAheadUs}, {3, kPeerAheadUs}}, 1},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Peer &listener = add_peer(20);
		listener.listen();

		for (const auto &m : row.masters) {
			add_peer(m.first).start_time_master(m.second);
		}

		start_node(5);
		step(4000000);

		const int64_t utc = int64_t(uavcan_stm32h7::clock::getUtc().usec);

		if (row.followed < 0) {
			// Our own time (since boot) stays, steered by nobody.
			EXPECT_LT(llabs(utc - int64_t(hrt_absolute_time())), 5000) << utc;

		} else {
			const int64_t master_utc = int64_t(_peers[1 + row.followed]->utc().usec);
			EXPECT_LT(llabs(utc - master_utc), 5000) << utc << " vs " << master_utc;
		}

		// We publish as a master in every case.
		size_t own = 0;

		for (const Peer::Heard &h : listener.heard_time_sync) {
			own += h.source == 5;
		}

		EXPECT_GE(own, 3u);

		stop_node();
		_peers.clear();
	}
}

TEST_F(UavcanNodeTest, UpdateAsksEveryNodeForItsInformationAgain)
{
	Peer &a = add_peer(10);
	Peer &b = add_peer(11);

	for (Peer *p : {&a, &b}) {
		p->serve_node_info();
		p->start_status();
	}

	start_node(5);
	step(1500000);
	EXPECT_EQ(a.node_info_requests, 1u);
	EXPECT_EQ(b.node_info_requests, 1u);

	step(1500000);
	EXPECT_EQ(a.node_info_requests, 1u) << "asked once only";

	EXPECT_EQ(command("update").status, 0);
	step(1500000);
	EXPECT_EQ(a.node_info_requests, 2u);
	EXPECT_EQ(b.node_info_requests, 2u);
}

TEST_F(UavcanNodeTest, ARestartRequestIsRefusedWhileArmed)
{
	Peer &peer = add_peer(10);
	start_node(5);
	vyr_test::LogLines log;
	vEDO::Publication<actuator_armed_s> armed_pub{ORB_ID(actuator_armed)};
	actuator_armed_s armed{};
	armed.timestamp = hrt_absolute_time();
	armed.armed = true;
	armed_pub.publish(armed);

	ASSERT_EQ(peer.ask_restart(5), 0);
	ASSERT_TRUE(step_until([&] { return peer.restart_answer >= 0; }, 200000));
	EXPECT_EQ(peer.restart_answer, 0);
	EXPECT_TRUE(log.contains("[uavcan] restart request from node 10 refused: armed")) << log.text();

	// A request without the magic number is refused before anyone is asked.
	log.clear();
	armed.armed = false;
	armed_pub.publish(armed);
	ASSERT_EQ(peer.ask_restart(5, 0x1234), 0);
	ASSERT_TRUE(step_until([&] { return peer.restart_answer >= 0; }, 200000));
	EXPECT_EQ(peer.restart_answer, 0);
	EXPECT_FALSE(log.contains("restart request")) << log.text();
}

TEST_F(UavcanNodeTest, ACanDriverThatCannotStartKeepsTheNodeOffTheBus)
{
	vyr_test::LogLines log;
	Peer &peer = add_peer(20);
	peer.listen();
	set_int("UAVCAN_NODE_ID", 5);
	set_int("UAVCAN_BITRATE", 1100000); // no exact timing from the controller's clock
	ASSERT_EQ(command("start").status, 0);
	step(10000);
	EXPECT_TRUE(log.contains("[uavcan] CAN driver init failed -1003")) << log.text();
	step(1000000);
	EXPECT_TRUE(peer.heard_status.empty());

	// Every cycle tries again: with a good rate the node joins.
	set_int("UAVCAN_BITRATE", 1000000);
	ASSERT_TRUE(step_until([&] { return !peer.heard_status.empty(); }, 100000));
	EXPECT_EQ(peer.heard_status[0].source, 5);
	EXPECT_EQ(peer.heard_status[0].status.mode, NodeStatus::MODE_INITIALIZATION);
}

TEST_F(UavcanNodeTest, ANodeIdThatBecameInvalidBeforeTheFirstCycleKeepsTheNodeOffTheBus)
{
	vyr_test::LogLines log;
	Peer &peer = add_peer(20);
	peer.listen();
	set_int("UAVCAN_NODE_ID", 5);
	ASSERT_EQ(command("start").status, 0);

	// Between the command's check and the first cycle (which waits for the lock we hold).
	UavcanNode *node = UavcanNode::instance();
	ASSERT_NE(node, nullptr);
	vyr_mutex_lock(&node->node_mutex());
	ASSERT_FALSE(node->get_node().isStarted());
	set_int("UAVCAN_NODE_ID", 0);
	vyr_mutex_unlock(&node->node_mutex());

	step(1000000);
	EXPECT_TRUE(log.contains("[uavcan] Invalid Node ID 0")) << log.text();
	EXPECT_TRUE(peer.heard_status.empty());
	EXPECT_FALSE(node->get_node().isStarted());

	set_int("UAVCAN_NODE_ID", 6);
	ASSERT_TRUE(step_until([&] { return !peer.heard_status.empty(); }, 100000));
	EXPECT_EQ(peer.heard_status[0].source, 6);
}

TEST_F(UavcanNodeTest, StopDestroysTheNodeAndANewStartWorksOnTheSameDriver)
{
	vyr_test::LogLines log;
	Peer &peer = add_peer(20);
	peer.listen();
	peer.start_status();

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		peer.heard_status.clear();
		start_node(5);
		ASSERT_TRUE(step_until([&] { return peer.heard_status.size() >= 2; }, 1500000));
		EXPECT_EQ(peer.heard_status[0].status.mode, NodeStatus::MODE_INITIALIZATION);
		EXPECT_EQ(peer.heard_status[0].status.uptime_sec, 0u);

		// The node's GetNodeInfo call to the peer (which does not answer) is still pending when
		// it stops: its memory goes back all the same.
		stop_node();
		EXPECT_EQ(UavcanNode::instance(), nullptr);
		EXPECT_EQ(command("status").out.find("Pool"), std::string::npos);

		// Silent for longer than the peer's transfer time-out, so it takes the restarted node's
		// transfer ids from 0 again.
		peer.heard_status.clear();
		step(2500000);
		EXPECT_TRUE(peer.heard_status.empty()) << "off the bus";
	}

	EXPECT_FALSE(log.contains("LEAKS")) << log.text();
}

TEST_F(UavcanNodeTest, StopWaitsForACycleInProgressHoweverLongItTakes)
{
	vyr_test::LogLines log;
	start_node(5);
	UavcanNode *node = UavcanNode::instance();
	ASSERT_NE(node, nullptr);

	// A cycle is held up inside Run(), on the node's lock, as a starved or slow queue would.
	const uint32_t runs = node->run_count();
	vyr_mutex_lock(&node->node_mutex());
	ASSERT_TRUE(vyr_test::wait_for([&] {
		vyr_test_clock_advance(kStepUs);
		return node->run_count() != runs;
	}));

	std::atomic<bool> stopped{false};
	int status = -1000;
	std::thread stopper([&] {
		status = command("stop").status;
		stopped = true;
	});

	{
		// Time runs on far past any fixed wait: the node is still not destroyed under its cycle.
		vyr_test::TestClockDriver clock;
		EXPECT_FALSE(vyr_test::wait_for([&] { return stopped.load(); }, 1000));
	}

	if (stopped.load()) {
		// The node is gone while its cycle waits for the lock: the lock is no longer there to
		// give back, and the cycle would run on in freed memory.
		stopper.join();
		FAIL() << "stop returned while a cycle was in progress";
	}

	vyr_mutex_unlock(&node->node_mutex());
	ASSERT_TRUE(vyr_test::wait_for([&] { return stopped.load(); }));
	stopper.join();
	EXPECT_EQ(status, 0);
	EXPECT_EQ(UavcanNode::instance(), nullptr);
	EXPECT_FALSE(log.contains("LEAKS")) << log.text();
}

} // namespace
