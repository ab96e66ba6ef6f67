/*
 * Performance counters: named counts of events, elapsed times of code sections and intervals
 * between events, kept in one global list so the `perf` command can print or reset them.
 *
 * A module allocates its counters when it starts and frees them when it stops. Updates of one
 * counter are not locked: each counter is updated by the thread of the module that owns it.
 * Allocation, freeing and the walks over all counters take `perf_counters_mutex`.
 * All times are microseconds of the high-resolution timer (drivers/drv_hrt.h).
 *
 * Every function accepts a null handle and then does nothing (or returns 0).
 * Task context only: allocation, printing and the list lock are not for interrupt handlers.
 */
#pragma once

#include <drivers/drv_hrt.h>

#include <stddef.h>
#include <stdint.h>

enum perf_counter_type {
	PC_COUNT = 0,     /* count of events */
	PC_ELAPSED = 1,   /* elapsed time of a code section (perf_begin / perf_end) */
	PC_INTERVAL = 2,  /* time between events */
};

struct perf_ctr_header;
typedef struct perf_ctr_header *perf_counter_t;

/* Allocates a zeroed counter of the kind and adds it to the front of the list. The name is kept
 * by reference: pass a string that outlives the counter. Null for another kind or no memory. */
perf_counter_t perf_alloc(enum perf_counter_type type, const char *name);

/* Unlinks and frees the counter. */
void perf_free(perf_counter_t handle);

/* PC_COUNT: one more event. PC_INTERVAL: an event now (perf_count_interval). Other kinds:
 * nothing. */
void perf_count(perf_counter_t handle);

/* PC_ELAPSED: starts a measurement now. */
void perf_begin(perf_counter_t handle);

/* PC_ELAPSED: starts a measurement at now_us, a time the caller has just read: a cycle that
 * needs the time anyway reads the clock once for both. */
void perf_begin_at(perf_counter_t handle, hrt_abstime now_us);

/* PC_ELAPSED: ends the started measurement and records it (0 when the clock is behind the
 * start); nothing when no measurement was started. */
void perf_end(perf_counter_t handle);

/* PC_ELAPSED: records one measurement of elapsed_us; a negative time is ignored. Also ends a
 * started measurement. */
void perf_set_elapsed(perf_counter_t handle, int64_t elapsed_us);

/* PC_ELAPSED: drops the started measurement. */
void perf_cancel(perf_counter_t handle);

/* PC_INTERVAL: an event at time now_us. */
void perf_count_interval(perf_counter_t handle, hrt_abstime now_us);

/* Zeroes the statistics (count, times, least, most, mean, M2). */
void perf_reset(perf_counter_t handle);

/* Events counted so far. */
uint64_t perf_event_count(perf_counter_t handle);

/* Prints one line of the counter's statistics (vyr_log_raw at INFO). */
void perf_print_counter(perf_counter_t handle);

/* Writes the same line without its newline into buffer (length bytes; the last byte is always
 * set to 0). Returns the length the formatting produced (may exceed length - 1 when cut), or
 * 0 for a null handle, buffer or length. */
int perf_print_counter_buffer(char *buffer, int length, perf_counter_t handle);

typedef void (*perf_callback)(perf_counter_t handle, void *user);

/* Calls callback(handle, user) for each counter, newest first, holding the list lock: the
 * callback must not allocate or free counters. */
void perf_iterate_all(perf_callback callback, void *user);

/* Prints every counter, newest first. */
void perf_print_all(void);

/* Resets every counter and zeroes the timer latency histogram. */
void perf_reset_all(void);

/* Prints the timer latency histogram. */
void perf_print_latency(void);
