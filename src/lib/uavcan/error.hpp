/*
 * Error numbers of the DroneCAN library. Functions return 0 (or a count) on success and the
 * negated number on failure, e.g. -ErrInvalidParam.
 */
#pragma once

namespace uavcan
{

enum Error {
	ErrFailure = 1,          // an operation failed for a reason not listed here
	ErrInvalidParam = 2,     // an argument out of range (e.g. a node id outside 1..127)
	ErrMemory = 3,           // the memory pool is exhausted
	ErrDriver = 4,           // the CAN driver reported an error
	ErrUnknownDataType = 5,  // the data type is not in the registry
	ErrRegistryFrozen = 6,   // the registry no longer takes registrations
	ErrConflict = 7,         // another data type already has that name or id
	ErrPassiveMode = 8,      // the node has no node id and cannot send this
	ErrTransferTooLong = 9,  // the payload does not fit a transfer of this kind
	ErrNotStarted = 10,      // the object (or its node) has not been started
	ErrBadPayload = 11,      // received bytes do not form a value of the data type
	ErrRegistryFull = 12,    // no room left in the registry
};

} // namespace uavcan
