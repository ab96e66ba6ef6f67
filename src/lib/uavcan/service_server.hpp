/*
 * ServiceServer<S>: answers requests of service S.
 *
 * For every request addressed to this node the callback fills a response (which starts as a
 * default value); the response goes back to the requester with the request's transfer id and
 * priority. A request that does not decode is counted as a transfer error and gets no answer.
 */
#pragma once

#include "subscriber.hpp"

namespace uavcan
{

template<typename S>
class ServiceServer : public TransferListener
{
	static_assert(S::Kind == DataTypeKind::Service, "ServiceServer takes a service type");

public:
	using Request = typename S::Request;
	using Response = typename S::Response;
	using Callback = Function<void(const ReceivedDataStructure<Request> &, Response &)>;

	static constexpr MonotonicDuration DefaultTxTimeout = MonotonicDuration::fromMSec(1000);

	explicit ServiceServer(NodeCore &node) : _node(node) {}
	~ServiceServer() override { stop(); }

	/* 0, or -ErrInvalidParam (no callback), -ErrUnknownDataType (S not registered). */
	int start(const Callback &callback)
	{
		if (!callback) {
			return -ErrInvalidParam;
		}

		const DataTypeDescriptor *d = _node.lookup(S::FullName);

		if (d == nullptr) {
			return -ErrUnknownDataType;
		}

		_descriptor = d;
		_callback = callback;

		if (!_running) {
			configureListener(TransferType::ServiceRequest, d->id, d->signature, uint16_t(Request::MaxByteLen));
			_node.getDispatcher().registerListener(*this);
			_running = true;
		}

		return 0;
	}

	void stop()
	{
		if (_running) {
			_node.getDispatcher().unregisterListener(*this);
			_running = false;
		}
	}

	bool isRunning() const { return _running; }
	void setTxTimeout(MonotonicDuration timeout) { _tx_timeout = timeout; }

	/* Requests that did not decode, and responses that could not be sent. */
	uint32_t getFailureCount() const { return _failures; }

	void handleIncomingTransfer(const IncomingTransfer &transfer) override
	{
		if (_request.take(transfer) < 0) {
			_failures++;
			_node.getDispatcher().countTransferError();
			return;
		}

		_response = Response();
		_callback(_request, _response);

		Dispatcher &dispatcher = _node.getDispatcher();
		const int encoded = encodePayload(_response, dispatcher.txBuffer(), Dispatcher::MaxTransferPayloadLen);

		if (encoded < 0) {
			_failures++;
			return;
		}

		OutgoingTransfer t;
		t.type = TransferType::ServiceResponse;
		t.data_type_id = _descriptor->id;
		t.signature = _descriptor->signature;
		t.dst = transfer.src;
		t.transfer_id = transfer.transfer_id;
		t.priority = transfer.priority;
		t.payload = dispatcher.txBuffer();
		t.payload_len = uint16_t(encoded);
		t.deadline = _node.getMonotonicTime() + _tx_timeout;

		if (dispatcher.send(t) < 0) {
			_failures++;
		}
	}

private:
	NodeCore &_node;
	const DataTypeDescriptor *_descriptor{nullptr};
	Callback _callback;
	ReceivedDataStructure<Request> _request{};
	Response _response{};
	MonotonicDuration _tx_timeout{DefaultTxTimeout};
	uint32_t _failures{0};
	bool _running{false};
};

} // namespace uavcan
