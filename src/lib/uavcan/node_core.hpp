/*
 * The part of a node that moves transfers and runs timers: the dispatcher, the scheduler, the
 * clock, the memory pool and the data type registry. Publishers, subscribers, servers, clients and
 * timers are built on it; the full node (node.hpp) adds the standard services.
 *
 * Not thread-safe: one context uses a node at a time (the owner's node lock).
 */
#pragma once

#include "data_type_registry.hpp"
#include "driver.hpp"
#include "error.hpp"
#include "pool_allocator.hpp"
#include "scheduler.hpp"
#include "transport/dispatcher.hpp"

namespace uavcan
{

/* Marks that a node sends transfers of a data type (publishers and service clients). */
class SenderRecord
{
public:
	SenderRecord() = default;
	SenderRecord(const SenderRecord &) = delete;
	SenderRecord &operator=(const SenderRecord &) = delete;

private:
	friend class NodeCore;
	SenderRecord *_next_sender{nullptr};
	DataTypeKind _sender_kind{DataTypeKind::Message};
	uint16_t _sender_id{0};
	bool _sender_linked{false};
};

class NodeCore
{
public:
	NodeCore(CanDriver &driver, SystemClock &clock, PoolAllocator &allocator,
		 DataTypeRegistry &registry = DataTypeRegistry::instance());
	virtual ~NodeCore() = default;

	NodeCore(const NodeCore &) = delete;
	NodeCore &operator=(const NodeCore &) = delete;

	Dispatcher &getDispatcher() { return _dispatcher; }
	const Dispatcher &getDispatcher() const { return _dispatcher; }
	Scheduler &getScheduler() { return _scheduler; }
	SystemClock &getSystemClock() { return _clock; }
	PoolAllocator &getAllocator() { return _allocator; }
	DataTypeRegistry &getDataTypeRegistry() { return _registry; }

	MonotonicTime getMonotonicTime() const { return _clock.getMonotonic(); }
	UtcTime getUtcTime() const { return _clock.getUtc(); }

	/* Sets the node id once, 1..127; -ErrInvalidParam otherwise. */
	int setNodeID(NodeID id) { return _dispatcher.setNodeID(id); }
	NodeID getNodeID() const { return _dispatcher.getNodeID(); }
	bool isPassiveMode() const { return _dispatcher.isPassiveMode(); }

	/*
	 * The processing step; never blocks. Takes every received frame (running the handlers of
	 * subscribers, servers and clients), runs the timers that are due, and hands queued frames to
	 * the driver. Returns 0 or -ErrDriver when the driver's select failed.
	 */
	int spinOnce();

	/* Descriptor of data type T from the registry; null when T is not registered. */
	const DataTypeDescriptor *lookup(const char *full_name) const { return _registry.find(full_name); }

	void linkSender(SenderRecord &record, DataTypeKind kind, uint16_t id);
	void unlinkSender(SenderRecord &record);
	bool hasSender(DataTypeKind kind, uint16_t id) const;

private:
	SystemClock &_clock;
	PoolAllocator &_allocator;
	DataTypeRegistry &_registry;
	Dispatcher _dispatcher;
	Scheduler _scheduler;
	SenderRecord *_senders{nullptr};
};

} // namespace uavcan
