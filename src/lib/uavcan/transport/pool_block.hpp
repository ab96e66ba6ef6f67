/*
 * The block size of the DroneCAN memory pool. Every object the library takes from the pool is at
 * most this large; a pool given to a node must serve blocks of at least this size.
 */
#pragma once

#include <stddef.h>

namespace uavcan
{

constexpr size_t MemPoolBlockSize = 48;

} // namespace uavcan
