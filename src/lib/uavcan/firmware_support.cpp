// Reports blocks still in use when the node's pool is destroyed, and halts the firmware when data
// types fail to register.
#define MODULE_NAME "uavcan"

#include "firmware_support.hpp"

#include <stdlib.h>
#include <vyr_common/log.h>

namespace uavcan_node
{

Allocator::~Allocator()
{
	// Counted here because the base pool's own destructor runs after this body.
	const unsigned leaked = getNumAllocatedBlocks();

	if (leaked > 0) {
		VYR_ERR("UAVCAN LEAKS MEMORY: %u BLOCKS (%u BYTES) LOST", leaked, unsigned(leaked * uavcan::MemPoolBlockSize));
	}
}

void registerDataTypes(uavcan::DataTypeRegistry &registry)
{
	if (uavcan::registerGeneratedDataTypes(registry) < 0) {
		VYR_PANIC("Type reg failed");
		abort();
	}
}

} // namespace uavcan_node
