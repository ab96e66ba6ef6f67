/*
 * The system's real-time (wall) clock.
 *
 * It runs with the platform clock (vyr/clock.h, so the test clock drives it too) from a base
 * that setting the clock replaces. On the host it starts at the host's time of day; setting it
 * changes only this process's clock, never the host's.
 *
 * Callable from any task or thread; serialised internally.
 */
#pragma once

#include <time.h>

/* The current wall-clock time. 0, or -EINVAL for a null pointer. */
int vyr_realtime_get(struct timespec *ts);

/* Sets the wall clock. 0, or -EINVAL for a null pointer, a negative time, a time beyond the year
 * 2262 (the clock counts 64-bit nanoseconds) or nanoseconds outside 0..999999999. */
int vyr_realtime_set(const struct timespec *ts);
