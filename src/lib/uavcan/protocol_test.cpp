/*
 * Network services between nodes: the node status monitor, the node info retriever and time
 * synchronisation.
 */
#include "test/test_world.hpp"

#include <lib/uavcan/protocol/global_time_sync_master.hpp>
#include <lib/uavcan/protocol/global_time_sync_slave.hpp>
#include <lib/uavcan/protocol/node_info_retriever.hpp>

#include <map>
#include <string>
#include <vector>

using namespace uavcan;
using dronecan_test::TestNode;
using dronecan_test::TestWorld;

namespace
{

struct RecordingMonitor : NodeStatusMonitor {
	using NodeStatusMonitor::NodeStatusMonitor;
	std::vector<std::string> events;

	void handleNodeStatusChange(const NodeStatusChangeEvent &e) override
	{
		events.push_back(std::to_string(e.node_id.get()) + (e.isOffline() ? " offline" : (e.wasOffline() ? " online" : " changed")));
	}
};

TEST(DroneCanNodeStatusMonitor, NodesSeeEachOtherAndASilentNodeGoesOffline)
{
	TestWorld world;
	TestNode &a = world.add(20);
	TestNode &b = world.add(21);
	RecordingMonitor monitor_a(a.node);
	RecordingMonitor monitor_b(b.node);
	ASSERT_EQ(monitor_a.start(), 0);
	ASSERT_EQ(monitor_b.start(), 0);
	ASSERT_EQ(a.node.start(), 0);
	ASSERT_EQ(b.node.start(), 0);
	world.spin();

	EXPECT_TRUE(monitor_a.isNodeKnown(NodeID(21)));
	EXPECT_TRUE(monitor_b.isNodeKnown(NodeID(20)));
	EXPECT_FALSE(monitor_a.isNodeKnown(NodeID(20))) << "a node does not hear itself";
	EXPECT_EQ(monitor_b.getNodeStatus(NodeID(20)).mode, protocol::NodeStatus::MODE_INITIALIZATION);

	a.node.setModeOperational();
	a.node.setHealthError();
	world.advance(1000000);
	EXPECT_EQ(monitor_b.getNodeStatus(NodeID(20)).mode, protocol::NodeStatus::MODE_OPERATIONAL);
	EXPECT_EQ(monitor_b.getNodeStatus(NodeID(20)).health, protocol::NodeStatus::HEALTH_ERROR);
	EXPECT_EQ(monitor_b.getNodeStatus(NodeID(20)).uptime_sec, 1U);
	EXPECT_EQ(monitor_b.findNodeWithWorstHealth().get(), 20);
	EXPECT_EQ(monitor_b.events, std::vector<std::string>({"20 online", "20 changed"}));

	// Node 20 falls silent right after its status at 1 s: offline once 3 s have passed since.
	a.driver.setTxBlocked(true);
	world.advance(2999000);
	EXPECT_EQ(monitor_b.getNodeStatus(NodeID(20)).mode, protocol::NodeStatus::MODE_OPERATIONAL);
	world.advance(200000);
	EXPECT_EQ(monitor_b.getNodeStatus(NodeID(20)).mode, protocol::NodeStatus::MODE_OFFLINE);
	EXPECT_TRUE(monitor_b.isNodeKnown(NodeID(20)));
	EXPECT_EQ(monitor_b.events.back(), "20 offline");

	// It comes back with its next status.
	a.driver.setTxBlocked(false);
	world.advance(1000000);
	EXPECT_EQ(monitor_b.getNodeStatus(NodeID(20)).mode, protocol::NodeStatus::MODE_OPERATIONAL);
	EXPECT_EQ(monitor_b.events.back(), "20 online");

	monitor_b.forgetAllNodes();
	EXPECT_FALSE(monitor_b.isNodeKnown(NodeID(20)));
	EXPECT_FALSE(monitor_b.findNodeWithWorstHealth().isValid());
}

struct RecordingInfoListener : NodeInfoListener {
	std::map<uint8_t, int> retrieved;
	std::map<uint8_t, int> unavailable;
	std::map<uint8_t, std::string> names;
	int status_messages{0};

	void handleNodeInfoRetrieved(NodeID id, const protocol::GetNodeInfo::Response &info) override
	{
		retrieved[id.get()]++;
		names[id.get()] = std::string(info.name.begin(), info.name.end());
	}

	void handleNodeInfoUnavailable(NodeID id) override { unavailable[id.get()]++; }
	void handleNodeStatusMessage(const ReceivedDataStructure<protocol::NodeStatus> &) override { status_messages++; }
};

TEST(DroneCanNodeInfoRetriever, AsksEachNewNodeOnceAndAgainAfterForgetAll)
{
	TestWorld world;
	TestNode &fc = world.add(1);
	TestNode &gps = world.add(30);
	TestNode &esc = world.add(31);
	TestNode &mute = world.add(32); // publishes its status but serves nothing

	NodeInfoRetriever retriever(fc.node);
	RecordingInfoListener listener;
	ASSERT_EQ(retriever.start(), 0);
	ASSERT_EQ(retriever.addListener(&listener), 0);
	EXPECT_EQ(retriever.addListener(&listener), -ErrInvalidParam);
	ASSERT_EQ(fc.node.start(), 0);

	gps.node.setName("gps");
	esc.node.setName("esc");
	ASSERT_EQ(gps.node.start(), 0);
	ASSERT_EQ(esc.node.start(), 0);
	Publisher<protocol::NodeStatus> mute_status(mute.node);
	Timer mute_timer(mute.node, [&](const TimerEvent &) { (void)mute_status.broadcast(protocol::NodeStatus()); });
	ASSERT_EQ(mute_status.broadcast(protocol::NodeStatus()), 0);
	mute_timer.startPeriodic(MonotonicDuration::fromMSec(1000));

	world.advance(1000000);
	EXPECT_EQ(listener.retrieved, (std::map<uint8_t, int>{{30, 1}, {31, 1}}));
	EXPECT_EQ(listener.names[30], "gps");
	EXPECT_EQ(listener.names[31], "esc");

	// The mute node is asked MaxAttempts times, then reported unavailable; nobody is asked again.
	world.advance(10000000, 10000);
	EXPECT_EQ(listener.unavailable, (std::map<uint8_t, int>{{32, 1}}));
	EXPECT_EQ(listener.retrieved, (std::map<uint8_t, int>{{30, 1}, {31, 1}}));
	EXPECT_EQ(retriever.getRequestCount(), 2U + NodeInfoRetriever::MaxAttempts);
	EXPECT_GT(listener.status_messages, 20);

	// Forget all: every node is asked again when next heard.
	retriever.forgetAllNodes();
	EXPECT_FALSE(retriever.isNodeKnown(NodeID(30)));
	world.advance(1100000, 10000);
	EXPECT_EQ(listener.retrieved, (std::map<uint8_t, int>{{30, 2}, {31, 2}}));
	EXPECT_EQ(retriever.getRequestCount(), 2U + NodeInfoRetriever::MaxAttempts + 3U);
}

TEST(DroneCanNodeInfoRetriever, ANodeThatRestartedIsAskedAgain)
{
	TestWorld world;
	TestNode &fc = world.add(1);
	TestNode &old_gps = world.add(30);
	NodeInfoRetriever retriever(fc.node);
	RecordingInfoListener listener;
	ASSERT_EQ(retriever.start(), 0);
	ASSERT_EQ(retriever.addListener(&listener), 0);
	old_gps.node.setName("gps-old");
	ASSERT_EQ(old_gps.node.start(), 0);
	world.advance(5000000, 10000);
	EXPECT_EQ(listener.retrieved[30], 1);

	// The node restarts (with new software): its uptime starts again at 0. Its transfer ids
	// start again too, so its first statuses look stale until the receivers' time-out (2 s
	// after the last one before the restart) has passed.
	old_gps.driver.setTxBlocked(true);
	TestNode &new_gps = world.add(30);
	new_gps.node.setName("gps-new");
	ASSERT_EQ(new_gps.node.start(), 0);
	world.advance(2500000, 10000);
	EXPECT_EQ(listener.retrieved[30], 1);
	world.advance(1000000, 10000);
	EXPECT_EQ(listener.retrieved[30], 2);
	EXPECT_EQ(listener.names[30], "gps-new");
	EXPECT_EQ(retriever.getRequestCount(), 2U);
}

// The rule a node applies every second: follow a master with a lower (or equal) node id than the
// own, leave the clock alone otherwise; and publish as a master in every case.
struct TimeSyncedNode {
	explicit TimeSyncedNode(TestNode &n) : node(n), master(n.node), slave(n.node), step(n.node)
	{
		EXPECT_EQ(slave.start(), 0);
		step.setCallback([this](const TimerEvent &) {
			const NodeID own = node.node.getNodeID();
			const NodeID followed = slave.getMasterNodeID();
			slave.suppress(!followed.isUnicast() || own < followed);
			EXPECT_EQ(master.publish(), 0);
		});
		step.startPeriodic(MonotonicDuration::fromMSec(1000));
	}

	TestNode &node;
	GlobalTimeSyncMaster master;
	GlobalTimeSyncSlave slave;
	Timer step;
};

TEST(DroneCanTimeSync, TheLowestMasterWinsAndTheOthersFollowIt)
{
	TestWorld world;
	TestNode &n5 = world.add(5);
	TestNode &n10 = world.add(10);
	TestNode &n20 = world.add(20);
	n5.clock.setUtc(1700000000000000ULL);
	n10.clock.setUtc(1600000000000000ULL);
	n20.clock.setUtc(1800000000123456ULL);

	TimeSyncedNode s5(n5), s10(n10), s20(n20);
	world.advance(6000000, 10000);

	EXPECT_EQ(s10.slave.getMasterNodeID().get(), 5);
	EXPECT_EQ(s20.slave.getMasterNodeID().get(), 5);
	EXPECT_EQ(s5.slave.getMasterNodeID().get(), 10) << "node 5 hears 10 as its lowest other master";
	EXPECT_TRUE(s5.slave.isSuppressed());
	EXPECT_EQ(n5.clock.getAdjustmentCount(), 0U) << "the winning master's clock is left alone";
	EXPECT_GE(n10.clock.getAdjustmentCount(), 2U);
	EXPECT_EQ(n10.clock.getUtc().usec, n5.clock.getUtc().usec);
	EXPECT_EQ(n20.clock.getUtc().usec, n5.clock.getUtc().usec);
	EXPECT_EQ(s10.slave.getLastAdjustment().usec, 0) << "already in step at the latest adjustment";

	// When master 5 falls silent, the others follow the next lowest after the broadcaster time-out.
	n5.driver.setTxBlocked(true);
	world.advance(1500000, 10000);
	EXPECT_EQ(s20.slave.getMasterNodeID().get(), 5);
	world.advance(2000000, 10000);
	EXPECT_EQ(s20.slave.getMasterNodeID().get(), 10);
}

TEST(DroneCanTimeSync, AMasterLimitsItsRateAndStampsOnlyTheMessageBefore)
{
	TestWorld world;
	TestNode &m = world.add(3);
	TestNode &listener = world.add(4);
	m.clock.setUtc(5000000);
	GlobalTimeSyncMaster master(m.node);
	Subscriber<protocol::GlobalTimeSync> sub(listener.node);
	std::vector<uint64_t> stamps;
	std::vector<uint8_t> priorities;
	ASSERT_EQ(sub.start([&](const ReceivedDataStructure<protocol::GlobalTimeSync> &msg) {
		stamps.push_back(msg.previous_transmission_timestamp_usec);
		priorities.push_back(msg.getPriority().get());
	}), 0);

	ASSERT_EQ(master.publish(), 0);
	world.spin();
	ASSERT_EQ(master.publish(), 0) << "too soon: nothing sent";
	world.spin();
	world.advance(40000);
	ASSERT_EQ(master.publish(), 0);
	world.spin();
	ASSERT_EQ(stamps, std::vector<uint64_t>({0, 5000000}));
	EXPECT_EQ(priorities, std::vector<uint8_t>({1, 1}));

	// A message lost on the way (its loop-back copy never came): the next carries no time.
	m.driver.setTxBlocked(true);
	world.advance(50000);
	ASSERT_EQ(master.publish(), 0);
	world.advance(150000); // its deadline passes, it is dropped
	m.driver.setTxBlocked(false);
	ASSERT_EQ(master.publish(), 0);
	world.spin();
	ASSERT_EQ(stamps.size(), 3U);
	EXPECT_EQ(stamps[2], 0U);
}

} // namespace
