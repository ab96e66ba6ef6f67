/*
 * Nodes on the loop-back bus: status publication, the standard services, service calls and their
 * time-out, the log publisher and the timers.
 */
#include "test/test_world.hpp"

#include <lib/uavcan/service_client.hpp>

#include <uavcan/protocol/param/GetSet.hpp>

#include <string>
#include <vector>

using namespace uavcan;
using dronecan_test::TestNode;
using dronecan_test::TestWorld;

namespace
{

std::string text(const DynamicArray<uint8_t, 80> &a)
{
	return std::string(a.begin(), a.end());
}

// Node b is never started: its subscriber needs only a node that is spun, not the standard
// services.
TEST(DroneCanNode, PublishesItsStatusAtStartAndEverySecond)
{
	TestWorld world;
	TestNode &a = world.add(1);
	TestNode &b = world.add(2);
	Subscriber<protocol::NodeStatus> sub(b.node);
	std::vector<protocol::NodeStatus> seen;
	std::vector<uint64_t> at;
	ASSERT_EQ(sub.start([&](const ReceivedDataStructure<protocol::NodeStatus> &msg) {
		EXPECT_EQ(msg.getSrcNodeID().get(), 1);
		seen.push_back(msg);
		at.push_back(msg.getMonotonicTimestamp().usec);
	}), 0);

	ASSERT_EQ(a.node.start(), 0);
	EXPECT_TRUE(a.node.isStarted());
	// The repeated start must not publish again either, which the count of one message after the
	// spin shows.
	EXPECT_EQ(a.node.start(), 0) << "a second start changes nothing";
	world.spin();
	ASSERT_EQ(seen.size(), 1U);
	EXPECT_EQ(seen[0].mode, protocol::NodeStatus::MODE_INITIALIZATION);
	EXPECT_EQ(seen[0].health, protocol::NodeStatus::HEALTH_OK);
	EXPECT_EQ(seen[0].uptime_sec, 0U);

	// Set after the first message has gone out, so only the messages from index 1 on carry these
	// values.
	a.node.setModeOperational();
	a.node.setHealthWarning();
	a.node.setVendorSpecificStatusCode(0xBEEF);
	// The messages go out at 0, 1, 2 and 3 s after the start. At 3.5 s the one for 4 s is not yet
	// due, which makes four in all.
	world.advance(3500000);
	ASSERT_EQ(seen.size(), 4U);

	// Message i leaves i seconds after the start, so its uptime equals its index. Index 0 is left
	// out because it was checked above with the initial mode and health.
	for (size_t i = 1; i < seen.size(); i++) {
		EXPECT_LE(at[i] - at[i - 1], 1000000U);
		EXPECT_EQ(seen[i].uptime_sec, i);
		EXPECT_EQ(seen[i].mode, protocol::NodeStatus::MODE_OPERATIONAL);
		EXPECT_EQ(seen[i].health, protocol::NodeStatus::HEALTH_WARNING);
		EXPECT_EQ(seen[i].vendor_specific_status_code, 0xBEEF);
	}

	// Node id 0 leaves the node passive, and a passive node cannot start.
	TestNode &passive = world.add(0);
	EXPECT_EQ(passive.node.start(), -ErrPassiveMode);
}

TEST(DroneCanNode, AnswersGetNodeInfo)
{
	TestWorld world;
	TestNode &a = world.add(7);
	TestNode &b = world.add(8);

	a.node.setName("org.example.flight");
	protocol::SoftwareVersion sw;
	sw.major = 1;
	sw.minor = 2;
	sw.vcs_commit = 0xDEADBEEF;
	sw.optional_field_flags = protocol::SoftwareVersion::OPTIONAL_FIELD_FLAG_VCS_COMMIT;
	a.node.setSoftwareVersion(sw);
	protocol::HardwareVersion hw;

	// Fills 0xA0 to 0xAB into the first 12 bytes and zeros into the last 4, so a shifted or
	// shortened id would not compare equal.
	for (uint8_t i = 0; i < 16; i++) {
		hw.unique_id[i] = uint8_t(i < 12 ? 0xA0 + i : 0);
	}

	a.node.setHardwareVersion(hw);
	ASSERT_EQ(a.node.start(), 0);
	a.node.setModeOperational();
	// The two seconds make the uptime in the answer a known, non-zero 2.
	world.advance(2000000);

	ServiceClient<protocol::GetNodeInfo> client(b.node);
	int answers = 0;
	client.setCallback([&](const ServiceCallResult<protocol::GetNodeInfo> &result) {
		// A failed ASSERT leaves only this lambda, not the test. The count then stays 0, so the
		// check after the spin fails as well.
		ASSERT_TRUE(result.isSuccessful());
		EXPECT_EQ(result.server_node_id.get(), 7);
		EXPECT_EQ(text(result.response.name), "org.example.flight");
		EXPECT_EQ(result.response.software_version, sw);
		EXPECT_EQ(result.response.hardware_version, hw);
		EXPECT_EQ(result.response.status.mode, protocol::NodeStatus::MODE_OPERATIONAL);
		EXPECT_EQ(result.response.status.uptime_sec, 2U);
		answers++;
	});
	ASSERT_EQ(client.call(NodeID(7), protocol::GetNodeInfo::Request()), 0);
	world.spin();
	EXPECT_EQ(answers, 1);
	// The answer must also have released the pending call, not just run the callback.
	EXPECT_FALSE(client.hasPendingCalls());
}

using protocol::param::GetSet;

TEST(DroneCanServices, CallAnsweredTimedOutOrRefused)
{
	TestWorld world;
	TestNode &client_node = world.add(1);
	TestNode &server_node = world.add(42);

	ServiceServer<GetSet> server(server_node.node);
	// The answer depends on the request: index 4 gives 40 and index 5 gives 50, so a value shows
	// which call it belongs to.
	ASSERT_EQ(server.start([](const ReceivedDataStructure<GetSet::Request> &req, GetSet::Response &resp) {
		resp.name.assign("PARAM_X");
		resp.value.union_tag = protocol::param::Value::Tag::integer_value;
		resp.value.integer_value = int64_t(req.index) * 10;
	}), 0);

	// Plain copy of what each callback saw, checked once the spin is over. The value is 0 for a
	// failed call, because the response is read only on success.
	struct Outcome {
		bool success;
		uint8_t server;
		int64_t value;
		uint64_t at_usec;
	};

	std::vector<Outcome> outcomes;
	ServiceClient<GetSet> client(client_node.node);
	client.setCallback([&](const ServiceCallResult<GetSet> &r) {
		outcomes.push_back({r.isSuccessful(), r.server_node_id.get(),
				    r.isSuccessful() ? r.response.value.integer_value : 0, client_node.clock.getMonotonic().usec});
	});

	GetSet::Request req;
	req.index = 4;
	ASSERT_EQ(client.call(NodeID(42), req), 0);
	world.spin();
	ASSERT_EQ(outcomes.size(), 1U);
	EXPECT_TRUE(outcomes[0].success);
	EXPECT_EQ(outcomes[0].server, 42);
	EXPECT_EQ(outcomes[0].value, 40);

	// Nobody answers for node 99: the call fails after the request time-out, not before.
	outcomes.clear();
	const uint64_t sent_at = client_node.clock.getMonotonic().usec;
	ASSERT_EQ(client.call(NodeID(99), req), 0);
	// Brackets the one-second time-out: nothing may happen by 0.999 s, and the next 2 ms take the
	// clock to 1.001 s, just past it.
	world.advance(999000);
	EXPECT_TRUE(outcomes.empty());
	world.advance(2000);
	ASSERT_EQ(outcomes.size(), 1U);
	EXPECT_FALSE(outcomes[0].success);
	EXPECT_EQ(outcomes[0].server, 99);
	// A lower bound, since the time-out is noticed when the node is spun and may therefore be
	// reported slightly late.
	EXPECT_GE(outcomes[0].at_usec - sent_at, 1000000U);
	EXPECT_FALSE(client.hasPendingCalls());

	// Two calls pending at once, to an absent and a present server: each gets its own outcome.
	outcomes.clear();
	ASSERT_EQ(client.call(NodeID(99), req), 0);
	req.index = 5;
	ASSERT_EQ(client.call(NodeID(42), req), 0);
	// Read before the world is spun, so neither call can have finished yet.
	EXPECT_EQ(client.getNumPendingCalls(), 2U);
	world.advance(1100000);
	// The outcomes come in order of completion, not of calling: node 42 answers at once although
	// it was called second, and the call to node 99 fails only after its second has passed.
	ASSERT_EQ(outcomes.size(), 2U);
	EXPECT_TRUE(outcomes[0].success);
	EXPECT_EQ(outcomes[0].value, 50);
	EXPECT_FALSE(outcomes[1].success);

	// Refused at once, nothing pending.
	for (uint8_t bad : {uint8_t(0), uint8_t(128), uint8_t(255), uint8_t(1)}) {
		SCOPED_TRACE(int(bad));
		EXPECT_EQ(client.call(NodeID(bad), req), -2);
	}

	EXPECT_FALSE(client.hasPendingCalls());

	// Without a node id of its own a client has no address to which an answer could be sent, so
	// the call is refused although the server id is valid.
	TestNode &passive = world.add(0);
	ServiceClient<GetSet> passive_client(passive.node, [](const ServiceCallResult<GetSet> &) {});
	EXPECT_EQ(passive_client.call(NodeID(42), req), -ErrPassiveMode);
}

// Notes who asked before giving the preset answer, so a test can tell a refusal by the handler
// from a request that never reached it.
struct RecordingRestartHandler : RestartRequestHandler {
	bool accept{true};
	std::vector<uint8_t> requests;

	bool handleRestartRequest(NodeID source) override
	{
		requests.push_back(source.get());
		return accept;
	}
};

TEST(DroneCanServices, RestartNodeNeedsTheMagicNumberAndAHandler)
{
	struct Row {
		const char *name;
		uint64_t magic;
		bool handler;
		bool accept;
		bool ok;
		size_t handler_calls;
	};

	// The handler is consulted only in the first two rows. The wrong and zero magic rows keep
	// accept true, to show that a willing handler cannot make up for a bad number. In the last row
	// accept has no effect, as no handler is registered.
	const Row rows[] = {
		{"right magic, handler agrees", protocol::RestartNode::Request::MAGIC_NUMBER, true, true, true, 1},
		{"right magic, handler refuses", protocol::RestartNode::Request::MAGIC_NUMBER, true, false, false, 1},
		{"wrong magic", 0xACCE551B1F, true, true, false, 0},
		{"zero magic", 0, true, true, false, 0},
		{"no handler", protocol::RestartNode::Request::MAGIC_NUMBER, false, true, false, 0},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// Each row gets a new world, so no handler or node state carries over from the row before.
		TestWorld world;
		TestNode &target = world.add(3);
		TestNode &asker = world.add(4);
		RecordingRestartHandler handler;
		handler.accept = row.accept;

		if (row.handler) {
			target.node.setRestartRequestHandler(&handler);
		}

		ASSERT_EQ(target.node.start(), 0);
		int answers = 0;
		ServiceClient<protocol::RestartNode> client(asker.node, [&](const ServiceCallResult<protocol::RestartNode> &r) {
			// A refused restart is still an answered call: the service call succeeds and the
			// refusal is in the ok field.
			ASSERT_TRUE(r.isSuccessful());
			EXPECT_EQ(r.response.ok, row.ok);
			answers++;
		});
		protocol::RestartNode::Request req;
		req.magic_number = row.magic;
		ASSERT_EQ(client.call(NodeID(3), req), 0);
		world.spin();
		EXPECT_EQ(answers, 1);
		EXPECT_EQ(handler.requests.size(), row.handler_calls);

		// The rows that never reach the handler leave the list empty, and reading its first
		// element would then be invalid. Where there is an entry, it must be the asker, node 4.
		if (!handler.requests.empty()) {
			EXPECT_EQ(handler.requests[0], 4);
		}
	}
}

TEST(DroneCanServices, GetDataTypeInfoAndTransportStats)
{
	TestWorld world;
	TestNode &a = world.add(10);
	TestNode &b = world.add(11);
	ASSERT_EQ(a.node.start(), 0);
	ASSERT_EQ(b.node.start(), 0);
	world.advance(1500000);

	using protocol::GetDataTypeInfo;
	std::vector<GetDataTypeInfo::Response> answers;
	ServiceClient<GetDataTypeInfo> client(b.node, [&](const ServiceCallResult<GetDataTypeInfo> &r) {
		ASSERT_TRUE(r.isSuccessful());
		answers.push_back(r.response);
	});

	GetDataTypeInfo::Request by_name;
	by_name.name.assign("uavcan.protocol.NodeStatus");
	// An id is looked up together with its kind, since messages and services are numbered
	// separately. This request leaves the name empty, while the one by name leaves id and kind at
	// their defaults.
	GetDataTypeInfo::Request by_id;
	by_id.id = 1;
	by_id.kind.value = protocol::DataTypeKind::SERVICE;
	GetDataTypeInfo::Request unknown;
	unknown.name.assign("no.such.Type");

	for (const GetDataTypeInfo::Request *req : {&by_name, &by_id, &unknown}) {
		ASSERT_EQ(client.call(NodeID(10), *req), 0);
		// Spinning after each call completes it before the next is made, so answers[0] to
		// answers[2] match the order of the requests.
		world.spin();
	}

	ASSERT_EQ(answers.size(), 3U);
	EXPECT_EQ(answers[0].id, 341);
	EXPECT_EQ(answers[0].signature, protocol::NodeStatus::DataTypeSignature);
	EXPECT_EQ(answers[0].kind.value, protocol::DataTypeKind::MESSAGE);
	// Starting the node made it a publisher of its status. The exact comparison also rules out
	// further flags, such as one for subscribing, as node a does not listen to this type.
	EXPECT_EQ(answers[0].flags, GetDataTypeInfo::Response::FLAG_KNOWN | GetDataTypeInfo::Response::FLAG_PUBLISHING);

	EXPECT_EQ(std::string(answers[1].name.begin(), answers[1].name.end()), "uavcan.protocol.GetNodeInfo");
	EXPECT_EQ(answers[1].signature, protocol::GetNodeInfo::DataTypeSignature);
	EXPECT_EQ(answers[1].flags, GetDataTypeInfo::Response::FLAG_KNOWN | GetDataTypeInfo::Response::FLAG_SERVING);

	// An unknown type is not a failed call: the answer arrives with no flags and a zero signature,
	// and repeats the name that was asked for.
	EXPECT_EQ(answers[2].flags, 0);
	EXPECT_EQ(answers[2].signature, 0U);
	EXPECT_EQ(std::string(answers[2].name.begin(), answers[2].name.end()), "no.such.Type");

	// The answer holds a's counters as they were on arrival of the request (one more transfer
	// and frame received than before the call; its own answer not yet counted).
	using protocol::GetTransportStats;
	const Dispatcher &d = a.node.getDispatcher();
	// These are copies, because d refers to the live dispatcher, whose counters move on as soon as
	// the next request arrives.
	struct Counters {
		uint64_t tx, rx, frames_tx, frames_rx;
	} const before{d.getTransfersTx(), d.getTransfersRx(), d.getIfaceStats(0).frames_tx, d.getIfaceStats(0).frames_rx};
	EXPECT_EQ(before.rx, 3U); // the three requests (a does not listen to statuses)
	bool answered = false;
	ServiceClient<GetTransportStats> stats(b.node, [&before, &answered](const ServiceCallResult<GetTransportStats> &r) {
		ASSERT_TRUE(r.isSuccessful());
		EXPECT_EQ(r.response.transfers_tx, before.tx);
		EXPECT_EQ(r.response.transfers_rx, before.rx + 1);
		EXPECT_EQ(r.response.transfer_errors, 0U);
		ASSERT_EQ(r.response.can_iface_stats.size(), 1U);
		EXPECT_EQ(r.response.can_iface_stats[0].frames_tx, before.frames_tx);
		EXPECT_EQ(r.response.can_iface_stats[0].frames_rx, before.frames_rx + 1);
		EXPECT_EQ(r.response.can_iface_stats[0].errors, 0U);
		answered = true;
	});
	ASSERT_EQ(stats.call(NodeID(10), GetTransportStats::Request()), 0);
	world.spin();
	// Shows that the callback ran to its end. Without the flag, a missing answer would skip all
	// the checks inside it unnoticed.
	EXPECT_TRUE(answered);
}

TEST(DroneCanNode, LogMessagesReachOtherNodes)
{
	TestWorld world;
	TestNode &a = world.add(12);
	TestNode &b = world.add(13);
	ASSERT_EQ(a.node.start(), 0);

	Subscriber<protocol::debug::LogMessage> sub(b.node);
	std::vector<std::string> lines;
	ASSERT_EQ(sub.start([&](const ReceivedDataStructure<protocol::debug::LogMessage> &msg) {
		EXPECT_EQ(msg.getPriority(), TransferPriority::Lowest);
		// Joins node id, level, source and text into one string, so a single comparison covers all
		// four.
		lines.push_back(std::to_string(msg.getSrcNodeID().get()) + " " + std::to_string(msg.level.value) + " "
				+ std::string(msg.source.begin(), msg.source.end()) + ": "
				+ std::string(msg.text.begin(), msg.text.end()));
	}), 0);

	// The percent sign has to arrive unchanged: the text is taken as it is, not as a format
	// string.
	ASSERT_EQ(a.node.getLogger().log(protocol::debug::LogLevel::WARNING, "esc", "over temperature 100%"), 0);
	const std::string long_text(100, 'x');
	// Both strings are too long on purpose. The source is cut after 31 characters, in the middle
	// of "characters", and the text from 100 to 90, and the message is still sent rather than
	// refused.
	ASSERT_EQ(a.node.getLogger().log(protocol::debug::LogLevel::ERROR, "a-source-name-longer-than-31-characters",
					 long_text.c_str()), 0);
	world.spin();
	ASSERT_EQ(lines.size(), 2U);
	EXPECT_EQ(lines[0], "12 2 esc: over temperature 100%");
	EXPECT_EQ(lines[1], "12 3 a-source-name-longer-than-31-ch: " + std::string(90, 'x'));
}

TEST(DroneCanTimers, PeriodicOneShotAndStop)
{
	TestWorld world;
	TestNode &a = world.add(1);
	std::vector<uint64_t> periodic, once;
	// t1 records the time it was due and t2 the time it really ran, both counted from the start of
	// the world.
	Timer t1(a.node, [&](const TimerEvent &e) { periodic.push_back(e.scheduled_time.usec - TestWorld::StartUsec); });
	Timer t2(a.node);
	t2.setCallback([&](const TimerEvent &e) {
		once.push_back(e.real_time.usec - TestWorld::StartUsec);
		t1.stop(); // a callback may stop another timer
	});

	t1.startPeriodic(MonotonicDuration::fromMSec(100));
	t2.startOneShotWithDelay(MonotonicDuration::fromMSec(350));
	EXPECT_TRUE(t1.isRunning());
	// t1 runs at 100, 200 and 300 ms. t2 stops it at 350 ms, so the run due at 400 ms never
	// happens although the clock goes on to 1 s.
	world.advance(1000000);
	EXPECT_EQ(periodic, std::vector<uint64_t>({100000, 200000, 300000}));
	EXPECT_EQ(once, std::vector<uint64_t>({350000}));
	EXPECT_FALSE(t1.isRunning());
	// A one-shot timer is no longer running once it has fired, without a call to stop().
	EXPECT_FALSE(t2.isRunning());

	// After a long pause a periodic timer runs once and resumes its rhythm from then.
	periodic.clear();
	t1.startPeriodic(MonotonicDuration::fromMSec(100)); // due at 1.1 s
	// Moves the clock in one leap from 1.0 s to 1.55 s, so the node is not spun in between. The
	// deadlines at 1.1, 1.2, 1.3, 1.4 and 1.5 s have passed by then, but give a single run. The
	// next is due 100 ms after that late run, at 1.65 s, and not at 1.6 s.
	a.clock.advance(550000);
	a.node.spinOnce();
	EXPECT_EQ(periodic.size(), 1U);
	EXPECT_EQ(t1.getDeadline().usec - TestWorld::StartUsec, 1650000U);
}

} // namespace
