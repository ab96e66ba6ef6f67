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
	TxItem **link = &_head;

	while (*link != nullptr && !item->frame.priorityHigherThan((*link)->frame)) {
		link = &(*link)->next;
	}

	item->next = *link;
	*link = item;
	_size++;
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
	_size--;
	destroyItem(item);
}

void TxQueue::removeExpired(MonotonicTime now)
{
	TxItem **link = &_head;

	while (*link != nullptr) {
		TxItem *item = *link;

		if (item->deadline < now) {
			*link = item->next;
			_size--;
			_expired++;
			destroyItem(item);

		} else {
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
