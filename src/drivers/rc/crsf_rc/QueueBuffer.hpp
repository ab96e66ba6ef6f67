/*
 * A byte ring buffer over storage its owner provides.
 *
 * Appends are all or nothing; reads and peeks copy across the wrap-around. No allocation; one
 * thread at a time.
 */
#pragma once

#include <stdint.h>

struct QueueBuffer_t {
	uint8_t *buffer;
	uint32_t buffer_size;
	uint32_t count;
	uint32_t head; // next byte to read
	uint32_t tail; // next free slot
};

/* Empty queue over buffer[0 .. size). */
void QueueBuffer_Init(QueueBuffer_t *q, uint8_t *buffer, uint32_t size);

uint32_t QueueBuffer_Count(const QueueBuffer_t *q);

/* Appends n bytes, or none: false when they do not all fit. */
bool QueueBuffer_AppendBuffer(QueueBuffer_t *q, const uint8_t *data, uint32_t n);

/* Pops the first byte; false when empty. */
bool QueueBuffer_Get(QueueBuffer_t *q, uint8_t *byte);

/* Drops the first n bytes; false (and nothing dropped) when fewer are queued. */
bool QueueBuffer_Dequeue(QueueBuffer_t *q, uint32_t n);

/* The byte at index from the front; false when index is beyond the queued bytes. */
bool QueueBuffer_Peek(const QueueBuffer_t *q, uint32_t index, uint8_t *byte);

/* Copies n bytes from index on; false (nothing copied) when fewer are queued. */
bool QueueBuffer_PeekBuffer(const QueueBuffer_t *q, uint32_t index, uint8_t *dst, uint32_t n);
