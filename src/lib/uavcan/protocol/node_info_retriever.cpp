/*
 * Keeps one record per node id, driven from three sides: status callbacks of the base monitor mark
 * a node as wanting a request, a periodic timer sends at most one GetNodeInfo call per tick, and
 * the client's result clears the mark or counts a failed attempt. Results, status changes and
 * status messages go on to the listeners, whose slots may be empty.
 */
#include "node_info_retriever.hpp"

namespace uavcan
{

NodeInfoRetriever::NodeInfoRetriever(NodeCore &node) : NodeStatusMonitor(node), _client(node), _timer(node) {}

int NodeInfoRetriever::start(TransferPriority priority)
{
	// The monitor's start returns 0 when it already runs, so after a failed client init this
	// method can be called again.
	int result = NodeStatusMonitor::start();

	if (result < 0) {
		return result;
	}

	_client.setCallback(bindMethod(this, &NodeInfoRetriever::handleResponse));
	result = _client.init(priority);

	if (result < 0) {
		return result;
	}

	_timer.setCallback(bindMethod(this, &NodeInfoRetriever::handleTimer));

	if (!_timer.isRunning()) {
		_timer.startPeriodic(RequestInterval);
	}

	return 0;
}

int NodeInfoRetriever::addListener(NodeInfoListener *listener)
{
	if (listener == nullptr) {
		return -ErrInvalidParam;
	}

	// The whole array is searched for a duplicate before a slot is taken, as a removal can leave a
	// hole in front of an existing entry.
	for (NodeInfoListener *l : _listeners) {
		if (l == listener) {
			return -ErrInvalidParam;
		}
	}

	for (NodeInfoListener *&slot : _listeners) {
		if (slot == nullptr) {
			slot = listener;
			return 0;
		}
	}

	return -ErrMemory;
}

void NodeInfoRetriever::removeListener(NodeInfoListener *listener)
{
	for (NodeInfoListener *&slot : _listeners) {
		if (slot == listener) {
			slot = nullptr;
		}
	}
}

unsigned NodeInfoRetriever::getNumListeners() const
{
	unsigned n = 0;

	for (const NodeInfoListener *l : _listeners) {
		n += l != nullptr ? 1 : 0;
	}

	return n;
}

void NodeInfoRetriever::forgetAllNodes()
{
	// Without the cancel, a late answer could be taken as the result for a node heard again after
	// its record was cleared.
	_client.cancelAllCalls();
	NodeStatusMonitor::forgetAllNodes();

	for (NodeRecord &r : _records) {
		r = NodeRecord();
	}
}

unsigned NodeInfoRetriever::getNumNodesToRequest() const
{
	unsigned n = 0;

	for (const NodeRecord &r : _records) {
		n += r.needs_request ? 1 : 0;
	}

	return n;
}

void NodeInfoRetriever::handleNodeStatusChange(const NodeStatusChangeEvent &event)
{
	if (event.wasOffline() && !event.isOffline()) {
		// A new node, or one back from offline: ask it afresh.
		NodeRecord &r = _records[event.node_id.get()];
		r.needs_request = true;
		r.attempts = 0;
	}

	for (NodeInfoListener *l : _listeners) {
		if (l != nullptr) {
			l->handleNodeStatusChange(event);
		}
	}
}

void NodeInfoRetriever::handleNodeStatusMessage(const ReceivedDataStructure<protocol::NodeStatus> &msg)
{
	NodeRecord &r = _records[msg.getSrcNodeID().get()];

	if (msg.uptime_sec < r.last_uptime_sec) {
		// The node restarted: it may run other software now.
		r.needs_request = true;
		r.attempts = 0;
	}

	r.last_uptime_sec = msg.uptime_sec;

	for (NodeInfoListener *l : _listeners) {
		if (l != nullptr) {
			l->handleNodeStatusMessage(msg);
		}
	}
}

void NodeInfoRetriever::handleTimer(const TimerEvent &)
{
	if (_client.hasPendingCalls()) {
		return;
	}

	// Round robin from where the last request went, so one silent node cannot starve the rest.
	for (unsigned i = 0; i < NodeID::Max; i++) {
		// Ids run from 1 to Max, so the wrap is computed zero-based: with _next_candidate at Max,
		// i = 0 gives Max and i = 1 gives 1.
		const uint8_t id = uint8_t(1 + (_next_candidate - 1 + i) % NodeID::Max);
		NodeRecord &r = _records[id];

		if (!r.needs_request || !isNodeKnown(NodeID(id))) {
			continue;
		}

		const int result = _client.call(NodeID(id), protocol::GetNodeInfo::Request());

		// A failed send changes neither attempts nor _next_candidate, so it costs the node none of
		// its tries.
		if (result < 0) {
			return; // e.g. no memory now; try again at the next tick
		}

		_requests_sent++;
		_next_candidate = uint8_t(id % NodeID::Max + 1);
		return;
	}
}

void NodeInfoRetriever::handleResponse(const ServiceCallResult<protocol::GetNodeInfo> &result)
{
	const NodeID id = result.server_node_id;
	NodeRecord &r = _records[id.get()];

	if (!r.needs_request) {
		return; // forgotten meanwhile
	}

	if (result.isSuccessful()) {
		r.needs_request = false;
		r.attempts = 0;

		for (NodeInfoListener *l : _listeners) {
			if (l != nullptr) {
				l->handleNodeInfoRetrieved(id, result.response);
			}
		}

		return;
	}

	r.attempts++;

	// With MaxAttempts at 3, the first two failures leave the mark set and the node is asked again
	// in its turn; the third clears it.
	if (r.attempts >= MaxAttempts) {
		r.needs_request = false;

		for (NodeInfoListener *l : _listeners) {
			if (l != nullptr) {
				l->handleNodeInfoUnavailable(id);
			}
		}
	}
}

} // namespace uavcan
