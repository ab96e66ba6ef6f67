/*
 * Hands out transfer ids from a singly linked list of pool-allocated counters, searched linearly
 * by type, data type id and destination. next() puts a missing counter at the head and stamps the
 * time on each use; removeIdle() unlinks and frees by that stamp.
 */
#include "transfer_id_registry.hpp"

#include <new>

#include "../error.hpp"

namespace uavcan
{

int TransferIDRegistry::next(TransferType type, uint16_t data_type_id, NodeID destination, MonotonicTime now,
			     TransferID &out)
{
	Entry *e = _head;

	while (e != nullptr && !(e->data_type_id == data_type_id && e->type == uint8_t(type)
				 && e->destination == destination.get())) {
		e = e->next;
	}

	if (e == nullptr) {
		void *block = _allocator.allocate(sizeof(Entry));

		if (block == nullptr) {
			return -ErrMemory;
		}

		e = new (block) Entry();
		e->data_type_id = data_type_id;
		e->type = uint8_t(type);
		e->destination = destination.get();
		e->next = _head;
		_head = e;
		_count++;
	}

	out = TransferID(e->transfer_id);
	// The caller gets the value from before this step, so a new counter yields 0; after 31 the
	// mask wraps it to 0.
	e->transfer_id = uint8_t((e->transfer_id + 1) & TransferID::Max);
	e->last_used = now;
	return 0;
}

void TransferIDRegistry::removeIdle(MonotonicTime now)
{
	Entry **link = &_head;

	while (*link != nullptr) {
		Entry *e = *link;

		if (now >= e->last_used && (now - e->last_used) > _lifetime) {
			*link = e->next;
			e->~Entry();
			_allocator.deallocate(e);
			_count--;

		} else {
			link = &e->next;
		}
	}
}

void TransferIDRegistry::clear()
{
	while (_head != nullptr) {
		Entry *e = _head;
		_head = e->next;
		e->~Entry();
		_allocator.deallocate(e);
	}

	_count = 0;
}

} // namespace uavcan
