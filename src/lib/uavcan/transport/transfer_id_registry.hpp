/*
 * Transfer id counters of outgoing transfers, one per (transfer type, data type id,
 * destination node); 0 is the destination of broadcasts. A counter is one pool block, created
 * when first used and removed after it has been idle longer than the receivers' time-out (a
 * receiver accepts any transfer id by then, so restarting at 0 is safe).
 */
#pragma once

#include <stdint.h>

#include "pool_block.hpp"
#include "transfer.hpp"
#include "../pool_allocator.hpp"
#include "../time.hpp"

namespace uavcan
{

class TransferIDRegistry
{
public:
	TransferIDRegistry(PoolAllocator &allocator, MonotonicDuration lifetime) : _allocator(allocator), _lifetime(lifetime) {}
	~TransferIDRegistry() { clear(); }

	TransferIDRegistry(const TransferIDRegistry &) = delete;
	TransferIDRegistry &operator=(const TransferIDRegistry &) = delete;

	/*
	 * Gives the transfer id to use now and advances the counter. -ErrMemory when a new counter
	 * finds no pool block.
	 */
	int next(TransferType type, uint16_t data_type_id, NodeID destination, MonotonicTime now, TransferID &out);

	/* Removes counters idle since before now minus the lifetime. */
	void removeIdle(MonotonicTime now);

	void clear();
	unsigned size() const { return _count; }

private:
	struct Entry {
		Entry *next{nullptr};
		MonotonicTime last_used{};
		uint16_t data_type_id{0};
		uint8_t type{0};
		uint8_t destination{0};
		uint8_t transfer_id{0};
	};
	static_assert(sizeof(Entry) <= MemPoolBlockSize, "a counter must fit one pool block");

	PoolAllocator &_allocator;
	const MonotonicDuration _lifetime;
	Entry *_head{nullptr};
	unsigned _count{0};
};

} // namespace uavcan
