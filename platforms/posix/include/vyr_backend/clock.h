/*
 * The host's clock (the calls: vyr/clock.h) and its test clock.
 *
 * Test clock: time stands still until vyr_test_clock_advance() moves it. Hardware models that
 * must see time pass in order (a timer's compare interrupt) register an event source; an advance
 * stops at each event time the sources report and lets them fire there, in the advancing thread.
 */
#pragma once

#include <stdint.h>

#include <atomic>

#include <vyr/lockstep.h>
#include <vyr/tasks.h>

namespace vyr
{
extern std::atomic<bool> g_test_clock_on;
extern std::atomic<uint64_t> g_test_clock_now;
// The test clock is on and lockstep is off: a read is the test clock's value (one flag for the
// two, kept by vyr_clock_mode_changed()).
extern std::atomic<bool> g_plain_test_clock;
}

/* Inline for the test clock outside lockstep (unit tests and benchmarks read it at every clock
 * read of the high-resolution timer); the rest in vyr_clock_read_us(). */
inline uint64_t vyr_clock_us(void)
{
	if (vyr::g_plain_test_clock.load(std::memory_order_acquire)) {
		return vyr::g_test_clock_now.load(std::memory_order_acquire);
	}

	return vyr_clock_read_us();
}

/* Platform internals: lockstep calls this after it went on or off. */
void vyr_clock_mode_changed(void);

/* True while the test clock is in use. */
bool vyr_clock_is_test(void);

/* Switches to the test clock, starting at start_us. Call before anything is running on time. */
void vyr_test_clock_enable(uint64_t start_us);

/* Goes back to the real clock (tests only). The real clock goes on from where it was, or from the
 * test clock's time when the test clock ran ahead of it: the platform's time never runs backwards,
 * so a test may switch to the test clock at the real clock's time (vyr_clock_us()), move it on
 * faster than real time and switch back. */
void vyr_test_clock_disable(void);

/* Moves the test clock forward by delta_us, stopping at each event of the registered sources. */
void vyr_test_clock_advance(uint64_t delta_us);

/* The time of the earliest event the registered sources report (UINT64_MAX for none): a test that
 * lets the work an event starts finish before time moves on advances to it, and no further. */
uint64_t vyr_test_clock_next_event(void);

/* The test clock time the task waits for in vyr_usleep or vyr_sleep_until, or 0 while it is not
 * asleep there: a test that must let a task's sleep end (and only that) advances to it, without
 * guessing whether the task is asleep or merely slow. */
uint64_t vyr_test_clock_wake_of(vyr_task_t task);

/* A hardware model that wants to see time pass. next_event returns the absolute time of its next
 * event (UINT64_MAX for none); fire is called with the clock already at that time. */
struct vyr_clock_event_source {
	uint64_t (*next_event)(void *ctx);
	void (*fire)(void *ctx, uint64_t now_us);
	void *ctx;
};

/* For a hardware model's own thread on the real clock: runs fire(ctx, now) with the real clock's
 * time read here, unless the test clock is on (false, nothing run). A switch to the test clock
 * waits until it is done, so the thread never fires beside an advance, nor with a real time read
 * before the switch, which lies ahead of the test clock's: only the advances fire on the test
 * clock. */
bool vyr_clock_fire_on_real(void (*fire)(void *ctx, uint64_t now_us), void *ctx);

/* At most a few sources exist (the timers); returns 0 or -ENOSPC. */
int vyr_clock_register_source(const vyr_clock_event_source *source);
void vyr_clock_unregister_source(const vyr_clock_event_source *source);

/* Tests: the earliest deadline of the threads of the task task_name (null: of any thread, a task's
 * or not, such as a test's own thread running a command) now sleeping on the test clock
 * (vyr_usleep, vyr_sleep_until), UINT64_MAX when none does; a test waiting for a work queue
 * whose run sleeps in a driver's delay advances the clock to it. */
uint64_t vyr_test_clock_next_wake(const char *task_name);
