/*
 * The boot loader of the morvet h743: the one application of its boot image.
 *
 * At every reset it waits for an upload host on the USB port or the first UART (5 s, longer when
 * the application's image asks for a boot delay, without limit when the application asked to
 * stay in the loader), runs the upload protocol when a host speaks to it, and otherwise starts the
 * application. Without a valid application it keeps waiting.
 */
#include "bootloader_main.h"

#include "bootloader_board.h"

#include <bootloader/bl.h>
#include <bootloader/bl_platform.h>
#include <vyr/core.h>
#include <vyr/gpio.h>
#include <vyr/mmio.h>
#include <vyr/rtc_backup.h>
#include <vyr_platform_common/board_reset.h>

unsigned bootloader_start_timeout()
{
	unsigned timeout = BOOTLOADER_DELAY;

	// The backup domain is write-protected: open it around this access only.
	vyr_rtc_bkp_write_access(true);

	if (vyr_rtc_bkp_read(BOARD_RESET_MODE_RTC_REGISTER) == BOARD_RESET_WORD_BOOT_TO_BL) {
		// Cleared on the first start that sees it, so the next reset starts the application.
		vyr_rtc_bkp_write(BOARD_RESET_MODE_RTC_REGISTER, BOARD_RESET_WORD_CLEAR);
		timeout = 0;
	}

	vyr_rtc_bkp_write_access(false);

	const uint32_t sig1 = bl::flash_func_read_word(BOOT_DELAY_ADDRESS);
	const uint32_t sig2 = bl::flash_func_read_word(BOOT_DELAY_ADDRESS + 4);

	if (sig2 == bl::BOOT_DELAY_SIGNATURE2 && sig1 - bl::BOOT_DELAY_SIGNATURE1 <= bl::BOOT_DELAY_MAX) {
		const unsigned delay_ms = (sig1 - bl::BOOT_DELAY_SIGNATURE1) * 1000;

		if (timeout < delay_ms) {
			timeout = delay_ms;
		}
	}

	return timeout;
}

int bootloader_main(int argc, char *argv[])
{
	vyr_modifyreg32(VYR_SCB_CPACR, 0, VYR_SCB_CPACR_FPU_FULL);
	bl::board_info.fw_size = APP_SIZE_MAX;
	vyr_gpio_config(BOARD_PIN_LED_ACTIVITY);
	vyr_gpio_config(BOARD_PIN_LED_BOOTLOADER);

	unsigned timeout = bootloader_start_timeout();

	bl::cinit(INTERFACE_USART_CONFIG, bl::USART);
	bl::cinit(INTERFACE_USB_CONFIG, bl::USB);

	for (;;) {
		bl::bootloader(timeout);
		bl::jump_to_app();
		// No application to start: wait for an upload.
		timeout = 0;
	}
}
