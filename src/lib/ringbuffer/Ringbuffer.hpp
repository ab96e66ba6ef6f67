/*
 * Byte ring buffers.
 *
 * Ringbuffer: a FIFO of bytes in one buffer allocated by allocate(). One byte always stays free
 * (so that full and empty differ), so a buffer of size n holds at most n - 1 bytes. A push stores
 * all of its bytes or none.
 *
 * VariableLengthRingbuffer: a FIFO of packets of any length; each packet is stored as a 4-byte
 * Header with its length followed by its bytes, so a packet of len bytes needs len + 4 free bytes.
 *
 * Neither is locked: the owner serialises pushes and pops (or uses one producer and one consumer
 * under its own lock). allocate() is the only call that allocates; call it when the owner starts.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

class Ringbuffer
{
public:
	Ringbuffer() = default;
	~Ringbuffer() { deallocate(); }

	Ringbuffer(const Ringbuffer &) = delete;
	Ringbuffer &operator=(const Ringbuffer &) = delete;

	/* Allocates buffer_size bytes (dropping any previous buffer and its contents); the buffer is
	 * empty afterwards. False when size is 0 or there is no memory (then nothing is allocated). */
	bool allocate(size_t buffer_size);

	/* Frees the buffer; afterwards nothing can be pushed. */
	void deallocate();

	/* Bytes that can still be pushed (0 without a buffer). */
	size_t space_available() const;

	/* Appends len bytes, wrapping around the end of the buffer. All or nothing: false (storing
	 * nothing) for len 0, a null buf or fewer than len free bytes. */
	bool push_back(const uint8_t *buf, size_t buf_len);

	/* Moves min(max_len, stored) of the oldest bytes into buf; the count (0 when empty or buf is
	 * null). */
	size_t pop_front(uint8_t *buf, size_t buf_max_len);

private:
	friend class VariableLengthRingbuffer;

	size_t space_used() const;

	/* Drops up to len of the oldest bytes; the count dropped. */
	size_t drop_front(size_t len);

	size_t _size{0};              // bytes allocated
	uint8_t *_ringbuffer{nullptr};
	size_t _start{0};             // read index
	size_t _end{0};               // write index
};
