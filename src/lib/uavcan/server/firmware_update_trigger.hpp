/*
 * FirmwareUpdateTrigger: tells nodes to update their firmware.
 *
 * It listens to a node info retriever. For every node whose GetNodeInfo answer arrives it asks a
 * FirmwareVersionChecker whether the node should run another image, and if so sends the node
 * uavcan.protocol.file.BeginFirmwareUpdate naming that image, with this node as the one to read
 * it from. The node answers ERROR_OK (it starts) or ERROR_IN_PROGRESS (it is already updating):
 * done. Any other answer, or none within the request time-out, is tried again RetryInterval
 * later, at most MaxAttempts times in all. A node that goes offline, or whose information cannot
 * be had, is dropped; a node that answers GetNodeInfo again (after its restart, or when the
 * retriever forgot every node) is checked afresh.
 *
 * Runs in the node's processing step; the per-node records are fixed (no allocation but the
 * pending call's pool block).
 */
#pragma once

#include "../protocol/node_info_retriever.hpp"
#include "../scheduler.hpp"
#include "../service_client.hpp"

#include <uavcan/protocol/file/BeginFirmwareUpdate.hpp>

#include <stddef.h>
#include <stdint.h>

namespace uavcan
{

class FirmwareVersionChecker
{
public:
	/* The longest image path the trigger keeps for a node. */
	static constexpr size_t MaxPathLength = 47;

	virtual ~FirmwareVersionChecker() = default;

	/* Whether node_id, which reported info, should be updated; if so, the image's path (as the
	 * file server takes it) goes into out_path (NUL-terminated, out_size bytes at most). */
	virtual bool shouldRequestFirmwareUpdate(NodeID node_id, const protocol::GetNodeInfo::Response &info,
			char *out_path, size_t out_size) = 0;

	/* The node's answer that ended the trigger's requests (OK or IN_PROGRESS). */
	virtual void handleFirmwareUpdateConfirmation(NodeID node_id,
			const protocol::file::BeginFirmwareUpdate::Response &response)
	{
		(void)node_id;
		(void)response;
	}
};

class FirmwareUpdateTrigger : private NodeInfoListener
{
public:
	static constexpr uint8_t MaxAttempts = 5;
	static constexpr MonotonicDuration RetryInterval = MonotonicDuration::fromMSec(1000);

	FirmwareUpdateTrigger(NodeCore &node, FirmwareVersionChecker &checker);
	~FirmwareUpdateTrigger() override;

	/*
	 * Listens to retriever and sends its requests at the given priority. 0, -ErrMemory (the
	 * retriever has no room for another listener) or a client error.
	 */
	int start(NodeInfoRetriever &retriever, TransferPriority priority = TransferPriority::OneHigherThanLowest);

	/* Nodes that still wait for a request or its answer. */
	unsigned getNumPendingNodes() const;
	/* BeginFirmwareUpdate requests sent so far. */
	uint32_t getRequestCount() const { return _requests_sent; }

private:
	struct NodeRecord {
		char path[FirmwareVersionChecker::MaxPathLength + 1] {};
		MonotonicTime next_attempt{};
		uint8_t attempts{0};
		bool pending{false};
		bool in_flight{false};
	};

	// NodeInfoListener
	void handleNodeInfoRetrieved(NodeID node_id, const protocol::GetNodeInfo::Response &node_info) override;
	void handleNodeInfoUnavailable(NodeID node_id) override;
	void handleNodeStatusChange(const NodeStatusMonitor::NodeStatusChangeEvent &event) override;

	void drop(NodeID node_id);
	void send(uint8_t node_id);
	void handleTimer(const TimerEvent &event);
	void handleResponse(const ServiceCallResult<protocol::file::BeginFirmwareUpdate> &result);
	void retryLater(uint8_t node_id);

	NodeCore &_node;
	FirmwareVersionChecker &_checker;
	NodeInfoRetriever *_retriever{nullptr};
	ServiceClient<protocol::file::BeginFirmwareUpdate> _client;
	Timer _timer;
	NodeRecord _records[NodeID::Max + 1] {};
	uint32_t _requests_sent{0};
};

} // namespace uavcan
