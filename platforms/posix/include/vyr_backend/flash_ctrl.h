/*
 * The host's model of the flash controller's lock (the registers: vyr/flash_ctrl.h).
 */
#pragma once

#include <stdbool.h>

/* Tests: whether bank 1 or 2 is locked, and returning both to their reset state. */
bool vyr_flash_ctrl_locked(unsigned bank);
void vyr_flash_ctrl_reset(void);
