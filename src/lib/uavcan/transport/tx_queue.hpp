/*
 * Frames waiting for one CAN interface, in bus arbitration order (frames with equal ids keep
 * their order, so the frames of a transfer go out in sequence). Each waiting frame is one pool
 * block; a frame whose transmit deadline has passed is dropped instead of sent.
 */
#pragma once

#include "../driver.hpp"
#include "../pool_allocator.hpp"
#include "pool_block.hpp"

namespace uavcan
{

struct TxItem {
	TxItem *next{nullptr};
	MonotonicTime deadline{};
	CanFrame frame{};
	CanIOFlags flags{0};
};
static_assert(sizeof(TxItem) <= MemPoolBlockSize, "a queued frame must fit one pool block");

class TxQueue
{
public:
	explicit TxQueue(PoolAllocator &allocator) : _allocator(allocator) {}
	~TxQueue() { clear(); }

	TxQueue(const TxQueue &) = delete;
	TxQueue &operator=(const TxQueue &) = delete;

	/* A free item for frame, not yet queued; null when the pool is exhausted. */
	TxItem *createItem(const CanFrame &frame, MonotonicTime deadline, CanIOFlags flags);

	/* Gives back an item that was never queued. */
	void destroyItem(TxItem *item) { item->~TxItem(); _allocator.deallocate(item); }

	/*
	 * Queues an item behind every item of equal or higher priority. The frames of one transfer
	 * share an id, so they usually go straight behind the tail.
	 */
	void insert(TxItem *item);

	/* The next frame to send, after dropping those whose deadline lies before now; null if none. */
	TxItem *peek(MonotonicTime now);

	/* Removes and frees the head (after it was sent, or refused by the driver). */
	void pop();

	/* Drops every expired item anywhere in the queue. */
	void removeExpired(MonotonicTime now);

	void clear();

	bool empty() const { return _head == nullptr; }
	unsigned size() const { return _size; }

	/* Frames dropped because their deadline passed. */
	uint64_t getExpiredCount() const { return _expired; }

private:
	PoolAllocator &_allocator;
	TxItem *_head{nullptr};
	TxItem *_tail{nullptr};
	unsigned _size{0};
	uint64_t _expired{0};
};

} // namespace uavcan
