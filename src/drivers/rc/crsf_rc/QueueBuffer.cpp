/*
 * Byte ring buffer (QueueBuffer.hpp).
 */
#include "QueueBuffer.hpp"

#include <string.h>

// Keeps bytes in first-in, first-out order in storage the caller owns, which must stay alive as
// long as the queue is used. Appends write at tail while reads and drops advance head, both
// wrapping modulo buffer_size. The separate count tells a full queue from an empty one, since head
// equals tail in both.
void QueueBuffer_Init(QueueBuffer_t *q, uint8_t *buffer, uint32_t size)
{
	q->buffer = buffer;
	q->buffer_size = size;
	q->count = 0;
	q->head = 0;
	q->tail = 0;
}

uint32_t QueueBuffer_Count(const QueueBuffer_t *q)
{
	return q->count;
}

bool QueueBuffer_AppendBuffer(QueueBuffer_t *q, const uint8_t *data, uint32_t n)
{
	if (n == 0) {
		return true;
	}

	if (n > q->buffer_size - q->count) {
		return false;
	}

	// With size 8, tail 5 and n 5, three bytes go to slots 5 to 7, two to slots 0 and 1, and tail
	// becomes 2.
	const uint32_t first = n < q->buffer_size - q->tail ? n : q->buffer_size - q->tail;
	memcpy(q->buffer + q->tail, data, first);
	memcpy(q->buffer, data + first, n - first);
	q->tail = (q->tail + n) % q->buffer_size;
	q->count += n;
	return true;
}

bool QueueBuffer_Get(QueueBuffer_t *q, uint8_t *byte)
{
	if (q->count == 0) {
		return false;
	}

	*byte = q->buffer[q->head];
	q->head = (q->head + 1) % q->buffer_size;
	q->count--;
	return true;
}

bool QueueBuffer_Dequeue(QueueBuffer_t *q, uint32_t n)
{
	if (n > q->count) {
		return false;
	}

	q->head = (q->head + n) % q->buffer_size;
	q->count -= n;
	return true;
}

bool QueueBuffer_Peek(const QueueBuffer_t *q, uint32_t index, uint8_t *byte)
{
	if (index >= q->count) {
		return false;
	}

	*byte = q->buffer[(q->head + index) % q->buffer_size];
	return true;
}

bool QueueBuffer_PeekBuffer(const QueueBuffer_t *q, uint32_t index, uint8_t *dst, uint32_t n)
{
	// Testing index first keeps count - index from wrapping below zero.
	if (index > q->count || n > q->count - index) {
		return false;
	}

	const uint32_t start = (q->head + index) % q->buffer_size;
	const uint32_t first = n < q->buffer_size - start ? n : q->buffer_size - start;
	memcpy(dst, q->buffer + start, first);
	memcpy(dst + first, q->buffer, n - first);
	return true;
}
