/*
 * Gives a NodeCore its standard services: start() freezes the data type registry, starts the
 * status publisher, four servers and the logger, then begins periodic status broadcasts. After
 * that the timer calls publishStatus(), and requests reach the handle methods, which answer from
 * the node's fields, the registry or the dispatcher. Broadcasts and GetNodeInfo replies both take
 * their status from getNodeStatus(), so uptime is worked out in one place.
 */
#include "node.hpp"

#include <string.h>

namespace uavcan
{

Node::Node(CanDriver &driver, SystemClock &clock, PoolAllocator &allocator, DataTypeRegistry &registry) :
	NodeCore(driver, clock, allocator, registry),
	_status_pub(*this),
	_status_timer(*this),
	_get_node_info_srv(*this),
	_get_data_type_info_srv(*this),
	_get_transport_stats_srv(*this),
	_restart_node_srv(*this),
	_logger(*this)
{
	_status.health = protocol::NodeStatus::HEALTH_OK;
	_status.mode = protocol::NodeStatus::MODE_INITIALIZATION;
}

protocol::NodeStatus Node::getNodeStatus() const
{
	// The uptime goes into a copy and _status keeps its own value. Whole seconds are reported:
	// 2500000 us gives 2.
	protocol::NodeStatus status = _status;

	if (_started) {
		const MonotonicDuration up = getMonotonicTime() - _started_at;
		status.uptime_sec = uint32_t(up.usec / 1000000);
	}

	return status;
}

int Node::publishStatus()
{
	return _status_pub.broadcast(getNodeStatus());
}

int Node::start(TransferPriority priority)
{
	// A repeated call succeeds without doing anything, so its priority is ignored.
	if (_started) {
		return 0;
	}

	// Checked before the freeze, so a call made without a node id leaves the registry open.
	if (isPassiveMode()) {
		return -ErrPassiveMode;
	}

	getDataTypeRegistry().freeze();

	// Each later step runs only while result is not negative, so the first error is the one
	// returned.
	int result = _status_pub.init(priority);

	if (result >= 0) {
		result = _get_node_info_srv.start(bindMethod(this, &Node::handleGetNodeInfo));
	}

	if (result >= 0) {
		result = _get_data_type_info_srv.start(bindMethod(this, &Node::handleGetDataTypeInfo));
	}

	if (result >= 0) {
		result = _get_transport_stats_srv.start(bindMethod(this, &Node::handleGetTransportStats));
	}

	if (result >= 0) {
		result = _restart_node_srv.start(bindMethod(this, &Node::handleRestartNode));
	}

	if (result >= 0) {
		result = _logger.init(TransferPriority::Lowest);
	}

	// All four servers are stopped, whichever step failed. _started stays false, so start() can be
	// tried again, but the registry remains frozen.
	if (result < 0) {
		_get_node_info_srv.stop();
		_get_data_type_info_srv.stop();
		_get_transport_stats_srv.stop();
		_restart_node_srv.stop();
		return result;
	}

	// Both fields are set before the first broadcast because getNodeStatus() reads them for the
	// uptime. A failed broadcast is ignored, and start() still returns 0.
	_started_at = getMonotonicTime();
	_started = true;
	_status_timer.setCallback([this](const TimerEvent &) { (void)publishStatus(); });
	_status_timer.startPeriodic(StatusPublicationPeriod);
	(void)publishStatus();
	return 0;
}

void Node::handleGetNodeInfo(const ReceivedDataStructure<protocol::GetNodeInfo::Request> &,
			     protocol::GetNodeInfo::Response &response)
{
	response.status = getNodeStatus();
	response.software_version = _software_version;
	response.hardware_version = _hardware_version;
	response.name = _name;
}

void Node::handleGetDataTypeInfo(const ReceivedDataStructure<protocol::GetDataTypeInfo::Request> &request,
				 protocol::GetDataTypeInfo::Response &response)
{
	const DataTypeDescriptor *d = nullptr;

	// A name takes precedence: when one is given, the id and kind in the request play no part in
	// the search.
	if (!request.name.empty()) {
		char name[81];
		request.name.copyTo(name, sizeof(name));
		d = getDataTypeRegistry().find(name);

	} else {
		// Any kind other than SERVICE is searched as a message.
		const DataTypeKind kind = request.kind.value == protocol::DataTypeKind::SERVICE ? DataTypeKind::Service :
					  DataTypeKind::Message;
		d = getDataTypeRegistry().find(kind, request.id);
	}

	if (d == nullptr) {
		// Unknown: echo the question, no flags.
		response.id = request.id;
		response.kind = request.kind;
		response.name = request.name;
		return;
	}

	// From here the answer comes from the descriptor, so a search by name also returns the
	// registered id and kind.
	response.signature = d->signature;
	response.id = d->id;
	response.kind.value = uint8_t(d->kind);
	response.name.assign(d->full_name);
	response.flags = protocol::GetDataTypeInfo::Response::FLAG_KNOWN;

	const Dispatcher &dispatcher = getDispatcher();

	if (d->kind == DataTypeKind::Message) {
		if (dispatcher.hasListener(TransferType::MessageBroadcast, d->id)) {
			response.flags |= protocol::GetDataTypeInfo::Response::FLAG_SUBSCRIBED;
		}

	} else {
		// For a service, listening for requests means this node serves it, while listening for
		// responses means it calls it. A node doing both gets both flags.
		if (dispatcher.hasListener(TransferType::ServiceRequest, d->id)) {
			response.flags |= protocol::GetDataTypeInfo::Response::FLAG_SERVING;
		}

		if (dispatcher.hasListener(TransferType::ServiceResponse, d->id)) {
			response.flags |= protocol::GetDataTypeInfo::Response::FLAG_SUBSCRIBED;
		}
	}

	if (hasSender(d->kind, d->id)) {
		response.flags |= protocol::GetDataTypeInfo::Response::FLAG_PUBLISHING;
	}
}

void Node::handleGetTransportStats(const ReceivedDataStructure<protocol::GetTransportStats::Request> &,
				   protocol::GetTransportStats::Response &response)
{
	const Dispatcher &dispatcher = getDispatcher();
	response.transfers_tx = dispatcher.getTransfersTx();
	response.transfers_rx = dispatcher.getTransfersRx();
	response.transfer_errors = dispatcher.getTransferErrors();

	const unsigned n = dispatcher.getNumIfaces();

	for (uint8_t i = 0; i < n; i++) {
		protocol::CANIfaceStats stats;
		const IfaceStats &s = dispatcher.getIfaceStats(i);
		CanIface *iface = getDispatcher().getDriver().getIface(i);
		stats.frames_tx = s.frames_tx;
		stats.frames_rx = s.frames_rx;
		// Adds the dispatcher's I/O errors to the driver's own count: 2 and 5 give 7. Without an
		// interface object, only the dispatcher's part is reported.
		stats.errors = s.io_errors + (iface != nullptr ? iface->getErrorCount() : 0);
		response.can_iface_stats.push_back(stats);
	}
}

void Node::handleRestartNode(const ReceivedDataStructure<protocol::RestartNode::Request> &request,
			     protocol::RestartNode::Response &response)
{
	// Evaluated left to right: the handler is asked only if the magic number matches and a handler
	// is set. Otherwise ok is false and nothing is called.
	response.ok = request.magic_number == protocol::RestartNode::Request::MAGIC_NUMBER && _restart_handler != nullptr
		      && _restart_handler->handleRestartRequest(request.getSrcNodeID());
}

} // namespace uavcan
