/*
 * The flash controller's lock registers on the board: memory-mapped at the addresses of
 * vyr/chip/flash_ctrl.h.
 */
#pragma once

#include <vyr/chip/flash_ctrl.h>
