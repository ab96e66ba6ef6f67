/*
 * The flash controller's lock, per bank: its control register (CR) is locked after reset; the two
 * keys written to its key register (KEYR) in this order unlock it, and setting CR.LOCK locks it
 * again. A wrong key locks the bank until the next reset. The operating system's programming
 * calls (vyr/progmem.h) take care of the lock themselves; code that drives the controller
 * directly (the boot loader before it hands over to the application) uses these registers
 * through vyr/mmio.h.
 */
#pragma once

#define VYR_FLASH_KEYR1 0x52002004u
#define VYR_FLASH_CR1 0x5200200Cu
#define VYR_FLASH_KEYR2 0x52002104u
#define VYR_FLASH_CR2 0x5200210Cu

#define VYR_FLASH_KEY1 0x45670123u
#define VYR_FLASH_KEY2 0xCDEF89ABu
#define VYR_FLASH_CR_LOCK (1u << 0)
