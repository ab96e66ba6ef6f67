/*
 * The transport of a node: turns transfers into frames and back.
 *
 * Outgoing: a payload becomes one frame (up to 7 bytes) or several (the transfer CRC first, 7
 * bytes per frame, toggling), each queued per interface in arbitration order; all frames of a
 * transfer are queued or none. Incoming: frames addressed to this node are reassembled per source
 * and data type (transfer_receiver.hpp) and every listener of that data type gets the transfer.
 * Frames sent with loop-back come back to the loop-back listeners, not to the transfer listeners.
 *
 * All memory comes from the pool. Not thread-safe: the owner serialises every call (the node
 * lock); nothing here blocks.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crc16.hpp"
#include "frame.hpp"
#include "transfer.hpp"
#include "transfer_id_registry.hpp"
#include "transfer_receiver.hpp"
#include "tx_queue.hpp"
#include "../driver.hpp"
#include "../pool_allocator.hpp"

namespace uavcan
{

struct IncomingTransfer {
	const uint8_t *payload{nullptr};
	uint16_t payload_len{0};
	MonotonicTime ts_monotonic{};
	UtcTime ts_utc{};
	TransferPriority priority{};
	TransferType type{TransferType::MessageBroadcast};
	TransferID transfer_id{};
	NodeID src{};   // NodeID::ValueInvalid (255) when the sender is anonymous
	NodeID dst{};
	uint8_t iface_index{0};
};

/* Receives the complete transfers of one data type and transfer type. */
class TransferListener
{
public:
	TransferListener() = default;
	virtual ~TransferListener() = default;
	TransferListener(const TransferListener &) = delete;
	TransferListener &operator=(const TransferListener &) = delete;

	virtual void handleIncomingTransfer(const IncomingTransfer &transfer) = 0;

protected:
	/* Sets what the listener takes; call before registering it. */
	void configureListener(TransferType type, uint16_t data_type_id, uint64_t signature, uint16_t max_payload_len)
	{
		_type = type;
		_data_type_id = data_type_id;
		_max_payload_len = max_payload_len;
		_crc_seed = TransferCRC::seededWith(signature);
	}

private:
	friend class Dispatcher;

	TransferListener *_next_listener{nullptr};
	TransferCRC _crc_seed{};
	TransferType _type{TransferType::MessageBroadcast};
	uint16_t _data_type_id{0};
	uint16_t _max_payload_len{0};
	bool _registered{false};
};

/* Receives this node's own frames sent with loop-back, once they were on the bus. */
class LoopbackFrameListener
{
public:
	virtual ~LoopbackFrameListener() = default;
	virtual void handleLoopbackFrame(const Frame &frame, const RxFrameInfo &info) = 0;

private:
	friend class Dispatcher;
	LoopbackFrameListener *_next_loopback{nullptr};
};

struct OutgoingTransfer {
	TransferType type{TransferType::MessageBroadcast};
	uint16_t data_type_id{0};
	uint64_t signature{0};
	NodeID dst{0};                   // 0 for messages
	TransferID transfer_id{};
	TransferPriority priority{};
	const uint8_t *payload{nullptr};
	uint16_t payload_len{0};
	MonotonicTime deadline{};        // frames not on the bus by then are dropped
	uint8_t iface_mask{0xFF};        // interfaces to send on (those that exist)
	CanIOFlags flags{0};
};

struct IfaceStats {
	uint64_t frames_tx{0};
	uint64_t frames_rx{0};
	uint64_t io_errors{0};  // errors returned by the driver's send and receive
};

class Dispatcher
{
public:
	/* Largest payload of one transfer this node sends or receives. */
	static constexpr size_t MaxTransferPayloadLen = 1024;

	/* After this long without a start frame a source may use any transfer id. */
	static constexpr MonotonicDuration TransferTimeout = MonotonicDuration::fromMSec(2000);

	Dispatcher(CanDriver &driver, PoolAllocator &allocator, SystemClock &clock);
	~Dispatcher();

	Dispatcher(const Dispatcher &) = delete;
	Dispatcher &operator=(const Dispatcher &) = delete;

	/* Sets the node id once (1..127). -ErrInvalidParam for another value or a second call. */
	int setNodeID(NodeID id);
	NodeID getNodeID() const { return _self; }
	bool isPassiveMode() const { return !_self.isUnicast(); }

	/* 0, or -ErrInvalidParam when the listener is registered already. */
	int registerListener(TransferListener &listener);
	void unregisterListener(TransferListener &listener);
	bool hasListener(TransferType type, uint16_t data_type_id) const;

	void registerLoopbackListener(LoopbackFrameListener &listener);
	void unregisterLoopbackListener(LoopbackFrameListener &listener);

	/*
	 * Queues a transfer. Returns 0, or: -ErrPassiveMode without a node id (except a
	 * single-frame anonymous message of a data type id up to 3), -ErrTransferTooLong,
	 * -ErrInvalidParam (bad destination, data type id or empty interface mask), -ErrMemory (no
	 * frame queued then).
	 */
	int send(const OutgoingTransfer &transfer);

	/* The transfer id for the next transfer of that kind to dst; see TransferIDRegistry. */
	int nextTransferID(TransferType type, uint16_t data_type_id, NodeID dst, TransferID &out);

	/*
	 * One non-blocking pass: lets the driver do its housekeeping (select with a deadline of now),
	 * takes every received frame, then hands queued frames to the driver until it is full.
	 */
	int spinOnce();

	/* Hands queued frames to the driver until it has no more room. */
	void flush();

	/* A payload buffer for encoding a transfer before send(). */
	uint8_t *txBuffer() { return _tx_buffer; }

	CanDriver &getDriver() { return _driver; }
	PoolAllocator &getAllocator() { return _allocator; }
	SystemClock &getSystemClock() { return _clock; }

	uint64_t getTransfersTx() const { return _transfers_tx; }
	uint64_t getTransfersRx() const { return _transfers_rx; }
	uint64_t getTransferErrors() const { return _transfer_errors; }
	uint64_t getInternalFailures() const { return _internal_failures; }
	const IfaceStats &getIfaceStats(uint8_t index) const { return _iface_stats[index < CanDriver::MaxIfaces ? index : 0]; }
	unsigned getNumIfaces() const;

	void countTransferError() { _transfer_errors++; }
	void countInternalFailure() { _internal_failures++; }

	/* Frames waiting for interface index (for tests and status). */
	unsigned getTxQueueLength(uint8_t index) const;

private:
	void handleFrame(const CanFrame &can, const RxFrameInfo &info, CanIOFlags flags);
	void deliver(TransferListener *first, const Frame &f, const CompletedTransfer &done);
	TransferListener *findListener(TransferType type, uint16_t data_type_id) const;
	void housekeeping(MonotonicTime now);
	TxQueue &txQueue(uint8_t index) { return index == 0 ? _txq0 : (index == 1 ? _txq1 : _txq2); }
	const TxQueue &txQueue(uint8_t index) const { return index == 0 ? _txq0 : (index == 1 ? _txq1 : _txq2); }

	CanDriver &_driver;
	PoolAllocator &_allocator;
	SystemClock &_clock;
	NodeID _self{NodeID::ValueInvalid};

	TxQueue _txq0;
	TxQueue _txq1;
	TxQueue _txq2;
	TransferReceivers _receivers;
	TransferIDRegistry _transfer_ids;

	TransferListener *_listeners[NumTransferTypes] {};
	LoopbackFrameListener *_loopback_listeners{nullptr};

	IfaceStats _iface_stats[CanDriver::MaxIfaces] {};
	uint64_t _transfers_tx{0};
	uint64_t _transfers_rx{0};
	uint64_t _transfer_errors{0};
	uint64_t _internal_failures{0};
	MonotonicTime _last_housekeeping{};

	uint8_t _rx_buffer[MaxTransferPayloadLen] {};
	uint8_t _tx_buffer[MaxTransferPayloadLen] {};
};

} // namespace uavcan
