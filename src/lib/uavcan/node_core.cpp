/*
 * Runs the node's processing step and keeps an intrusive list of the data types it sends. The list
 * links the callers' own records, so linking allocates nothing, and a linked record must be
 * unlinked before it goes out of scope.
 */
#include "node_core.hpp"

namespace uavcan
{

NodeCore::NodeCore(CanDriver &driver, SystemClock &clock, PoolAllocator &allocator, DataTypeRegistry &registry) :
	_clock(clock), _allocator(allocator), _registry(registry),
	_dispatcher(driver, allocator, clock),
	_scheduler(clock)
{
}

int NodeCore::spinOnce()
{
	// A driver error is only returned at the end: timers still run and queued frames are still
	// flushed.
	const int result = _dispatcher.spinOnce();
	_scheduler.pollTimers(_clock.getMonotonic());
	// Flushed last, so that frames queued by handlers and timers can leave in this same step.
	_dispatcher.flush();
	return result;
}

void NodeCore::linkSender(SenderRecord &record, DataTypeKind kind, uint16_t id)
{
	if (record._sender_linked) {
		return;
	}

	record._sender_kind = kind;
	record._sender_id = id;
	record._next_sender = _senders;
	_senders = &record;
	record._sender_linked = true;
}

void NodeCore::unlinkSender(SenderRecord &record)
{
	if (!record._sender_linked) {
		return;
	}

	// at points to the link that holds the record, so removing the head needs no special case.
	for (SenderRecord **at = &_senders; *at != nullptr; at = &(*at)->_next_sender) {
		if (*at == &record) {
			*at = record._next_sender;
			break;
		}
	}

	record._next_sender = nullptr;
	record._sender_linked = false;
}

bool NodeCore::hasSender(DataTypeKind kind, uint16_t id) const
{
	for (const SenderRecord *r = _senders; r != nullptr; r = r->_next_sender) {
		if (r->_sender_kind == kind && r->_sender_id == id) {
			return true;
		}
	}

	return false;
}

} // namespace uavcan
