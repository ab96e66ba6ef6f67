/*
 * Tests of the DroneCAN node: the flight controller's node runs as the firmware runs it (the
 * `uavcan` command, its work item on wq:uavcan, the FDCAN1 driver on the controller's register
 * model), and the other nodes are DroneCAN library nodes on the host's CAN bus, played by the
 * test. Everything runs on the test clock: the test moves time in small steps, lets the node's
 * cycle run, then lets the peers process what they received.
 */
#pragma once

#include "uavcan_main.hpp"

#include <can/fdcan_model.hpp>
#include <lib/uavcan/firmware_support.hpp>
#include <lib/uavcan/node_core.hpp>
#include <lib/uavcan/protocol/global_time_sync_master.hpp>
#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/service_client.hpp>
#include <lib/uavcan/service_server.hpp>
#include <lib/uavcan/subscriber.hpp>
#include <uavcan/protocol/GetNodeInfo.hpp>
#include <uavcan/protocol/GlobalTimeSync.hpp>
#include <uavcan/protocol/NodeStatus.hpp>
#include <uavcan/protocol/RestartNode.hpp>
#include <uavcan/protocol/debug/LogMessage.hpp>
#include <uavcan/protocol/param/ExecuteOpcode.hpp>
#include <uavcan/protocol/param/GetSet.hpp>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/can_host_node.hpp>
#include <support/command.h>
#include <support/test_clock_driver.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" int uavcan_main(int argc, char *argv[]);

namespace uavcan_node_test
{

using uavcan::protocol::param::GetSet;
using uavcan::protocol::param::NumericValue;
using uavcan::protocol::param::Value;

inline Value integer_value(int64_t v)
{
	Value out;
	out.union_tag = Value::Tag::integer_value;
	out.integer_value = v;
	return out;
}

inline Value real_value(float v)
{
	Value out;
	out.union_tag = Value::Tag::real_value;
	out.real_value = v;
	return out;
}

inline Value boolean_value(bool v)
{
	Value out;
	out.union_tag = Value::Tag::boolean_value;
	out.boolean_value = v ? 1 : 0;
	return out;
}

inline Value string_value(const char *v)
{
	Value out;
	out.union_tag = Value::Tag::string_value;
	out.string_value.assign(v);
	return out;
}

inline NumericValue integer_bound(int64_t v)
{
	NumericValue out;
	out.union_tag = NumericValue::Tag::integer_value;
	out.integer_value = v;
	return out;
}

inline std::string text_of(const uavcan::DynamicArray<uint8_t, 92> &name)
{
	return std::string(name.begin(), name.end());
}

/* A peripheral on the bus: a library node with the services a test switches on. Used from the
 * test's thread only. */
class Peer
{
public:
	struct Param {
		std::string name;
		Value value;
		NumericValue min;
		NumericValue max;
	};

	explicit Peer(uint8_t node_id) :
		_driver(vyr::can::host_can_bus(), _clock, 1000000, "peer"),
		node(_driver, _clock, _pool),
		_status_pub(node),
		_status_timer(node),
		_log_pub(node),
		_time_master(node),
		_time_master_timer(node),
		_status_sub(node),
		_time_sub(node),
		_info_srv(node),
		_getset_srv(node),
		_opcode_srv(node),
		_restart_srv(node),
		_info_client(node),
		_restart_client(node)
	{
		EXPECT_EQ(node.setNodeID(uavcan::NodeID(node_id)), 0);
		_status_timer.setCallback([this](const uavcan::TimerEvent &) { publish_status(); });
		_time_master_timer.setCallback([this](const uavcan::TimerEvent &) { (void)_time_master.publish(); });
		_started_us = vyr_clock_us();
	}

	~Peer()
	{
		// Everything the node took from its pool must be back once its users are gone.
		_status_timer.stop();
	}

	uint8_t id() const { return node.getNodeID().get(); }
	void spin() { (void)node.spinOnce(); }

	/* Unplugs the node from the bus (true) or plugs it in again. */
	void set_silent(bool silent) { _driver.setConnected(!silent); }

	/* NodeStatus at once and every second. */
	void start_status(uint8_t health = uavcan::protocol::NodeStatus::HEALTH_OK,
			  uint8_t mode = uavcan::protocol::NodeStatus::MODE_OPERATIONAL)
	{
		_health = health;
		_mode = mode;
		publish_status();
		_status_timer.startPeriodic(uavcan::MonotonicDuration::fromMSec(1000));
	}

	void stop_status() { _status_timer.stop(); }

	void publish_status()
	{
		uavcan::protocol::NodeStatus status;
		status.uptime_sec = uint32_t((vyr_clock_us() - _started_us) / 1000000);
		status.health = _health;
		status.mode = _mode;
		status.sub_mode = 3;
		status.vendor_specific_status_code = 0x1234;
		EXPECT_EQ(_status_pub.broadcast(status), 0);
	}

	void log(uint8_t level, const char *source, const char *text)
	{
		uavcan::protocol::debug::LogMessage msg;
		msg.level.value = level;
		msg.source.assign(source);
		msg.text.assign(text);
		EXPECT_EQ(_log_pub.broadcast(msg), 0);
	}

	/* Publishes GlobalTimeSync as a master every second, its UTC utc_offset_us ahead of the
	 * monotonic time. */
	void start_time_master(int64_t utc_offset_us)
	{
		_clock.adjustUtc(uavcan::UtcDuration::fromUSec(utc_offset_us));
		EXPECT_EQ(_time_master.init(), 0);
		(void)_time_master.publish();
		_time_master_timer.startPeriodic(uavcan::MonotonicDuration::fromMSec(1000));
	}

	uavcan::UtcTime utc() const { return _clock.getUtc(); }

	/* Listens to the flight controller's NodeStatus and GlobalTimeSync. */
	void listen()
	{
		EXPECT_EQ(_status_sub.start([this](const uavcan::ReceivedDataStructure<uavcan::protocol::NodeStatus> &m) {
			heard_status.push_back({m.getSrcNodeID().get(), vyr_clock_us(), m});
		}), 0);
		EXPECT_EQ(_time_sub.start([this](const uavcan::ReceivedDataStructure<uavcan::protocol::GlobalTimeSync> &m) {
			heard_time_sync.push_back({m.getSrcNodeID().get(), vyr_clock_us()});
		}), 0);
	}

	/* Answers GetNodeInfo (counting the requests). */
	void serve_node_info()
	{
		EXPECT_EQ(_info_srv.start([this](const uavcan::ReceivedDataStructure<uavcan::protocol::GetNodeInfo::Request> &,
		uavcan::protocol::GetNodeInfo::Response & r) {
			node_info_requests++;
			r.name.assign("org.test.peer");
		}), 0);
	}

	/* Answers GetSet from params: by name when the request has one, else by index; a request
	 * with a value sets it. An unknown parameter gets an empty answer. */
	void serve_params(std::vector<Param> table)
	{
		params = std::move(table);
		EXPECT_EQ(_getset_srv.start([this](const uavcan::ReceivedDataStructure<GetSet::Request> &req, GetSet::Response & r) {
			getset_requests++;
			Param *p = nullptr;

			if (!req.name.empty()) {
				for (Param &q : params) {
					if (q.name == text_of(req.name)) { p = &q; }
				}

			} else if (req.index < params.size()) {
				p = &params[req.index];
			}

			if (p == nullptr) {
				return;
			}

			if (!req.value.is(Value::Tag::empty)) {
				p->value = req.value;
				sets.push_back(p->name);
			}

			r.name.assign(p->name.c_str());
			r.value = p->value;
			r.min_value = p->min;
			r.max_value = p->max;
		}), 0);
	}

	void stop_serving_params() { _getset_srv.stop(); }

	/* Answers ExecuteOpcode and RestartNode with ok. */
	void serve_storage(bool opcode_ok = true, bool restart_ok = true)
	{
		_opcode_ok = opcode_ok;
		_restart_ok = restart_ok;
		EXPECT_EQ(_opcode_srv.start([this](const uavcan::ReceivedDataStructure<uavcan::protocol::param::ExecuteOpcode::Request> &req,
		uavcan::protocol::param::ExecuteOpcode::Response & r) {
			opcodes.push_back(req.opcode);
			events.push_back("opcode" + std::to_string(req.opcode));
			r.ok = _opcode_ok;
		}), 0);
		EXPECT_EQ(_restart_srv.start([this](const uavcan::ReceivedDataStructure<uavcan::protocol::RestartNode::Request> &req,
		uavcan::protocol::RestartNode::Response & r) {
			restarts++;
			events.push_back("restart");
			r.ok = _restart_ok && req.magic_number == uavcan::protocol::RestartNode::Request::MAGIC_NUMBER;
		}), 0);
	}

	void stop_serving_storage()
	{
		_opcode_srv.stop();
		_restart_srv.stop();
	}

	/* Asks node_id for GetNodeInfo; the answer lands in node_info. */
	int ask_node_info(uint8_t node_id)
	{
		_info_client.setCallback([this](const uavcan::ServiceCallResult<uavcan::protocol::GetNodeInfo> &result) {
			node_info_answered = result.isSuccessful();

			if (result.isSuccessful()) {
				node_info = result.response;
			}
		});
		return _info_client.call(uavcan::NodeID(node_id), uavcan::protocol::GetNodeInfo::Request());
	}

	/* Asks node_id to restart; the outcome lands in restart_answer (-1 none yet, 0 refused or
	 * failed, 1 accepted). */
	int ask_restart(uint8_t node_id, uint64_t magic = uavcan::protocol::RestartNode::Request::MAGIC_NUMBER)
	{
		_restart_client.setCallback([this](const uavcan::ServiceCallResult<uavcan::protocol::RestartNode> &result) {
			restart_answer = result.isSuccessful() && result.response.ok ? 1 : 0;
		});
		uavcan::protocol::RestartNode::Request req;
		req.magic_number = magic;
		restart_answer = -1;
		return _restart_client.call(uavcan::NodeID(node_id), req);
	}

	struct HeardStatus {
		uint8_t source;
		uint64_t at_us;
		uavcan::protocol::NodeStatus status;
	};
	struct Heard {
		uint8_t source;
		uint64_t at_us;
	};

	std::vector<HeardStatus> heard_status;
	std::vector<Heard> heard_time_sync;
	std::vector<Param> params;
	std::vector<std::string> sets;
	std::vector<uint8_t> opcodes;
	std::vector<std::string> events;
	unsigned restarts{0};
	unsigned getset_requests{0};
	unsigned node_info_requests{0};
	bool node_info_answered{false};
	uavcan::protocol::GetNodeInfo::Response node_info{};
	int restart_answer{-1};

private:
	vyr::can::HostClock _clock;
	vyr::can::HostNodeDriver _driver;
	uavcan::HeapPoolAllocator<uavcan::MemPoolBlockSize> _pool{500, 500};

public:
	uavcan::NodeCore node;

private:
	uavcan::Publisher<uavcan::protocol::NodeStatus> _status_pub;
	uavcan::Timer _status_timer;
	uavcan::Publisher<uavcan::protocol::debug::LogMessage> _log_pub;
	uavcan::GlobalTimeSyncMaster _time_master;
	uavcan::Timer _time_master_timer;
	uavcan::Subscriber<uavcan::protocol::NodeStatus> _status_sub;
	uavcan::Subscriber<uavcan::protocol::GlobalTimeSync> _time_sub;
	uavcan::ServiceServer<uavcan::protocol::GetNodeInfo> _info_srv;
	uavcan::ServiceServer<GetSet> _getset_srv;
	uavcan::ServiceServer<uavcan::protocol::param::ExecuteOpcode> _opcode_srv;
	uavcan::ServiceServer<uavcan::protocol::RestartNode> _restart_srv;
	uavcan::ServiceClient<uavcan::protocol::GetNodeInfo> _info_client;
	uavcan::ServiceClient<uavcan::protocol::RestartNode> _restart_client;
	uint64_t _started_us{0};
	uint8_t _health{0};
	uint8_t _mode{0};
	bool _opcode_ok{true};
	bool _restart_ok{true};
};

class NodeFixture : public ::testing::Test
{
public:
	static constexpr uint64_t kStepUs = 500;

	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			uavcan_node::registerDataTypes();
			started = true;
		}

		static vyr_test::WorkQueueProbe probe{vyr::wq_configurations::uavcan};
		_probe = &probe;
	}

protected:
	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(1000000);
	}

	void TearDown() override
	{
		stop_node();
		_peers.clear();
		param_reset_all();
	}

	static vyr_test::CommandResult command(const std::string &words)
	{
		return vyr_test::run_entry(uavcan_main, "uavcan", words);
	}

	/* Runs a command that waits for the bus (in a thread of its own) while time moves on. */
	vyr_test::CommandResult command_on_bus(const std::string &words, uint64_t max_us = 20000000)
	{
		std::atomic<bool> done{false};
		vyr_test::CommandResult result{-1000, ""};
		std::thread t([&] {
			result = command(words);
			done = true;
		});

		for (uint64_t waited = 0; !done.load() && waited < max_us; waited += kStepUs) {
			step(kStepUs);
		}

		// A command stuck past the limit: keep time moving until it ends, then fail.
		{
			vyr_test::TestClockDriver clock;
			t.join();
		}

		EXPECT_TRUE(done.load()) << words;
		return result;
	}

	void start_node(uint8_t node_id = 5)
	{
		set_int("UAVCAN_NODE_ID", node_id);
		const vyr_test::CommandResult r = command("start");
		ASSERT_EQ(r.status, 0) << r.out;
		// The first cycles: the driver joins the bus, the node starts and runs.
		step(20000);
		ASSERT_NE(UavcanNode::instance(), nullptr);
	}

	void stop_node()
	{
		if (UavcanNode::instance() != nullptr) {
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(command("stop").status, 0);
		}
	}

	Peer &add_peer(uint8_t node_id)
	{
		_peers.push_back(std::make_unique<Peer>(node_id));
		return *_peers.back();
	}

	/* Moves time on by us in small steps; after each, the node's queue and the peers catch up. */
	void step(uint64_t us)
	{
		for (uint64_t t = 0; t < us; t += kStepUs) {
			vyr_test_clock_advance(kStepUs);
			ASSERT_TRUE(_probe->flush());

			for (auto &p : _peers) {
				p->spin();
			}
		}
	}

	/* Steps until pred holds, at most max_us; whether it holds. */
	template<typename Pred>
	bool step_until(Pred pred, uint64_t max_us)
	{
		for (uint64_t t = 0; t < max_us; t += kStepUs) {
			if (pred()) {
				return true;
			}

			step(kStepUs);
		}

		return pred();
	}

	static void set_int(const char *name, int32_t value)
	{
		ASSERT_EQ(param_set_no_notification(param_find(name), &value), 0) << name;
	}

	static vyr_test::WorkQueueProbe *_probe;
	std::vector<std::unique_ptr<Peer>> _peers;
};

inline vyr_test::WorkQueueProbe *NodeFixture::_probe = nullptr;

} // namespace uavcan_node_test
