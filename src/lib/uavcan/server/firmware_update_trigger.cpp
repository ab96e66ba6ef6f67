/*
 * Keeps one record per node id and drives it from retriever events, service answers and a periodic
 * timer. A node whose information asks for an update gets a request at once; a refusal, a time-out
 * or a failed call goes through retryLater(), and the timer sends again when the record is due. A
 * record is either in flight or waiting for next_attempt while pending, and resetting it to its
 * default ends the matter.
 */
#include "firmware_update_trigger.hpp"

#include <string.h>

namespace uavcan
{

using protocol::file::BeginFirmwareUpdate;

namespace
{

// How often due retries are looked for.
constexpr MonotonicDuration PollInterval = MonotonicDuration::fromMSec(100);

} // namespace

FirmwareUpdateTrigger::FirmwareUpdateTrigger(NodeCore &node, FirmwareVersionChecker &checker) :
	_node(node), _checker(checker), _client(node), _timer(node)
{
}

FirmwareUpdateTrigger::~FirmwareUpdateTrigger()
{
	if (_retriever != nullptr) {
		_retriever->removeListener(this);
	}
}

int FirmwareUpdateTrigger::start(NodeInfoRetriever &retriever, TransferPriority priority)
{
	_client.setCallback(bindMethod(this, &FirmwareUpdateTrigger::handleResponse));
	int result = _client.init(priority);

	if (result < 0) {
		return result;
	}

	result = retriever.addListener(this);

	if (result < 0) {
		return result;
	}

	// Set only after registration succeeded, so the destructor unregisters just a listener that
	// was added.
	_retriever = &retriever;
	_timer.setCallback(bindMethod(this, &FirmwareUpdateTrigger::handleTimer));
	_timer.startPeriodic(PollInterval);
	return 0;
}

unsigned FirmwareUpdateTrigger::getNumPendingNodes() const
{
	unsigned n = 0;

	for (const NodeRecord &r : _records) {
		n += r.pending ? 1 : 0;
	}

	return n;
}

void FirmwareUpdateTrigger::handleNodeInfoRetrieved(NodeID node_id, const protocol::GetNodeInfo::Response &node_info)
{
	drop(node_id); // whatever was going on: this answer is the newest word

	NodeRecord &r = _records[node_id.get()];

	if (!_checker.shouldRequestFirmwareUpdate(node_id, node_info, r.path, sizeof(r.path))) {
		return;
	}

	// Terminates the path even if the checker filled the whole buffer.
	r.path[sizeof(r.path) - 1] = '\0';
	r.pending = true;
	r.attempts = 0;
	send(node_id.get());
}

void FirmwareUpdateTrigger::handleNodeInfoUnavailable(NodeID node_id)
{
	drop(node_id);
}

void FirmwareUpdateTrigger::handleNodeStatusChange(const NodeStatusMonitor::NodeStatusChangeEvent &event)
{
	if (event.isOffline()) {
		drop(event.node_id);
	}
}

void FirmwareUpdateTrigger::drop(NodeID node_id)
{
	// Open calls go first, so an answer to an old request cannot be credited to a record filled
	// afterwards.
	_client.cancelCalls(node_id);
	_records[node_id.get()] = NodeRecord();
}

void FirmwareUpdateTrigger::send(uint8_t node_id)
{
	NodeRecord &r = _records[node_id];
	BeginFirmwareUpdate::Request request;
	request.source_node_id = _node.getNodeID().get();
	request.image_file_remote_path.path.assign(r.path);
	// Counted before the call, so a call that fails locally also uses up an attempt.
	r.attempts++;

	if (_client.call(NodeID(node_id), request) < 0) {
		retryLater(node_id);
		return;
	}

	_requests_sent++;
	r.in_flight = true;
}

void FirmwareUpdateTrigger::retryLater(uint8_t node_id)
{
	NodeRecord &r = _records[node_id];
	r.in_flight = false;

	if (r.attempts >= MaxAttempts) {
		r = NodeRecord(); // given up until the node's information comes again
		return;
	}

	r.next_attempt = _node.getMonotonicTime() + RetryInterval;
}

void FirmwareUpdateTrigger::handleTimer(const TimerEvent &event)
{
	for (uint8_t id = 1; id <= NodeID::Max; id++) {
		const NodeRecord &r = _records[id];

		// in_flight keeps the timer from sending a second request while an answer is outstanding.
		if (r.pending && !r.in_flight && r.next_attempt <= event.real_time) {
			send(id);
		}
	}
}

void FirmwareUpdateTrigger::handleResponse(const ServiceCallResult<BeginFirmwareUpdate> &result)
{
	const uint8_t id = result.server_node_id.get();

	if (!_records[id].pending) {
		return;
	}

	if (result.isSuccessful() && (result.response.error == BeginFirmwareUpdate::Response::ERROR_OK ||
				      result.response.error == BeginFirmwareUpdate::Response::ERROR_IN_PROGRESS)) {
		// The record is cleared before the checker is told, so the node no longer counts as
		// pending during that callback.
		_records[id] = NodeRecord();
		_checker.handleFirmwareUpdateConfirmation(result.server_node_id, result.response);
		return;
	}

	retryLater(id);
}

} // namespace uavcan
