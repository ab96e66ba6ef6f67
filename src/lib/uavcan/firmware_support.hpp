/*
 * What the firmware adds to the DroneCAN library: the node's memory pool, made safe for any
 * context by masking interrupts around its list changes, and the start-up registration of the
 * data types.
 */
#pragma once

#include "data_type_registry.hpp"
#include "pool_allocator.hpp"
#include "transport/pool_block.hpp"

#include <vyr/irq.h>

namespace uavcan_node
{

/* Masks interrupts for its lifetime. */
using AllocatorSynchronizer = vyr::IrqGuard;

/*
 * The node's pool: 48-byte blocks, planned for 250 and never more than 500 (24000 bytes).
 * Destroying it with blocks still in use reports them: "UAVCAN LEAKS MEMORY: %u BLOCKS (%u BYTES)
 * LOST".
 */
class Allocator : public uavcan::HeapPoolAllocator<uavcan::MemPoolBlockSize, AllocatorSynchronizer>
{
public:
	static constexpr uint16_t CapacitySoftLimit = 250;
	static constexpr uint16_t CapacityHardLimit = 500;

	Allocator() : HeapPoolAllocator(CapacitySoftLimit, CapacityHardLimit) {}
	~Allocator() override;
};

/*
 * Registers every data type the firmware uses. Called once when the firmware starts; a failure
 * is a build defect, so it logs "Type reg failed" and stops the firmware.
 */
void registerDataTypes(uavcan::DataTypeRegistry &registry = uavcan::DataTypeRegistry::instance());

} // namespace uavcan_node
