/*
 * Bounded FIFO of N values between threads: push waits while the queue is full, pop waits while
 * it is empty. The work-queue manager takes queue-creation requests through one of these.
 *
 * Two counting semaphores count the free and the filled slots; a mutex guards the ring indices,
 * so any number of threads may push and pop. T is a small copyable value (typically a pointer).
 * The storage is a member array; nothing is allocated. Task context only (both calls block).
 */
#pragma once

#include "LockGuard.hpp"

#include <vyr/sem.h>

#include <errno.h>
#include <stddef.h>

template<class T, size_t N>
class BlockingQueue
{
	static_assert(N > 0, "a blocking queue needs at least one slot");

public:
	BlockingQueue()
	{
		vyr_sem_init(&_sem_free, static_cast<int>(N));
		vyr_sem_init(&_sem_filled, 0);
		vyr_mutex_init(&_mutex);
	}

	~BlockingQueue()
	{
		vyr_mutex_destroy(&_mutex);
		vyr_sem_destroy(&_sem_filled);
		vyr_sem_destroy(&_sem_free);
	}

	BlockingQueue(const BlockingQueue &) = delete;
	BlockingQueue &operator=(const BlockingQueue &) = delete;

	/* Appends value, first waiting for a free slot when the queue is full. */
	void push(T value)
	{
		wait(&_sem_free);
		{
			LockGuard lg{_mutex};
			_data[_tail] = value;
			_tail = (_tail + 1) % N;
		}
		vyr_sem_post(&_sem_filled);
	}

	/* Takes the oldest value, first waiting for one when the queue is empty. */
	T pop()
	{
		wait(&_sem_filled);
		T value;
		{
			LockGuard lg{_mutex};
			value = _data[_head];
			_head = (_head + 1) % N;
		}
		vyr_sem_post(&_sem_free);
		return value;
	}

private:
	// A wait may be interrupted by a signal on the board; it is simply retried.
	static void wait(vyr_sem_t *sem)
	{
		while (vyr_sem_wait(sem) == -EINTR) {
		}
	}

	vyr_sem_t _sem_free;
	vyr_sem_t _sem_filled;
	vyr_mutex_t _mutex;
	T _data[N] {};
	size_t _head{0};
	size_t _tail{0};
};
