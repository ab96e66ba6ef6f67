/*
 * Assembles a unique id from anonymous allocation messages and answers with a node id taken from a
 * table mirrored in storage. init() fills the table and enters the server's own id before the
 * subscriber starts, so no request meets a half-loaded table. After that handleAllocation() drives
 * everything: it collects parts in _received, echoes the incomplete ones, and passes a complete id
 * to allocate(), which looks it up, or picks a free id and stores it, before respond() broadcasts.
 * _table and _used are indexed directly by node id, so every index must lie within 0 to
 * NodeID::Max.
 */
#include "allocation_server.hpp"

#include <stdio.h>
#include <string.h>

namespace uavcan
{
namespace dynamic_node_id_server
{

using protocol::dynamic_node_id::Allocation;

namespace
{

// The test against this limit is strict: a part arriving exactly this long after the previous one
// still continues the exchange.
constexpr MonotonicDuration FollowupTimeout = MonotonicDuration::fromMSec(Allocation::FOLLOWUP_TIMEOUT_MS);

// The three parts of a unique id in a request, in order.
constexpr uint8_t PartLengths[] = {6, 6, 4};

int hex_digit(char c)
{
	if (c >= '0' && c <= '9') { return c - '0'; }

	if (c >= 'a' && c <= 'f') { return c - 'a' + 10; }

	if (c >= 'A' && c <= 'F') { return c - 'A' + 10; }

	return -1;
}

void to_hex(const uint8_t *bytes, size_t length, char *out)
{
	static const char digits[] = "0123456789abcdef";

	for (size_t i = 0; i < length; i++) {
		out[2 * i] = digits[bytes[i] >> 4];
		out[2 * i + 1] = digits[bytes[i] & 0xF];
	}

	out[2 * length] = '\0';
}

// Plain decimal without padding, so id 42 has the key "42". Entries already in storage are found
// by this form, and changing it would orphan them.
void key_of(uint8_t node_id, char *out, size_t size)
{
	snprintf(out, size, "%u", unsigned(node_id));
}

} // namespace

bool UniqueID::operator==(const UniqueID &o) const
{
	return memcmp(bytes, o.bytes, UniqueIDSize) == 0;
}

bool UniqueID::isZero() const
{
	for (uint8_t b : bytes) {
		if (b != 0) {
			return false;
		}
	}

	return true;
}

void UniqueID::toHex(char *out) const
{
	to_hex(bytes, UniqueIDSize, out);
}

// Parses into a local copy, so out keeps its old value on any failure. For example "4f" gives hi 4
// and lo 15, hence 4 << 4 | 15 = 0x4f.
bool UniqueID::fromHex(const char *text, UniqueID &out)
{
	UniqueID parsed;

	for (size_t i = 0; i < UniqueIDSize; i++) {
		const int hi = hex_digit(text[2 * i]);
		// The second digit is read only after a valid first one. A NUL counts as an invalid digit,
		// so a short text ends the parse without reading past its terminator.
		const int lo = hi < 0 ? -1 : hex_digit(text[2 * i + 1]);

		if (lo < 0) {
			return false;
		}

		parsed.bytes[i] = uint8_t(hi << 4 | lo);
	}

	for (const char *p = text + 2 * UniqueIDSize; *p != '\0'; p++) {
		if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') {
			return false;
		}
	}

	out = parsed;
	return true;
}

const char *traceEventName(TraceEvent event)
{
	switch (event) {
	case TraceEvent::Request: return "Request";

	case TraceEvent::RequestIgnored: return "RequestIgnored";

	case TraceEvent::FollowupTimeout: return "FollowupTimeout";

	case TraceEvent::FollowupResponse: return "FollowupResponse";

	case TraceEvent::AllocationKnown: return "AllocationKnown";

	case TraceEvent::AllocationNew: return "AllocationNew";

	case TraceEvent::NoFreeNodeID: return "NoFreeNodeID";

	case TraceEvent::StorageError: return "StorageError";

	case TraceEvent::AllocationResponse: return "AllocationResponse";
	}

	return "?";
}

// The node, storage, tracer and occupancy monitor are kept by reference or pointer, so they must
// outlive the server.
CentralizedServer::CentralizedServer(NodeCore &node, StorageBackend &storage, EventTracer &tracer,
				     const NodeStatusMonitor *occupancy) :
	_node(node), _storage(storage), _tracer(tracer), _occupancy(occupancy), _sub(node), _pub(node)
{
}

int CentralizedServer::init(const UniqueID &own_unique_id, TransferPriority priority)
{
	const NodeID own = _node.getNodeID();

	if (!own.isUnicast()) {
		return -ErrPassiveMode;
	}

	for (uint8_t id = 1; id <= NodeID::Max; id++) {
		char key[StorageBackend::MaxKeyLength];
		char value[StorageBackend::MaxValueLength];
		key_of(id, key, sizeof(key));
		// A missing, unreadable or malformed entry just leaves the id unused; loading goes on with
		// the next one.
		_used[id] = _storage.get(key, value, sizeof(value)) == 0 && UniqueID::fromHex(value, _table[id]);
	}

	// Writes only when the entry is absent or differs, so a restart with the same unique id costs
	// no storage write.
	if (!_used[own.get()] || _table[own.get()] != own_unique_id) {
		const int result = store(own.get(), own_unique_id);

		if (result < 0) {
			return result;
		}
	}

	int result = _pub.init(priority);

	if (result < 0) {
		return result;
	}

	return _sub.start(bindMethod(this, &CentralizedServer::handleAllocation));
}

// Scans upwards, so if a unique id stands under several node ids the lowest one wins.
NodeID CentralizedServer::findNodeID(const UniqueID &unique_id) const
{
	for (uint8_t id = 1; id <= NodeID::Max; id++) {
		if (_used[id] && _table[id] == unique_id) {
			return NodeID(id);
		}
	}

	return NodeID();
}

bool CentralizedServer::getUniqueID(NodeID node_id, UniqueID &out) const
{
	if (!node_id.isUnicast() || !_used[node_id.get()]) {
		return false;
	}

	out = _table[node_id.get()];
	return true;
}

unsigned CentralizedServer::getNumAllocations() const
{
	unsigned n = 0;

	for (bool used : _used) {
		n += used ? 1 : 0;
	}

	return n;
}

void CentralizedServer::handleAllocation(const ReceivedDataStructure<Allocation> &msg)
{
	if (!msg.isAnonymousTransfer()) {
		return; // another allocator's answer
	}

	// The node's own clock, not the frame's stamp: a driver need not stamp frames, and the
	// processing step runs within a cycle of the arrival.
	const MonotonicTime at = _node.getMonotonicTime();

	// Must come before the part is classified: with the old bytes dropped, a late second part is
	// judged as a first part and ignored.
	if (_received_length > 0 && at - _last_part_at > FollowupTimeout) {
		traceBytes(TraceEvent::FollowupTimeout, _received, _received_length);
		_received_length = 0;
	}

	_last_part_at = at;

	// Which part this is: the first is flagged; the others are told apart by the bytes held.
	const uint8_t expected_part = _received_length == 0 ? 0 : (_received_length == PartLengths[0] ? 1 : 2);
	// The flag must be set for part 0 and clear for the others. With 6 bytes held, part 1 is due
	// and needs 6 unflagged bytes; with 12 held, part 2 needs 4.
	const bool in_order = msg.first_part_of_unique_id == (expected_part == 0) &&
			      msg.unique_id.size() == PartLengths[expected_part];

	if (!in_order) {
		traceBytes(TraceEvent::RequestIgnored, msg.unique_id.data(), msg.unique_id.size());
		return;
	}

	// Cannot overrun _received, because the accepted lengths add up to 6 + 6 + 4 = 16.
	memcpy(_received + _received_length, msg.unique_id.data(), msg.unique_id.size());
	_received_length = uint8_t(_received_length + msg.unique_id.size());
	traceBytes(TraceEvent::Request, _received, _received_length);

	if (_received_length < UniqueIDSize) {
		respond(0, _received, _received_length);
		traceBytes(TraceEvent::FollowupResponse, _received, _received_length);
		return;
	}

	UniqueID unique_id;
	memcpy(unique_id.bytes, _received, UniqueIDSize);
	// Cleared before allocating, so the next exchange can start even when allocate() returns
	// without answering.
	_received_length = 0;
	allocate(unique_id, msg.node_id);
}

void CentralizedServer::allocate(const UniqueID &unique_id, uint8_t preferred)
{
	NodeID id = findNodeID(unique_id);

	if (id.isUnicast()) {
		traceEntry(TraceEvent::AllocationKnown, id.get(), unique_id);

	} else {
		const uint8_t free_id = findFree(preferred);

		if (free_id == 0) {
			char hex[2 * UniqueIDSize + 1];
			unique_id.toHex(hex);
			trace(TraceEvent::NoFreeNodeID, hex);
			return;
		}

		if (store(free_id, unique_id) < 0) {
			return; // unanswered: the node asks again
		}

		id = NodeID(free_id);
		traceEntry(TraceEvent::AllocationNew, free_id, unique_id);
	}

	respond(id.get(), unique_id.bytes, UniqueIDSize);
	traceEntry(TraceEvent::AllocationResponse, id.get(), unique_id);
}

bool CentralizedServer::isFree(uint8_t node_id) const
{
	return !_used[node_id] && node_id != _node.getNodeID().get() &&
	       (_occupancy == nullptr || !_occupancy->isNodeKnown(NodeID(node_id)));
}

// Returns 0 when nothing is free. With 42 preferred and taken it tries 43 up to 125, then 41 down
// to 1; a preference of 0 or 127 starts at 125, which leaves the downward search from 124.
uint8_t CentralizedServer::findFree(uint8_t preferred) const
{
	const uint8_t start = (preferred >= 1 && preferred <= MaxAllocatableNodeID) ? preferred : MaxAllocatableNodeID;

	for (unsigned id = start; id <= MaxAllocatableNodeID; id++) {
		if (isFree(uint8_t(id))) {
			return uint8_t(id);
		}
	}

	for (unsigned id = start - 1; id >= 1; id--) {
		if (isFree(uint8_t(id))) {
			return uint8_t(id);
		}
	}

	return 0;
}

int CentralizedServer::store(uint8_t node_id, const UniqueID &unique_id)
{
	char key[StorageBackend::MaxKeyLength];
	char value[2 * UniqueIDSize + 1];
	key_of(node_id, key, sizeof(key));
	unique_id.toHex(value);

	// Storage comes first: if it fails, the table in memory stays unchanged and the id remains
	// free for a later request.
	if (_storage.set(key, value) < 0) {
		trace(TraceEvent::StorageError, key);
		return -ErrFailure;
	}

	_table[node_id] = unique_id;
	_used[node_id] = true;
	return 0;
}

void CentralizedServer::respond(uint8_t node_id, const uint8_t *unique_id, size_t length)
{
	Allocation msg;
	// Node id 0 marks an answer to an incomplete unique id.
	msg.node_id = node_id;
	msg.first_part_of_unique_id = false;
	msg.unique_id.assign(unique_id, length);
	(void)_pub.broadcast(msg);
}

void CentralizedServer::traceBytes(TraceEvent event, const uint8_t *bytes, size_t length)
{
	char hex[2 * UniqueIDSize + 1];
	// Ignored parts come here with the length they had in the message, so the clamp keeps the text
	// within hex.
	to_hex(bytes, length > UniqueIDSize ? UniqueIDSize : length, hex);
	trace(event, hex);
}

void CentralizedServer::traceEntry(TraceEvent event, uint8_t node_id, const UniqueID &unique_id)
{
	// Room for the id, a space, 32 digits and the NUL; "125 " puts the digits at offset 4.
	char text[4 + 1 + 2 * UniqueIDSize + 1];
	const int n = snprintf(text, sizeof(text), "%u ", unsigned(node_id));
	unique_id.toHex(text + n);
	trace(event, text);
}

} // namespace dynamic_node_id_server
} // namespace uavcan
