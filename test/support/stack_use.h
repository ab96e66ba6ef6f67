/*
 * Using a known amount of a task's stack, for tests of the platform's stack measurement.
 */
#pragma once

#include <alloca.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

namespace vyr_test
{

/* Writes a buffer of `bytes` on the calling thread's stack down to its lowest byte; the stack is
 * then used at least that deep. */
__attribute__((noinline)) inline void use_stack(size_t bytes)
{
	volatile char *buffer = static_cast<char *>(alloca(bytes));

	for (size_t i = 0; i < bytes; i += 64) {
		buffer[i] = 1;
	}

	buffer[0] = 1;
}

/* Uses the calling thread's stack down to `leave` bytes above its end, as a deep call chain
 * would: writes every byte from there up to well below the caller's frame (nothing lives below
 * the stack pointer). Not instrumented: the sanitizer's bookkeeping does not cover those bytes. */
__attribute__((noinline, no_sanitize_address)) inline void use_stack_leaving(size_t leave)
{
	pthread_attr_t attr;
	void *lo = nullptr;
	size_t size = 0;

	if (pthread_getattr_np(pthread_self(), &attr) != 0) {
		return;
	}

	pthread_attr_getstack(&attr, &lo, &size);
	pthread_attr_destroy(&attr);

	volatile uint8_t here = 0;
	uint8_t *const end = const_cast<uint8_t *>(&here) - 4096;

	for (volatile uint8_t *p = static_cast<uint8_t *>(lo) + leave; p < end; p++) {
		*p = 0;
	}
}

} // namespace vyr_test
