/*
 * The one clock of the platform: microseconds since the platform started, from the OS's timer on
 * the board. Sleeps and timed waits run on it.
 *
 * On the host everything that needs the time (the timer model behind the high-resolution timer,
 * timed waits, sleeps) asks this interface, so a test can switch to a test clock and drive time
 * by hand (vyr_backend/clock.h); the host's own clock is never set.
 */
#pragma once

#include <stdint.h>

#include <vyr/tasks.h>

/* Microseconds since the clock started (on the host: or the test clock's current value). */
uint64_t vyr_clock_us(void);

/* The same without any shortcut of the backend's (vyr_clock_us may be inline). */
uint64_t vyr_clock_read_us(void);

/* Sleeps for us microseconds of the platform clock (with the test clock: until a test has
 * advanced the clock that far). A cancellation point: a task marked for deletion ends here. */
void vyr_usleep(uint64_t us);

/* Waits until the clock reaches deadline_us; same rules as vyr_usleep. */
void vyr_sleep_until(uint64_t deadline_us);

/* Busy-waits us microseconds of processor time without giving the processor up, so it may be
 * called with interrupts masked (a driver polling a peripheral flag). It does not look at the
 * platform clock: on the host it takes us of real time, also while a test clock stands still. */
void vyr_udelay(uint32_t us);

/* The backend's inline read, and on the host the test clock. */
#include <vyr_backend/clock.h>
