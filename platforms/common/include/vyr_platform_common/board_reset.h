/*
 * The board's reset services: the reset-mode word read by the boot loader, the reset handler
 * and the indication to outside hardware that a reset should be held off.
 *
 * The reset-mode word is RTC backup register 0 (it survives a reset). The boot loader reads it
 * at every start: BOARD_RESET_WORD_BOOT_TO_BL makes it clear the word and stay in the boot
 * loader; any other value is left as it is.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Modes of board_configure_reset, by index. */
enum board_reset_mode_t {
	BOARD_RESET_MODE_CLEAR = 0,             /* word 0x00000000 */
	BOARD_RESET_MODE_BOOT_TO_BL = 1,        /* word 0xB007B007: stay in the boot loader */
	BOARD_RESET_MODE_BOOT_TO_VALID_APP = 2, /* word 0xB0070002 */
	BOARD_RESET_MODE_CAN_BL = 3,            /* word 0xB0080000 | bits 8-31 of the argument */
	BOARD_RESET_MODE_RTC_BOOT_FWOK = 4,     /* word 0xB0093A26 */
};

#define BOARD_RESET_WORD_CLEAR 0x00000000u
#define BOARD_RESET_WORD_BOOT_TO_BL 0xB007B007u
#define BOARD_RESET_WORD_BOOT_TO_VALID_APP 0xB0070002u
#define BOARD_RESET_WORD_CAN_BL 0xB0080000u
#define BOARD_RESET_WORD_RTC_BOOT_FWOK 0xB0093A26u

/* The RTC backup register that holds the word. */
#define BOARD_RESET_MODE_RTC_REGISTER 0

/*
 * Writes the word of the mode (opening the backup domain for the write and closing it again).
 * 0; -1 for a mode above 4 (the register is not touched); the register's error otherwise.
 */
int board_configure_reset(board_reset_mode_t mode, uint32_t arg);

/* Who asks to hold off an external reset. */
enum vyr_external_reset_lockout_component_t {
	SystemShutdownLock = 0,
	CommanderArmed = 1, // the commander while armed: a reset now would stop the motors in flight
};

/* Tells outside hardware that may reset the processor to wait (enabled) or that it may again.
 * Boards without such hardware do nothing. */
void vyr_indicate_external_reset_lockout(vyr_external_reset_lockout_component_t component, bool enabled);
