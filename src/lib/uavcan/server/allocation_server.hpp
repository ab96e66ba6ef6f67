/*
 * Centralised dynamic node-ID allocation: the server side of uavcan.protocol.dynamic_node_id.
 *
 * A node without an id broadcasts its 16-byte unique id anonymously in three parts (6, 6 and 4
 * bytes, the first flagged first_part_of_unique_id, each within FOLLOWUP_TIMEOUT_MS of the one
 * before). The server answers each of the first two parts with the bytes it holds so far, and the
 * last with the whole unique id and the node id it allocates. A request out of order, or a part
 * of the wrong length, is ignored; the server starts over when 500 ms pass without a part.
 *
 * The table maps node ids to unique ids. A unique id already in it gets its node id again (after
 * a restart of the node or of the server alike); a new one gets the preferred id when free, else
 * the nearest free id above it up to 125, else the nearest below. No preference means 125 and
 * down. An id is free when the table does not hold it, it is not the server's own, and no node
 * with that id was heard on the bus (when a node status monitor is given). The table lives in a
 * storage back end, one key per node id (decimal) holding the unique id as 32 hexadecimal digits;
 * an entry is stored before the answer goes out, so an answered allocation survives a restart.
 * The server's own unique id is the entry of its own node id.
 *
 * Every step is reported to an event tracer. Runs in the node's processing step; no allocation.
 */
#pragma once

#include "../protocol/node_status_monitor.hpp"
#include "../publisher.hpp"
#include "../subscriber.hpp"

#include <uavcan/protocol/dynamic_node_id/Allocation.hpp>

#include <stddef.h>
#include <stdint.h>

namespace uavcan
{
namespace dynamic_node_id_server
{

static constexpr size_t UniqueIDSize = 16;

struct UniqueID {
	uint8_t bytes[UniqueIDSize] {};

	bool operator==(const UniqueID &o) const;
	bool operator!=(const UniqueID &o) const { return !(*this == o); }
	bool isZero() const;

	/* 32 lowercase hexadecimal digits and a terminating NUL into out (at least 33 bytes). */
	void toHex(char *out) const;
	/* From exactly 32 hexadecimal digits (trailing white space allowed); false otherwise. */
	static bool fromHex(const char *text, UniqueID &out);
};

/* Key-value store of the allocation table. Keys are short names; values short texts. */
class StorageBackend
{
public:
	static constexpr size_t MaxKeyLength = 32;
	static constexpr size_t MaxValueLength = 64;

	virtual ~StorageBackend() = default;

	/* The value of key into out (NUL-terminated, at most size - 1 characters): 0, or -ErrFailure
	 * when the key has no value or cannot be read. */
	virtual int get(const char *key, char *out, size_t size) = 0;

	/* Stores value under key, replacing an older one: 0 or -ErrFailure. */
	virtual int set(const char *key, const char *value) = 0;
};

enum class TraceEvent : uint8_t {
	Request,            // a part accepted: the unique id bytes received so far
	RequestIgnored,     // a part out of order or of the wrong length: its bytes
	FollowupTimeout,    // the bytes of an exchange dropped after a silence
	FollowupResponse,   // answered a part with the bytes so far
	AllocationKnown,    // node id and unique id found in the table
	AllocationNew,      // node id and unique id entered into the table
	NoFreeNodeID,       // the unique id that got no node id
	StorageError,       // the key that could not be stored
	AllocationResponse, // answered with the node id: node id and unique id
};

/* The event's name as the trace writes it. */
const char *traceEventName(TraceEvent event);

class EventTracer
{
public:
	virtual ~EventTracer() = default;
	/* One event with its argument as text (see TraceEvent). */
	virtual void onEvent(TraceEvent event, const char *argument) = 0;
};

class CentralizedServer
{
public:
	static constexpr uint8_t MaxAllocatableNodeID = 125;

	/* occupancy: nodes heard on the bus are never handed out (may be null). */
	CentralizedServer(NodeCore &node, StorageBackend &storage, EventTracer &tracer,
			  const NodeStatusMonitor *occupancy = nullptr);

	/*
	 * Loads the table, enters own_unique_id under the node's own id when it is not there, and
	 * starts answering at the given priority. 0, -ErrPassiveMode (the node has no id),
	 * -ErrFailure (the own entry could not be stored), or a publisher or subscriber error.
	 */
	int init(const UniqueID &own_unique_id, TransferPriority priority = TransferPriority::OneHigherThanLowest);

	/* The node id the table gives unique_id; invalid when none. */
	NodeID findNodeID(const UniqueID &unique_id) const;
	/* The unique id the table holds for node_id; false when none. */
	bool getUniqueID(NodeID node_id, UniqueID &out) const;
	unsigned getNumAllocations() const;

private:
	void handleAllocation(const ReceivedDataStructure<protocol::dynamic_node_id::Allocation> &msg);
	void allocate(const UniqueID &unique_id, uint8_t preferred);
	bool isFree(uint8_t node_id) const;
	uint8_t findFree(uint8_t preferred) const;
	int store(uint8_t node_id, const UniqueID &unique_id);
	void respond(uint8_t node_id, const uint8_t *unique_id, size_t length);
	void trace(TraceEvent event, const char *argument) { _tracer.onEvent(event, argument); }
	void traceBytes(TraceEvent event, const uint8_t *bytes, size_t length);
	void traceEntry(TraceEvent event, uint8_t node_id, const UniqueID &unique_id);

	NodeCore &_node;
	StorageBackend &_storage;
	EventTracer &_tracer;
	const NodeStatusMonitor *_occupancy;
	Subscriber<protocol::dynamic_node_id::Allocation> _sub;
	Publisher<protocol::dynamic_node_id::Allocation> _pub;

	UniqueID _table[NodeID::Max + 1] {};
	bool _used[NodeID::Max + 1] {};

	// The exchange in progress.
	uint8_t _received[UniqueIDSize] {};
	uint8_t _received_length{0};
	MonotonicTime _last_part_at{};
};

} // namespace dynamic_node_id_server
} // namespace uavcan
