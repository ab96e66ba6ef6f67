/*
 * The RTC backup registers: a few 32-bit words that keep their value across a reset (battery
 * backed on the chip). Register 0 holds the reset-mode word the boot loader reads.
 *
 * On the chip the registers sit in the backup domain, which is write-protected after reset:
 * writes take effect only between vyr_rtc_bkp_write_access(true) and (false). The host model
 * keeps the registers in a file of the root folder's board/ folder, VYR_RTC_BKP_IMAGE_PATH
 * (VYR_RTC_BKP_REGS little-endian words, created zeroed), written through at every change, so
 * they outlive the process as they outlive a reset. Without an attached image, reads give 0
 * and writes fail.
 *
 * Callable from any task or thread; serialised internally.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define VYR_RTC_BKP_REGS 32
#define VYR_RTC_BKP_IMAGE_PATH "/board/rtc_backup.bin"

/* Opens the register file of the current root folder (creating board/ and the file when
 * missing). 0, -EINVAL (a file of another size), -ENOENT (no root folder) or the host's error. */
int vyr_rtc_bkp_attach(void);
void vyr_rtc_bkp_detach(void);

/* Enables or disables writes to the backup domain (disabled after attach). */
void vyr_rtc_bkp_write_access(bool enable);

/* The register's value; 0 for a register beyond the last or without an image. */
uint32_t vyr_rtc_bkp_read(unsigned reg);

/* 0; -EACCES while write access is disabled (the chip ignores such a write; the model says so),
 * -EINVAL for a register beyond the last, -ENODEV without an image, or the host's error. */
int vyr_rtc_bkp_write(unsigned reg, uint32_t value);
