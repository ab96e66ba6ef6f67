/*
 * NodeInfoRetriever: asks every node that appears on the bus for its uavcan.protocol.GetNodeInfo
 * and tells its listeners the answer.
 *
 * A node is asked when it is first heard, when it comes back from offline, and when its uptime
 * goes backwards (it restarted). One request is in flight at a time; a node that does not answer
 * is asked again, up to MaxAttempts times, and then reported unavailable. It is also a node status
 * monitor and passes status changes and messages on to its listeners. forgetAllNodes() clears the
 * per-node records and the pending request, so every node is asked again when next heard.
 */
#pragma once

#include "node_status_monitor.hpp"
#include "../service_client.hpp"

#include <uavcan/protocol/GetNodeInfo.hpp>

namespace uavcan
{

class NodeInfoListener
{
public:
	virtual ~NodeInfoListener() = default;
	virtual void handleNodeInfoRetrieved(NodeID node_id, const protocol::GetNodeInfo::Response &node_info) = 0;
	virtual void handleNodeInfoUnavailable(NodeID node_id) = 0;
	virtual void handleNodeStatusChange(const NodeStatusMonitor::NodeStatusChangeEvent &event) { (void)event; }
	virtual void handleNodeStatusMessage(const ReceivedDataStructure<protocol::NodeStatus> &msg) { (void)msg; }
};

class NodeInfoRetriever : public NodeStatusMonitor
{
public:
	static constexpr unsigned MaxListeners = 4;
	static constexpr uint8_t MaxAttempts = 3;

	/* Pause between one request's end and the next request. */
	static constexpr MonotonicDuration RequestInterval = MonotonicDuration::fromMSec(20);

	explicit NodeInfoRetriever(NodeCore &node);

	/* Starts the status monitor and the GetNodeInfo client at the given priority. */
	int start(TransferPriority priority = TransferPriority::OneHigherThanLowest);

	/* 0, -ErrInvalidParam (null or already added), -ErrMemory (no room left). */
	int addListener(NodeInfoListener *listener);
	void removeListener(NodeInfoListener *listener);
	unsigned getNumListeners() const;

	/* Forgets every node, its info request state and the pending request. */
	void forgetAllNodes() override;

	/* Nodes waiting for a request (including one in flight). */
	unsigned getNumNodesToRequest() const;

	/* Requests sent so far (for diagnostics and tests). */
	uint32_t getRequestCount() const { return _requests_sent; }

protected:
	void handleNodeStatusChange(const NodeStatusChangeEvent &event) override;
	void handleNodeStatusMessage(const ReceivedDataStructure<protocol::NodeStatus> &msg) override;

private:
	struct NodeRecord {
		uint32_t last_uptime_sec{0};
		uint8_t attempts{0};
		bool needs_request{false};
	};

	void handleResponse(const ServiceCallResult<protocol::GetNodeInfo> &result);
	void handleTimer(const TimerEvent &event);

	ServiceClient<protocol::GetNodeInfo> _client;
	Timer _timer;
	NodeInfoListener *_listeners[MaxListeners] {};
	NodeRecord _records[NodeID::Max + 1] {};
	uint8_t _next_candidate{1};
	uint32_t _requests_sent{0};
};

} // namespace uavcan
