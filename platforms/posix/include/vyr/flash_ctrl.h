/*
 * The flash controller's lock on the host (the registers: vyr/chip/flash_ctrl.h). The host model
 * keeps only the lock state and the other bits written to CR; a wrong key locks the bank until
 * the next reset, as on the chip.
 */
#pragma once

#include <vyr/chip/flash_ctrl.h>

#include <stdbool.h>

/* Tests: whether bank 1 or 2 is locked, and returning both to their reset state. */
bool vyr_flash_ctrl_locked(unsigned bank);
void vyr_flash_ctrl_reset(void);
