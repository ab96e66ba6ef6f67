/*
 * ServiceClient<S>: calls service S on other nodes.
 *
 * call() sends a request and returns at once; the callback later receives the outcome: the
 * response (success), or a failure when no response came within the request time-out. Several
 * calls may be pending at once, to one server or to several; a response is matched to its call by
 * the server's node id and the transfer id. Each pending call is one pool block. The callback runs
 * in the node's processing step and may start new calls.
 */
#pragma once

#include <new>

#include "scheduler.hpp"
#include "subscriber.hpp"

namespace uavcan
{

template<typename S>
struct ServiceCallResult {
	enum Status {
		Success,
		ErrorTimeout,
	};

	Status status;
	NodeID server_node_id;
	TransferID transfer_id;
	const ReceivedDataStructure<typename S::Response> &response; // meaningful on success only

	bool isSuccessful() const { return status == Success; }
};

template<typename S>
class ServiceClient : public TransferListener, private SenderRecord
{
	static_assert(S::Kind == DataTypeKind::Service, "ServiceClient takes a service type");

public:
	using Request = typename S::Request;
	using Response = typename S::Response;
	using Result = ServiceCallResult<S>;
	using Callback = Function<void(const Result &)>;

	static constexpr MonotonicDuration DefaultRequestTimeout = MonotonicDuration::fromMSec(1000);

	explicit ServiceClient(NodeCore &node, const Callback &callback = Callback()) :
		_node(node), _callback(callback), _timer(node) {}

	~ServiceClient() override
	{
		cancelAllCalls();
		_node.getDispatcher().unregisterListener(*this);
		_node.unlinkSender(*this);
	}

	/* Looks S up in the registry: 0 or -ErrUnknownDataType. call() does it when needed. */
	int init()
	{
		if (_descriptor != nullptr) {
			return 0;
		}

		const DataTypeDescriptor *d = _node.lookup(S::FullName);

		if (d == nullptr) {
			return -ErrUnknownDataType;
		}

		_descriptor = d;
		configureListener(TransferType::ServiceResponse, d->id, d->signature, uint16_t(Response::MaxByteLen));
		_node.getDispatcher().registerListener(*this);
		_node.linkSender(*this, DataTypeKind::Service, d->id);
		_timer.setCallback(bindMethod(this, &ServiceClient::handleTimeouts));
		return 0;
	}

	int init(TransferPriority priority)
	{
		_priority = priority;
		return init();
	}

	void setCallback(const Callback &callback) { _callback = callback; }
	void setPriority(TransferPriority priority) { _priority = priority; }
	TransferPriority getPriority() const { return _priority; }
	void setRequestTimeout(MonotonicDuration timeout) { _request_timeout = timeout; }
	MonotonicDuration getRequestTimeout() const { return _request_timeout; }

	/*
	 * Sends request to server_node_id. 0 when sent (the callback will report the outcome);
	 * otherwise no call is pending and the result is -ErrInvalidParam (a node id outside 1..127,
	 * the own node id, or no callback), -ErrPassiveMode (this node has no node id),
	 * -ErrUnknownDataType, -ErrMemory, or a dispatcher error.
	 */
	int call(NodeID server_node_id, const Request &request)
	{
		if (!server_node_id.isUnicast() || server_node_id == _node.getNodeID() || !_callback) {
			return -ErrInvalidParam;
		}

		if (_node.isPassiveMode()) {
			return -ErrPassiveMode;
		}

		int result = init();

		if (result < 0) {
			return result;
		}

		Dispatcher &dispatcher = _node.getDispatcher();
		result = encodePayload(request, dispatcher.txBuffer(), Dispatcher::MaxTransferPayloadLen);

		if (result < 0) {
			return result;
		}

		OutgoingTransfer t;
		t.type = TransferType::ServiceRequest;
		t.data_type_id = _descriptor->id;
		t.signature = _descriptor->signature;
		t.dst = server_node_id;
		t.priority = _priority;
		t.payload = dispatcher.txBuffer();
		t.payload_len = uint16_t(result);
		const MonotonicTime now = _node.getMonotonicTime();
		t.deadline = now + _request_timeout;

		void *block = _node.getAllocator().allocate(sizeof(PendingCall));

		if (block == nullptr) {
			dispatcher.countInternalFailure();
			return -ErrMemory;
		}

		result = dispatcher.nextTransferID(TransferType::ServiceRequest, _descriptor->id, server_node_id, t.transfer_id);

		if (result >= 0) {
			result = dispatcher.send(t);
		}

		if (result < 0) {
			_node.getAllocator().deallocate(block);
			return result;
		}

		PendingCall *pending = new (block) PendingCall();
		pending->deadline = t.deadline;
		pending->server = server_node_id.get();
		pending->transfer_id = t.transfer_id.get();

		PendingCall **at = &_pending;

		while (*at != nullptr && (*at)->deadline <= pending->deadline) {
			at = &(*at)->next;
		}

		pending->next = *at; // by deadline, the earliest first
		*at = pending;
		_last_transfer_id = t.transfer_id;
		armTimer();
		return 0;
	}

	/* The transfer id of the last call sent. */
	TransferID getLastTransferID() const { return _last_transfer_id; }

	/* Drops every pending call to server_node_id without calling the callback. */
	void cancelCalls(NodeID server_node_id)
	{
		PendingCall **at = &_pending;

		while (*at != nullptr) {
			if ((*at)->server == server_node_id.get()) {
				PendingCall *gone = *at;
				*at = gone->next;
				destroy(gone);

			} else {
				at = &(*at)->next;
			}
		}

		armTimer();
	}

	/* Drops every pending call without calling the callback. */
	void cancelAllCalls()
	{
		while (_pending != nullptr) {
			PendingCall *gone = _pending;
			_pending = gone->next;
			destroy(gone);
		}

		_timer.stop();
	}

	bool hasPendingCalls() const { return _pending != nullptr; }

	unsigned getNumPendingCalls() const
	{
		unsigned n = 0;

		for (const PendingCall *p = _pending; p != nullptr; p = p->next) {
			n++;
		}

		return n;
	}

	bool hasPendingCallToServer(NodeID server_node_id) const
	{
		for (const PendingCall *p = _pending; p != nullptr; p = p->next) {
			if (p->server == server_node_id.get()) {
				return true;
			}
		}

		return false;
	}

	void handleIncomingTransfer(const IncomingTransfer &transfer) override
	{
		PendingCall **at = &_pending;

		while (*at != nullptr && !((*at)->server == transfer.src.get() && (*at)->transfer_id == transfer.transfer_id.get())) {
			at = &(*at)->next;
		}

		if (*at == nullptr) {
			return; // not ours (another client of the same service), or too late
		}

		if (_response.take(transfer) < 0) {
			_node.getDispatcher().countTransferError(); // the call stays pending and may time out
			return;
		}

		PendingCall *done = *at;
		*at = done->next;
		destroy(done);
		armTimer();

		const Result result{Result::Success, transfer.src, transfer.transfer_id, _response};
		_callback(result);
	}

private:
	struct PendingCall {
		PendingCall *next{nullptr};
		MonotonicTime deadline{};
		uint8_t server{0};
		uint8_t transfer_id{0};
	};

	void destroy(PendingCall *call)
	{
		call->~PendingCall();
		_node.getAllocator().deallocate(call);
	}

	void armTimer()
	{
		if (_pending == nullptr) {
			_timer.stop();

		} else if (!_timer.isRunning() || _timer.getDeadline() != _pending->deadline) {
			_timer.startOneShotWithDeadline(_pending->deadline);
		}
	}

	void handleTimeouts(const TimerEvent &event)
	{
		// Report one expired call at a time: a callback may start or cancel calls.
		while (_pending != nullptr && _pending->deadline <= event.real_time) {
			PendingCall *expired = _pending;
			_pending = expired->next;
			const NodeID server(expired->server);
			const TransferID transfer_id(expired->transfer_id);
			destroy(expired);
			const Result result{Result::ErrorTimeout, server, transfer_id, _response};
			_callback(result);
		}

		armTimer();
	}

	NodeCore &_node;
	Callback _callback;
	Timer _timer;
	const DataTypeDescriptor *_descriptor{nullptr};
	PendingCall *_pending{nullptr};
	ReceivedDataStructure<Response> _response{};
	TransferPriority _priority{TransferPriority::Default};
	MonotonicDuration _request_timeout{DefaultRequestTimeout};
	TransferID _last_transfer_id{};
};

} // namespace uavcan
