/*
 * Keeps the frames waiting for one interface in a singly linked list, highest priority at the
 * head. Items come from createItem(), are placed by insert(), and leave through peek() followed by
 * pop(), which frees them; removeExpired() also reaches those behind the head. The tail pointer
 * spares insert() a walk and must be null exactly when the list is empty.
 */
#include "tx_queue.hpp"

#include <new>

namespace uavcan
{

TxItem *TxQueue::createItem(const CanFrame &frame, MonotonicTime deadline, CanIOFlags flags)
{
	void *block = _allocator.allocate(sizeof(TxItem));

	if (block == nullptr) {
		return nullptr;
	}

	TxItem *item = new (block) TxItem();
	item->deadline = deadline;
	item->frame = frame;
	item->flags = flags;
	return item;
}

void TxQueue::insert(TxItem *item)
{
	_size++;

	if (_tail == nullptr || !item->frame.priorityHigherThan(_tail->frame)) {
		item->next = nullptr;

		if (_tail != nullptr) {
			_tail->next = item;

		} else {
			_head = item;
		}

		_tail = item;
		return;
	}

	TxItem **link = &_head;

	while (!item->frame.priorityHigherThan((*link)->frame)) {
		link = &(*link)->next; // stops at the tail at the latest, which the item beats
	}

	item->next = *link;
	*link = item;
}

TxItem *TxQueue::peek(MonotonicTime now)
{
	while (_head != nullptr && _head->deadline < now) {
		_expired++;
		pop();
	}

	return _head;
}

void TxQueue::pop()
{
	if (_head == nullptr) {
		return;
	}

	TxItem *item = _head;
	_head = item->next;

	if (_head == nullptr) {
		_tail = nullptr;
	}

	_size--;
	destroyItem(item);
}

void TxQueue::removeExpired(MonotonicTime now)
{
	TxItem **link = &_head;
	// Rebuilt during the walk: each kept item becomes the tail, so an emptied queue ends with
	// null.
	_tail = nullptr;

	while (*link != nullptr) {
		TxItem *item = *link;

		if (item->deadline < now) {
			*link = item->next;
			_size--;
			_expired++;
			destroyItem(item);

		} else {
			_tail = item;
			link = &item->next;
		}
	}
}

void TxQueue::clear()
{
	while (_head != nullptr) {
		pop();
	}
}

} // namespace uavcan
