/*
 * Publisher<T>: broadcasts messages of data type T from a node.
 *
 * Each broadcast takes the next transfer id of T, encodes the message and queues its frames with a
 * transmit deadline of now plus the transmit time-out: frames still waiting then are dropped.
 * Runs in the node's context; nothing is allocated but the queued frames.
 */
#pragma once

#include "node_core.hpp"

namespace uavcan
{

template<typename T>
class Publisher : private SenderRecord
{
	static_assert(T::Kind == DataTypeKind::Message, "Publisher takes a message type");

public:
	static constexpr MonotonicDuration DefaultTxTimeout = MonotonicDuration::fromMSec(100);

	explicit Publisher(NodeCore &node) : _node(node) {}
	~Publisher() { _node.unlinkSender(*this); }

	Publisher(const Publisher &) = delete;
	Publisher &operator=(const Publisher &) = delete;

	/* Looks T up in the registry. 0, or -ErrUnknownDataType when T is not registered. */
	int init()
	{
		if (_descriptor != nullptr) {
			return 0;
		}

		_descriptor = _node.lookup(T::FullName);

		if (_descriptor == nullptr) {
			return -ErrUnknownDataType;
		}

		_node.linkSender(*this, DataTypeKind::Message, _descriptor->id);
		return 0;
	}

	int init(TransferPriority priority)
	{
		_priority = priority;
		return init();
	}

	/* 0, or -ErrUnknownDataType, -ErrInvalidParam (unencodable value), or a dispatcher error. */
	int broadcast(const T &message)
	{
		int result = init();

		if (result < 0) {
			return result;
		}

		Dispatcher &dispatcher = _node.getDispatcher();
		result = encodePayload(message, dispatcher.txBuffer(), Dispatcher::MaxTransferPayloadLen);

		if (result < 0) {
			return result;
		}

		OutgoingTransfer t;
		t.type = TransferType::MessageBroadcast;
		t.data_type_id = _descriptor->id;
		t.signature = _descriptor->signature;
		t.priority = _priority;
		t.payload = dispatcher.txBuffer();
		t.payload_len = uint16_t(result);
		t.deadline = _node.getMonotonicTime() + _tx_timeout;
		t.iface_mask = _iface_mask;

		result = dispatcher.nextTransferID(TransferType::MessageBroadcast, _descriptor->id, NodeID(0), t.transfer_id);

		if (result < 0) {
			return result;
		}

		return dispatcher.send(t);
	}

	void setPriority(TransferPriority priority) { _priority = priority; }
	TransferPriority getPriority() const { return _priority; }
	void setTxTimeout(MonotonicDuration timeout) { _tx_timeout = timeout; }
	MonotonicDuration getTxTimeout() const { return _tx_timeout; }
	void setIfaceMask(uint8_t mask) { _iface_mask = mask; }

private:
	NodeCore &_node;
	const DataTypeDescriptor *_descriptor{nullptr};
	TransferPriority _priority{TransferPriority::Default};
	MonotonicDuration _tx_timeout{DefaultTxTimeout};
	uint8_t _iface_mask{0xFF};
};

} // namespace uavcan
