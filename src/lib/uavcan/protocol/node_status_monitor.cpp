/*
 * Holds a table of entries indexed by node id and written from two sides: a received NodeStatus
 * refreshes its sender's entry, and a periodic check turns silent entries to OFFLINE. Both build a
 * change event from the status before and after, and hand it to a virtual handler through which a
 * derived class follows the nodes.
 */
#include "node_status_monitor.hpp"

namespace uavcan
{

namespace
{
// How often silence is checked: the offline report comes at most this late.
constexpr MonotonicDuration CheckPeriod = MonotonicDuration::fromMSec(100);
}

NodeStatusMonitor::NodeStatusMonitor(NodeCore &node) : _node(node), _sub(node), _timer(node) {}

int NodeStatusMonitor::start()
{
	if (_sub.isRunning()) {
		return 0;
	}

	const int result = _sub.start(bindMethod(this, &NodeStatusMonitor::handleMessage));

	if (result < 0) {
		return result;
	}

	_timer.setCallback(bindMethod(this, &NodeStatusMonitor::checkTimeouts));
	_timer.startPeriodic(CheckPeriod);
	return 0;
}

bool NodeStatusMonitor::isNodeKnown(NodeID node_id) const
{
	return node_id.isUnicast() && _entries[node_id.get()].status.known;
}

NodeStatusMonitor::NodeStatus NodeStatusMonitor::getNodeStatus(NodeID node_id) const
{
	return node_id.isUnicast() ? _entries[node_id.get()].status : NodeStatus();
}

NodeID NodeStatusMonitor::findNodeWithWorstHealth() const
{
	NodeID worst(NodeID::ValueInvalid);
	int worst_rank = -1;

	for (uint8_t id = 1; id <= NodeID::Max; id++) {
		const NodeStatus &s = _entries[id].status;

		if (!s.known) {
			continue;
		}

		// Health runs from 0 to 3, so 4 ranks offline above it. Only a higher rank replaces the
		// choice, so the lowest id wins a tie: nodes 10 and 12, both at health 2, give 10.
		const int rank = s.mode == protocol::NodeStatus::MODE_OFFLINE ? 4 : s.health;

		if (rank > worst_rank) {
			worst_rank = rank;
			worst = NodeID(id);
		}
	}

	return worst;
}

void NodeStatusMonitor::forgetNode(NodeID node_id)
{
	if (node_id.isUnicast()) {
		_entries[node_id.get()] = Entry();
	}
}

void NodeStatusMonitor::forgetAllNodes()
{
	for (Entry &e : _entries) {
		e = Entry();
	}
}

void NodeStatusMonitor::handleMessage(const ReceivedDataStructure<protocol::NodeStatus> &msg)
{
	const NodeID id = msg.getSrcNodeID();

	if (!id.isUnicast()) {
		return;
	}

	Entry &e = _entries[id.get()];
	const NodeStatus old = e.status;
	e.status.known = true;
	e.status.health = msg.health;
	e.status.mode = msg.mode;
	e.status.sub_mode = msg.sub_mode;
	e.status.vendor_specific_status_code = msg.vendor_specific_status_code;
	e.status.uptime_sec = msg.uptime_sec;
	e.last_seen = msg.getMonotonicTimestamp();

	// A new sub-mode, vendor code or uptime alone is no change. A timed-out entry holds mode
	// OFFLINE, so a message with any other mode counts as one.
	const bool changed = !old.known || old.health != e.status.health || old.mode != e.status.mode;

	if (changed) {
		NodeStatusChangeEvent event;
		event.node_id = id;
		event.old_status = old;
		event.status = e.status;
		handleNodeStatusChange(event);
	}

	handleNodeStatusMessage(msg);
}

void NodeStatusMonitor::checkTimeouts(const TimerEvent &event)
{
	for (uint8_t id = 1; id <= NodeID::Max; id++) {
		Entry &e = _entries[id];

		if (!e.status.known || e.status.mode == protocol::NodeStatus::MODE_OFFLINE) {
			continue;
		}

		// Silence must exceed the time-out: for a node last seen at 1.0 s and a 3 s limit, a check
		// at 4.0 s does nothing and one at 4.1 s reports it. A stamp later than the check's time
		// counts as fresh.
		if (event.real_time >= e.last_seen && (event.real_time - e.last_seen) > OfflineTimeout) {
			NodeStatusChangeEvent change;
			change.node_id = NodeID(id);
			change.old_status = e.status;
			e.status.mode = protocol::NodeStatus::MODE_OFFLINE;
			change.status = e.status;
			handleNodeStatusChange(change);
		}
	}
}

} // namespace uavcan
