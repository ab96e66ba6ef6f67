/*
 * The flash controller's lock registers (their addresses, keys and bits: vyr/chip/flash_ctrl.h).
 * On the board they are memory-mapped there; the host's model keeps only the lock state and the
 * other bits written to CR, and a wrong key locks the bank until the next reset, as on the chip
 * (vyr_backend/flash_ctrl.h).
 */
#pragma once

#include <vyr/chip/flash_ctrl.h>

/* The backend's own: on the host the model's state for tests. */
#include <vyr_backend/flash_ctrl.h>
