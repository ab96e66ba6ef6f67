/*
 * The boot image's board start-up and the board's hand-over to the application: the USB device
 * port (its clock, pins and the CDC/ACM serial device) and the LED pins.
 */
#include "bootloader_board.h"

#include <bootloader/bl_platform.h>
#include <vyr/gpio.h>
#include <vyr/rcc.h>
#include <vyr/usbdev.h>

#include <initializer_list>

#include <vyr/print.h>

namespace
{

// A pin as it stands after reset: a floating input.
uint32_t reset_configuration(uint32_t pin)
{
	return (pin & (VYR_GPIO_PORT_MASK | VYR_GPIO_PIN_MASK)) | VYR_GPIO_INPUT | VYR_GPIO_FLOAT;
}

} // namespace

namespace bl
{

void board_init()
{
	vyr_rcc_modify(VYR_RCC_AHB1ENR, 0, VYR_RCC_AHB1_USB2OTGFS);
	vyr_gpio_config(GPIO_OTGFS_DM);
	vyr_gpio_config(GPIO_OTGFS_DP);
	vyr_gpio_config(GPIO_OTGFS_VBUS);

	const int ret = vyr_usbdev_cdcacm_register();

	if (ret != 0) {
		vyr_eprintf("bootloader: cannot register %s (%d)\n", VYR_USB_CDCACM_DEVICE, ret);
	}
}

void board_deinit()
{
	vyr_rcc_modify(VYR_RCC_AHB1RSTR, 0, VYR_RCC_AHB1_USB2OTGFS);
	vyr_rcc_modify(VYR_RCC_AHB1RSTR, VYR_RCC_AHB1_USB2OTGFS, 0);
	vyr_rcc_modify(VYR_RCC_AHB1ENR, VYR_RCC_AHB1_USB2OTGFS, 0);

	for (uint32_t pin : {BOARD_PIN_LED_ACTIVITY, BOARD_PIN_LED_BOOTLOADER, GPIO_OTGFS_DM, GPIO_OTGFS_DP}) {
		vyr_gpio_config(reset_configuration(pin));
	}
}

} // namespace bl
