/*
 * Reassembly of incoming transfers, one state per (transfer type, data type id, source node).
 *
 * Rules (a frame that breaks one is dropped and counted as a transfer error):
 * - A transfer begins with a start frame. Its transfer id must not lie behind the one expected
 *   next from that source (more than half the 5-bit range back: a stale or repeated transfer),
 *   unless the source has sent no start frame for the time-out, after which anything goes.
 * - A multi-frame transfer's first frame begins with the transfer CRC (low byte first); every
 *   following frame carries the same transfer id and the toggle bit alternates from 0. A wrong
 *   toggle drops the transfer; a frame without a transfer in progress is a missing start.
 * - The CRC over the data type signature and the payload must match at the end frame.
 * - A new start frame abandons an unfinished transfer; an unfinished transfer is also dropped
 *   once the time-out since its start frame has passed.
 * - While a state is fresh it stays with the interface its last transfer came on; the same
 *   frames arriving over another (redundant) interface are ignored without an error.
 *
 * Every state and every 40-byte piece of a multi-frame payload is one pool block.
 */
#pragma once

#include <stdint.h>

#include "crc16.hpp"
#include "frame.hpp"
#include "pool_block.hpp"
#include "../pool_allocator.hpp"
#include "../time.hpp"

namespace uavcan
{

struct RxFrameInfo {
	MonotonicTime ts_monotonic{};
	UtcTime ts_utc{};
	uint8_t iface_index{0};
};

/* A transfer that has just completed; payload is valid until the next frame is processed. */
struct CompletedTransfer {
	const uint8_t *payload{nullptr};
	uint16_t payload_len{0};
	MonotonicTime ts_monotonic{}; // of the first frame
	UtcTime ts_utc{};             // of the first frame
	uint8_t iface_index{0};
};

class TransferReceivers
{
public:
	enum class Result {
		Incomplete,  // frame taken; the transfer goes on
		Complete,    // out holds a whole transfer
		Ignored,     // a duplicate from another interface
		Error,       // the frame or its transfer was dropped (a transfer error)
		OutOfMemory, // no pool block for the state or the payload
	};

	TransferReceivers(PoolAllocator &allocator, MonotonicDuration timeout) : _allocator(allocator), _timeout(timeout) {}
	~TransferReceivers() { clear(); }

	TransferReceivers(const TransferReceivers &) = delete;
	TransferReceivers &operator=(const TransferReceivers &) = delete;

	/*
	 * Takes frame f (addressed to this node, not anonymous) of a data type whose payload is at
	 * most max_payload_len bytes and whose transfer CRC starts from crc_seed. A multi-frame
	 * payload is gathered into scratch (at least max_payload_len bytes) when it completes.
	 */
	Result accept(const Frame &f, const RxFrameInfo &info, uint16_t max_payload_len, TransferCRC crc_seed,
		      uint8_t *scratch, CompletedTransfer &out);

	/* Unfinished transfers ended by a new start frame since the last call (transfer errors). */
	unsigned takeAbandoned()
	{
		const unsigned n = _abandoned;
		_abandoned = 0;
		return n;
	}

	/* Removes states idle for longer than the time-out; returns how many unfinished transfers went. */
	unsigned removeStale(MonotonicTime now);

	void clear();

	unsigned size() const { return _count; }
	MonotonicDuration timeout() const { return _timeout; }

private:
	struct Buffer;
	struct State;

	State *find(const Frame &f);
	State *create(const Frame &f);
	void releaseBuffer(State &s);
	Result append(State &s, const uint8_t *data, uint8_t len, uint16_t max_payload_len);
	void gather(const State &s, uint8_t *out) const;

	PoolAllocator &_allocator;
	const MonotonicDuration _timeout;
	State *_head{nullptr};
	unsigned _count{0};
	unsigned _abandoned{0};
};

} // namespace uavcan
