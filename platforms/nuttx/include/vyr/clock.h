/*
 * The platform clock: microseconds since start, from the OS's timer. Sleeps and timed waits run
 * on it.
 */
#pragma once

#include <stdint.h>

#include <vyr/tasks.h>

uint64_t vyr_clock_us(void);
uint64_t vyr_clock_read_us(void);

/* Sleeps for us microseconds; a cancellation point. */
void vyr_usleep(uint64_t us);
/* Waits until the clock reaches deadline_us; a cancellation point. */
void vyr_sleep_until(uint64_t deadline_us);
/* Busy-waits us microseconds without giving the processor up (allowed with interrupts masked). */
void vyr_udelay(uint32_t us);
