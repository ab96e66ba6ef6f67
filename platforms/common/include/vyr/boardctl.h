/*
 * The operating system's board control call, as far as this system uses it: the reset request.
 *
 * boardctl(BOARDIOC_RESET, status) hands the request to the board's reset handler
 * board_reset(status) (provided by the board, boards/<vendor>/<board>/src/): status 0 is a
 * normal reset, 1 a reset into the boot loader, 2 into the processor's own loader (ISP).
 * On the chip board_reset does not return; on the host it returns only when a test replaced the
 * processor reset (vyr/reset.h).
 */
#pragma once

#include <stdint.h>

#define BOARDIOC_RESET 1

/* 0, the handler's result, or -ENOTTY for another command. */
int boardctl(unsigned int cmd, uintptr_t arg);

/* The board's reset handler. */
int board_reset(int status);
