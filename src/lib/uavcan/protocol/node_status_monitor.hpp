/*
 * NodeStatusMonitor: keeps the last uavcan.protocol.NodeStatus of every node heard.
 *
 * A node is known from its first NodeStatus until it is forgotten. A known node silent for longer
 * than the protocol's offline time-out (3 s) is reported with mode OFFLINE; it comes back with its
 * next NodeStatus. Changes (a new node, another health or mode, going offline, coming back) are
 * reported through handleNodeStatusChange(); every message through handleNodeStatusMessage().
 */
#pragma once

#include "../scheduler.hpp"
#include "../subscriber.hpp"

#include <uavcan/protocol/NodeStatus.hpp>

namespace uavcan
{

class NodeStatusMonitor
{
public:
	static constexpr MonotonicDuration OfflineTimeout =
		MonotonicDuration::fromMSec(protocol::NodeStatus::OFFLINE_TIMEOUT_MS);

	struct NodeStatus {
		bool known{false};
		uint8_t health{protocol::NodeStatus::HEALTH_OK};
		uint8_t mode{protocol::NodeStatus::MODE_OFFLINE};
		uint8_t sub_mode{0};
		uint16_t vendor_specific_status_code{0};
		uint32_t uptime_sec{0};
	};

	struct NodeStatusChangeEvent {
		NodeID node_id;
		NodeStatus old_status; // known is false for a node heard the first time
		NodeStatus status;
		bool wasOffline() const { return !old_status.known || old_status.mode == protocol::NodeStatus::MODE_OFFLINE; }
		bool isOffline() const { return status.mode == protocol::NodeStatus::MODE_OFFLINE; }
	};

	explicit NodeStatusMonitor(NodeCore &node);
	virtual ~NodeStatusMonitor() = default;

	NodeStatusMonitor(const NodeStatusMonitor &) = delete;
	NodeStatusMonitor &operator=(const NodeStatusMonitor &) = delete;

	/* Starts listening: 0 or a subscriber error. Starting again does nothing. */
	int start();

	bool isNodeKnown(NodeID node_id) const;

	/* The node's status (known false when never heard or forgotten). */
	NodeStatus getNodeStatus(NodeID node_id) const;

	/* The known node in the worst health (offline counts worst of all); invalid id when none. */
	NodeID findNodeWithWorstHealth() const;

	void forgetNode(NodeID node_id);
	virtual void forgetAllNodes();

protected:
	virtual void handleNodeStatusChange(const NodeStatusChangeEvent &event) { (void)event; }
	virtual void handleNodeStatusMessage(const ReceivedDataStructure<protocol::NodeStatus> &msg) { (void)msg; }

	NodeCore &node() { return _node; }

private:
	struct Entry {
		NodeStatus status;
		MonotonicTime last_seen;
	};

	void handleMessage(const ReceivedDataStructure<protocol::NodeStatus> &msg);
	void checkTimeouts(const TimerEvent &event);

	NodeCore &_node;
	Subscriber<protocol::NodeStatus> _sub;
	Timer _timer;
	Entry _entries[NodeID::Max + 1] {};
};

} // namespace uavcan
