/*
 * Reset services of the board: the reset-mode word in RTC backup register 0, the reset handler
 * behind the board control reset request, and the external reset lockout (this board has no
 * outside hardware that could reset the processor, so the indication goes nowhere).
 */
#include "board_common.h"

#include <vyr/boardctl.h>
#include <vyr/reset.h>
#include <vyr/rtc_backup.h>
#include <vyr_platform_common/board_reset.h>

int board_configure_reset(board_reset_mode_t mode, uint32_t arg)
{
	uint32_t word;

	switch (mode) {
	case BOARD_RESET_MODE_CLEAR: word = BOARD_RESET_WORD_CLEAR; break;

	case BOARD_RESET_MODE_BOOT_TO_BL: word = BOARD_RESET_WORD_BOOT_TO_BL; break;

	case BOARD_RESET_MODE_BOOT_TO_VALID_APP: word = BOARD_RESET_WORD_BOOT_TO_VALID_APP; break;

	// The CAN boot loader takes its node settings from the upper bytes of the argument.
	case BOARD_RESET_MODE_CAN_BL: word = BOARD_RESET_WORD_CAN_BL | (arg & 0xFFFFFF00u); break;

	case BOARD_RESET_MODE_RTC_BOOT_FWOK: word = BOARD_RESET_WORD_RTC_BOOT_FWOK; break;

	default:
		return -1;
	}

	// The backup domain is write-protected; open it only for this one write.
	vyr_rtc_bkp_write_access(true);
	const int ret = vyr_rtc_bkp_write(BOARD_RESET_MODE_RTC_REGISTER, word);
	vyr_rtc_bkp_write_access(false);
	return ret;
}

int board_reset(int status)
{
	if (status == 1) {
		board_configure_reset(BOARD_RESET_MODE_BOOT_TO_BL, 0);
	}

	// Outputs low (and a pause for the ESCs) before the processor goes.
	board_on_reset(status);

	int exit_code = VYR_EXIT_REBOOT;

	if (status == 1) {
		exit_code = VYR_EXIT_REBOOT_BOOTLOADER;

	} else if (status == 2) {
		exit_code = VYR_EXIT_REBOOT_ISP;
	}

	vyr_processor_reset(exit_code);
	return 0;
}

void vyr_indicate_external_reset_lockout(vyr_external_reset_lockout_component_t component, bool enabled)
{
}
