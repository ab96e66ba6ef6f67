/*
 * Views of the shutdown state for tests.
 */
#pragma once

#include <stdint.h>

/* Holders of the shutdown lock. */
uint8_t vyr_shutdown_lock_count(void);

/* Drops a request that has been carried out (tests replace the reset, so the process goes on
 * and may ask again). Cancels a pending worker run; a run under way at that moment, or queued
 * again by it, then finds no request and does nothing. */
void vyr_shutdown_forget_request(void);
