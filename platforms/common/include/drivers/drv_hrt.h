/*
 * High-resolution timer: the system's one microsecond clock and the timer callouts.
 *
 * Time counts microseconds since hrt_init() (the platform start calls it once, before anything
 * reads the time) and does not wrap in practice. Note that on the host this is not the platform
 * clock of vyr/clock.h: the two differ by the platform clock's value at hrt_init().
 *
 * Callouts: an `hrt_call` entry, owned by the caller (usually embedded in a work item), is armed
 * with hrt_call_after/at/every and runs its callout in the timer interrupt when due. The timer
 * allocates nothing. The owner must hrt_cancel() an armed entry before its memory goes away.
 * Callouts run in interrupt context and may only do interrupt-safe work; a one-shot callout may
 * re-arm its own entry, the callout of a periodic entry must not schedule that entry again (the
 * interrupt re-inserts it itself).
 *
 * All functions may be called from tasks and from interrupts (callouts included).
 */
#pragma once

#include <stdint.h>

/* Microseconds since hrt_init(). */
typedef uint64_t hrt_abstime;

/* A timer callout; runs in interrupt context. */
typedef void (*hrt_callout)(void *arg);

/* One timer callout entry. Zero-initialise it before first use. */
struct hrt_call {
	struct hrt_call *link;  // queue link, owned by the timer while armed
	hrt_abstime deadline;   // due time; 0 while not queued (never armed, fired or cancelled)
	hrt_abstime period;     // repeat interval; 0 for a one-shot callout
	hrt_callout callout;    // may be null
	void *arg;              // passed to the callout
};

/* Current time. A handful of instructions inside the critical section; no division. */
hrt_abstime hrt_absolute_time(void);

/* Time since *then, or 0 when *then lies in the future. */
hrt_abstime hrt_elapsed_time(const hrt_abstime *then);

/* Stores the current time into *now with interrupts masked, so no reader of *now that also masks
 * them sees a half-written value. */
void hrt_store_absolute_time(volatile hrt_abstime *now);

/* One-shot callout at now + delay. Re-arming an armed entry moves it. A due time less than 50 us
 * ahead (or in the past) fires about 50 us later, never inside the call. */
void hrt_call_after(struct hrt_call *entry, hrt_abstime delay, hrt_callout callout, void *arg);

/* One-shot callout at the absolute time calltime (same rules as hrt_call_after). */
void hrt_call_at(struct hrt_call *entry, hrt_abstime calltime, hrt_callout callout, void *arg);

/* First call at now + delay, then every interval after that first due time (fixed phase: a late
 * interrupt does not shift the schedule; a schedule that fell behind by several intervals is
 * caught up with several calls in one interrupt). */
void hrt_call_every(struct hrt_call *entry, hrt_abstime delay, hrt_abstime interval,
		    hrt_callout callout, void *arg);

/* True when the entry is not queued: fired (one-shot), cancelled, or never armed. */
bool hrt_called(const struct hrt_call *entry);

/* Unqueues the entry and clears its deadline and period. A callout already running is not
 * interrupted. Cancelling an idle entry does nothing. */
void hrt_cancel(struct hrt_call *entry);

/* Empties the callout queue, resets the clock to 0 and starts the timer (TIM2 at 1 MHz, a
 * free-running 16-bit count) and its compare interrupt. */
void hrt_init(void);

/*
 * Interrupt latency histogram, filled by the timer interrupt: how many microseconds after the
 * programmed compare time the interrupt ran. latency_counters[i] counts latencies up to
 * latency_buckets[i] (and above the previous limit); latency_counters[latency_bucket_count]
 * counts those above the last limit. Read and zero the counters inside the critical section.
 */
#define LATENCY_BUCKET_COUNT 8
extern const uint16_t latency_bucket_count;
extern const uint16_t latency_buckets[LATENCY_BUCKET_COUNT];
extern uint32_t latency_counters[LATENCY_BUCKET_COUNT + 1];
