/*
 * Puts incoming frames together into transfers, using a linked list of states that each own a
 * chain of payload pieces, all taken from the pool. accept() finds or creates the state, checks
 * the frame against its time, interface, transfer id and toggle, and then either hands out a
 * single frame's payload directly or feeds the CRC and append() until the end frame, when gather()
 * copies the pieces to scratch. releaseBuffer() makes a state idle and must run before the state
 * is freed, since only the state points to its pieces.
 */
#include "transfer_receiver.hpp"

#include <new>
#include <string.h>

namespace uavcan
{

struct TransferReceivers::Buffer {
	static constexpr size_t Capacity = MemPoolBlockSize - sizeof(void *);
	Buffer *next{nullptr};
	uint8_t data[Capacity];
};

struct TransferReceivers::State {
	State *next{nullptr};
	Buffer *buffer{nullptr};
	MonotonicTime last_start{};  // monotonic time of the last start frame
	UtcTime start_utc{};         // UTC time of the current transfer's start frame
	uint16_t data_type_id{0};
	uint16_t payload_len{0};
	uint16_t crc_expected{0};
	uint16_t crc_running{0};
	uint8_t src{0};
	uint8_t type{0};
	uint8_t iface{0};
	uint8_t tid{0};              // idle: the transfer id expected next; in progress: the current one
	bool in_progress{false};
	bool next_toggle{false};
};

TransferReceivers::State *TransferReceivers::find(const Frame &f)
{
	State **link = &_head;

	while (*link != nullptr) {
		State *s = *link;

		if (s->src == f.src.get() && s->data_type_id == f.data_type_id && s->type == uint8_t(f.type)) {
			if (link != &_head) {
				// Move to the front: the busiest sources are found first.
				*link = s->next;
				s->next = _head;
				_head = s;
			}

			return s;
		}

		link = &s->next;
	}

	return nullptr;
}

TransferReceivers::State *TransferReceivers::create(const Frame &f)
{
	static_assert(sizeof(State) <= MemPoolBlockSize, "a receiver state must fit one pool block");
	static_assert(sizeof(Buffer) <= MemPoolBlockSize, "a payload piece must fit one pool block");
	void *block = _allocator.allocate(sizeof(State));

	if (block == nullptr) {
		return nullptr;
	}

	State *s = new (block) State();
	s->src = f.src.get();
	s->data_type_id = f.data_type_id;
	s->type = uint8_t(f.type);
	s->next = _head;
	_head = s;
	_count++;
	return s;
}

void TransferReceivers::releaseBuffer(State &s)
{
	Buffer *b = s.buffer;

	while (b != nullptr) {
		Buffer *next = b->next;
		b->~Buffer();
		_allocator.deallocate(b);
		b = next;
	}

	s.buffer = nullptr;
	s.payload_len = 0;
	s.in_progress = false;
}

TransferReceivers::Result TransferReceivers::append(State &s, const uint8_t *data, uint8_t len, uint16_t max_payload_len)
{
	if (size_t(s.payload_len) + len > max_payload_len) {
		return Result::Error; // longer than any value of the data type
	}

	Buffer **link = &s.buffer;
	size_t offset = s.payload_len;

	// With a Capacity of 40 and 45 bytes stored, writing goes on at offset 5 of the second piece.
	// At exactly 40 the walk stops at the first piece's null next with offset 0, and the loop
	// below allocates there.
	while (offset >= Buffer::Capacity) {
		link = &(*link)->next;
		offset -= Buffer::Capacity;
	}

	for (uint8_t i = 0; i < len; i++) {
		if (*link == nullptr) {
			void *block = _allocator.allocate(sizeof(Buffer));

			if (block == nullptr) {
				// Pieces linked so far stay in the chain and payload_len is unchanged; accept()
				// releases the whole chain on any result but Incomplete.
				return Result::OutOfMemory;
			}

			*link = new (block) Buffer();
		}

		(*link)->data[offset++] = data[i];

		if (offset == Buffer::Capacity) {
			link = &(*link)->next;
			offset = 0;
		}
	}

	s.payload_len = uint16_t(s.payload_len + len);
	return Result::Incomplete;
}

void TransferReceivers::gather(const State &s, uint8_t *out) const
{
	size_t left = s.payload_len;

	for (const Buffer *b = s.buffer; b != nullptr && left > 0; b = b->next) {
		const size_t n = left < Buffer::Capacity ? left : Buffer::Capacity;
		memcpy(out, b->data, n);
		out += n;
		left -= n;
	}
}

TransferReceivers::Result TransferReceivers::accept(const Frame &f, const RxFrameInfo &info, uint16_t max_payload_len,
		TransferCRC crc_seed, uint8_t *scratch, CompletedTransfer &out)
{
	State *s = find(f);

	if (s == nullptr) {
		if (!f.start) {
			return Result::Error; // a continuation of a transfer whose start was never seen
		}

		s = create(f);

		if (s == nullptr) {
			return Result::OutOfMemory;
		}
	}

	// False for a new state, whose last_start is still zero, and for a timestamp before
	// last_start. A start frame is then taken whatever its transfer id or interface.
	const bool fresh = !s->last_start.isZero() && info.ts_monotonic >= s->last_start
			   && (info.ts_monotonic - s->last_start) <= _timeout;

	if (fresh && info.iface_index != s->iface) {
		return Result::Ignored;
	}

	if (!f.start) {
		if (!s->in_progress || !fresh) {
			releaseBuffer(*s); // a missing start, or the rest of a transfer that timed out
			return Result::Error;
		}

		if (f.transfer_id.get() != s->tid) {
			return Result::Error; // a frame of another transfer; the current one goes on
		}

		if (f.toggle != s->next_toggle) {
			releaseBuffer(*s);
			return Result::Error;
		}

		TransferCRC crc(s->crc_running);
		crc.add(f.payload, f.payload_len);
		s->crc_running = crc.get();

		const Result appended = append(*s, f.payload, f.payload_len, max_payload_len);

		if (appended != Result::Incomplete) {
			releaseBuffer(*s);
			return appended;
		}

		s->next_toggle = !s->next_toggle;

		if (!f.end) {
			return Result::Incomplete;
		}

		const bool crc_ok = s->crc_running == s->crc_expected;

		if (crc_ok) {
			// The copy has to come before releaseBuffer() below, which frees the pieces and zeroes
			// payload_len.
			gather(*s, scratch);
			out.payload = scratch;
			out.payload_len = s->payload_len;
			out.ts_monotonic = s->last_start;
			out.ts_utc = s->start_utc;
			out.iface_index = s->iface;
		}

		releaseBuffer(*s);
		TransferID next(s->tid);
		next.increment();
		s->tid = next.get();
		return crc_ok ? Result::Complete : Result::Error;
	}

	// A start frame.
	if (fresh && TransferID(s->tid).forwardDistance(f.transfer_id) >= 16) {
		// After transfer 0 the state expects 1, so a repeated 0 is (0 - 1) & 31 = 31 steps ahead
		// and is refused. Distances 0 to 15 pass, so transfers lost in between do no harm.
		return Result::Error; // stale: behind the transfer id expected next
	}

	if (s->in_progress) {
		_abandoned++; // a new start ends the unfinished transfer
	}

	releaseBuffer(*s);
	s->iface = info.iface_index;
	s->last_start = info.ts_monotonic;
	s->start_utc = info.ts_utc;
	s->tid = f.transfer_id.get();

	if (f.end) {
		TransferID next(s->tid);
		next.increment();
		s->tid = next.get();
		// A single-frame transfer carries no CRC and needs no buffer: the payload pointer refers
		// to f itself and lasts only as long as the caller's frame.
		out.payload = f.payload;
		out.payload_len = f.payload_len;
		out.ts_monotonic = info.ts_monotonic;
		out.ts_utc = info.ts_utc;
		out.iface_index = info.iface_index;

		if (f.payload_len > max_payload_len) {
			return Result::Error;
		}

		return Result::Complete;
	}

	if (f.payload_len < 2) {
		return Result::Error; // no room for the transfer CRC
	}

	// Bytes 0xD7 0x94 give 0x94D7. The two CRC bytes are neither summed nor stored, so a full
	// first frame adds 5 payload bytes.
	s->crc_expected = uint16_t(f.payload[0] | (f.payload[1] << 8));
	TransferCRC crc = crc_seed;
	crc.add(f.payload + 2, uint8_t(f.payload_len - 2));
	s->crc_running = crc.get();

	const Result appended = append(*s, f.payload + 2, uint8_t(f.payload_len - 2), max_payload_len);

	if (appended != Result::Incomplete) {
		releaseBuffer(*s);
		return appended;
	}

	s->in_progress = true;
	// The start frame had toggle 0, so the next one must have 1.
	s->next_toggle = true;
	return Result::Incomplete;
}

unsigned TransferReceivers::removeStale(MonotonicTime now)
{
	unsigned unfinished = 0;
	State **link = &_head;

	while (*link != nullptr) {
		State *s = *link;

		if (now >= s->last_start && (now - s->last_start) > _timeout) {
			// Has to be read before releaseBuffer() clears it.
			if (s->in_progress) {
				unfinished++;
			}

			*link = s->next;
			releaseBuffer(*s);
			s->~State();
			_allocator.deallocate(s);
			_count--;

		} else {
			link = &s->next;
		}
	}

	return unfinished;
}

void TransferReceivers::clear()
{
	while (_head != nullptr) {
		State *s = _head;
		_head = s->next;
		releaseBuffer(*s);
		s->~State();
		_allocator.deallocate(s);
	}

	_count = 0;
}

} // namespace uavcan
