/*
 * The RTC backup registers: a few 32-bit words that keep their value across a reset (battery
 * backed on the chip). Register 0 holds the reset-mode word the boot loader reads.
 *
 * On the chip the registers sit in the backup domain, which is write-protected after reset:
 * writes take effect only between vyr_rtc_bkp_write_access(true) and (false). The host model
 * keeps the registers in a file of the root folder's board/ folder (vyr_backend/rtc_backup.h),
 * written through at every change, so they outlive the process as they outlive a reset.
 *
 * Callable from any task or thread; serialised internally.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define VYR_RTC_BKP_REGS 32

/* Enables or disables writes to the backup domain (disabled after reset). */
void vyr_rtc_bkp_write_access(bool enable);

/* The register's value; 0 for a register beyond the last (on the host also without an image). */
uint32_t vyr_rtc_bkp_read(unsigned reg);

/* 0; -EINVAL for a register beyond the last. The host's model also says what the chip leaves
 * unsaid: -EACCES while write access is disabled (the chip ignores such a write), -ENODEV without
 * an image, or the host's error. */
int vyr_rtc_bkp_write(unsigned reg, uint32_t value);

/* The backend's own: on the host the registers' file. */
#include <vyr_backend/rtc_backup.h>
