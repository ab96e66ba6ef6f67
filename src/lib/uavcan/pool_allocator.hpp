/*
 * Memory of the DroneCAN library: every dynamic object (queued frames, reassembly state and
 * buffers, pending service calls, transfer-id counters) is one fixed-size block from a pool.
 *
 * HeapPoolAllocator takes blocks from the heap as they are first needed, up to a hard capacity,
 * and keeps freed blocks for reuse ("reserved"); shrink() gives idle reserved blocks back to the
 * heap. The soft capacity is the size the pool is planned for and the figure users read with
 * getBlockCapacity(); only the hard capacity refuses blocks.
 *
 * Sync is a scope guard type: its constructor is taken around every change of the pool's lists
 * (e.g. one that masks interrupts, which makes the pool usable from any context). The heap itself
 * is called outside it.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

namespace uavcan
{

class PoolAllocator
{
public:
	virtual ~PoolAllocator() = default;

	/* One block for an object of size bytes; null when size exceeds the block or none is left. */
	virtual void *allocate(size_t size) = 0;

	/* Returns a block from allocate() (null is ignored). */
	virtual void deallocate(const void *ptr) = 0;

	virtual uint16_t getBlockCapacity() const = 0;
};

/* A scope guard that does nothing: for pools used from one context only. */
struct NoSync {
	NoSync() {}
	~NoSync() {} // user-provided, so a guard object is not an "unused variable"
};

template<size_t BlockSize, typename Sync = NoSync>
class HeapPoolAllocator : public PoolAllocator
{
public:
	static constexpr size_t BlockSizeBytes = BlockSize;

	HeapPoolAllocator(uint16_t capacity_soft, uint16_t capacity_hard) :
		_capacity_soft(capacity_soft), _capacity_hard(capacity_hard) {}

	~HeapPoolAllocator() override
	{
		// Blocks still allocated are lost (the owner reports them); the free list goes back.
		releaseFree();
	}

	HeapPoolAllocator(const HeapPoolAllocator &) = delete;
	HeapPoolAllocator &operator=(const HeapPoolAllocator &) = delete;

	void *allocate(size_t size) override
	{
		if (size > BlockSize) {
			return nullptr;
		}

		{
			Sync guard;

			if (_free != nullptr) {
				Node *node = _free;
				_free = node->next;
				_allocated++;
				return node;
			}

			if (_reserved >= _capacity_hard) {
				return nullptr;
			}

			_reserved++; // hold the place while the heap is asked outside the guard
		}

		void *block = malloc(BlockSize);

		Sync guard;

		if (block == nullptr) {
			_reserved--;
			return nullptr;
		}

		_allocated++;
		return block;
	}

	void deallocate(const void *ptr) override
	{
		if (ptr == nullptr) {
			return;
		}

		Node *node = static_cast<Node *>(const_cast<void *>(ptr));
		Sync guard;
		node->next = _free;
		_free = node;
		_allocated--;
	}

	uint16_t getBlockCapacity() const override { return _capacity_soft; }
	uint16_t getBlockCapacityHardLimit() const { return _capacity_hard; }

	/* Blocks taken from the heap (allocated or kept for reuse). */
	uint16_t getNumReservedBlocks() const { Sync guard; return _reserved; }

	/* Blocks in use. */
	uint16_t getNumAllocatedBlocks() const { Sync guard; return _allocated; }

	/* Gives every reserved block not in use back to the heap. */
	void shrink() { releaseFree(); }

private:
	struct Node {
		Node *next;
	};
	static_assert(BlockSize >= sizeof(Node), "a block must hold the free-list link");

	void releaseFree()
	{
		Node *list;
		{
			Sync guard;
			list = _free;
			_free = nullptr;

			for (Node *n = list; n != nullptr; n = n->next) {
				_reserved--;
			}
		}

		while (list != nullptr) {
			Node *next = list->next;
			free(list);
			list = next;
		}
	}

	const uint16_t _capacity_soft;
	const uint16_t _capacity_hard;
	Node *_free{nullptr};
	uint16_t _reserved{0};
	uint16_t _allocated{0};
};

} // namespace uavcan
