/*
 * Views of the shutdown state for tests.
 */
#pragma once

#include <stdint.h>

/* Holders of the shutdown lock. */
uint8_t vyr_shutdown_lock_count(void);

/* Drops a request that has been carried out (tests replace the reset, so the process goes on
 * and may ask again). Cancels a pending worker run. */
void vyr_shutdown_forget_request(void);
