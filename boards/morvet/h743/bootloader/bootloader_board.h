/*
 * The morvet h743 as its boot loader sees it: the flash layout it shares with the application,
 * the board's identity in the upload protocol, the two ports an upload host can use and the two
 * LEDs.
 *
 * Flash (2 MiB, sixteen 128 KiB sectors): sector 0 holds the boot loader, sectors 1 to 14 the
 * application (from APP_LOAD_ADDRESS, at most APP_SIZE_MAX bytes), sector 15 the application's
 * parameter store, which the loader never touches.
 */
#pragma once

#include "board_config.h"

#define BOARD_TYPE 9999
#define BOARD_REV 0

#define APP_LOAD_ADDRESS 0x08020000u
#define APP_SIZE_MAX 0x1C0000u
#define BOARD_FLASH_BASE 0x08000000u
#define BOARD_FLASH_SECTOR_SIZE 0x20000u
/* Sectors the sector map reports (0 to 14); the loader erases 1 to 14. */
#define BOARD_FLASH_SECTORS 15
#define BOARD_FLASH_FIRST_APP_SECTOR 1
/* The two banks of the flash controller. */
#define BOARD_FLASH_BANK1 0x08000000u
#define BOARD_FLASH_BANK2 0x08100000u

/* Offset in the application image of its boot-delay signature (the two words right after its
 * vector table). */
#define BOOT_DELAY_ADDRESS 0x2A0u

/* How long the loader waits for an upload host after a reset (ms). */
#define BOOTLOADER_DELAY 5000

/* Processor clock in MHz (the tick's reload is this times 1000). */
#define BOARD_SYSTICK_MHZ 480

#define INTERFACE_USB_CONFIG "/dev/ttyACM0"
#define INTERFACE_USART_CONFIG "/dev/ttyS0,57600"

/* LED 1 shows activity (a command being handled), LED 2 that the boot loader runs. */
#define BOARD_PIN_LED_ACTIVITY GPIO_nLED_BLUE
#define BOARD_PIN_LED_BOOTLOADER GPIO_nLED_RED

/* The USB device port's pins (OTG FS: data lines on alternate function 10, supply sense). */
#define GPIO_OTGFS_DM (VYR_GPIO_PORTA | VYR_GPIO_PIN(11) | VYR_GPIO_ALT | VYR_GPIO_AF(10))
#define GPIO_OTGFS_DP (VYR_GPIO_PORTA | VYR_GPIO_PIN(12) | VYR_GPIO_ALT | VYR_GPIO_AF(10))
