/*
 * Subscriber<T>: calls a callback for every received message of data type T.
 *
 * The callback gets the decoded message together with its transfer's details (sender, time
 * stamps, priority, transfer id). The message lives in the subscriber and is valid only during the
 * call. A transfer whose payload does not decode is counted as a transfer error and dropped.
 */
#pragma once

#include "node_core.hpp"

namespace uavcan
{

/* A decoded structure plus the details of the transfer that carried it. */
template<typename T>
class ReceivedDataStructure : public T
{
public:
	/* The sender's node id; NodeID::ValueInvalid (255) for an anonymous transfer. */
	NodeID getSrcNodeID() const { return _transfer.src; }
	MonotonicTime getMonotonicTimestamp() const { return _transfer.ts_monotonic; }
	UtcTime getUtcTimestamp() const { return _transfer.ts_utc; }
	TransferPriority getPriority() const { return _transfer.priority; }
	TransferID getTransferID() const { return _transfer.transfer_id; }
	TransferType getTransferType() const { return _transfer.type; }
	uint8_t getIfaceIndex() const { return _transfer.iface_index; }
	bool isAnonymousTransfer() const { return _transfer.src.get() == NodeID::ValueInvalid; }

	/* Decodes transfer into this object; 0 or -ErrBadPayload. */
	int take(const IncomingTransfer &transfer)
	{
		_transfer = transfer;
		_transfer.payload = nullptr;
		return decodePayload(static_cast<T &>(*this), transfer.payload, transfer.payload_len);
	}

private:
	IncomingTransfer _transfer{};
};

template<typename T>
class Subscriber : public TransferListener
{
	static_assert(T::Kind == DataTypeKind::Message, "Subscriber takes a message type");
	static_assert(T::MaxByteLen <= Dispatcher::MaxTransferPayloadLen, "the message is too large for a transfer");

public:
	using Callback = Function<void(const ReceivedDataStructure<T> &)>;

	explicit Subscriber(NodeCore &node) : _node(node) {}
	~Subscriber() override { stop(); }

	/*
	 * Starts receiving. 0, or -ErrInvalidParam (no callback), -ErrUnknownDataType (T not
	 * registered). Starting again replaces the callback.
	 */
	int start(const Callback &callback)
	{
		if (!callback) {
			return -ErrInvalidParam;
		}

		const DataTypeDescriptor *d = _node.lookup(T::FullName);

		if (d == nullptr) {
			return -ErrUnknownDataType;
		}

		_callback = callback;

		if (!_running) {
			configureListener(TransferType::MessageBroadcast, d->id, d->signature, uint16_t(T::MaxByteLen));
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

	/* Received transfers that did not decode. */
	uint32_t getFailureCount() const { return _failures; }

	void handleIncomingTransfer(const IncomingTransfer &transfer) override
	{
		if (_message.take(transfer) < 0) {
			_failures++;
			_node.getDispatcher().countTransferError();
			return;
		}

		_callback(_message);
	}

private:
	NodeCore &_node;
	Callback _callback;
	ReceivedDataStructure<T> _message{};
	uint32_t _failures{0};
	bool _running{false};
};

} // namespace uavcan
