/*
 * The RTC backup registers, as the board's OS provides them: a few 32-bit words that keep their
 * value across a reset (battery backed). Register 0 holds the reset-mode word the boot loader
 * reads. The backup domain is write-protected after reset: writes take effect only between
 * vyr_rtc_bkp_write_access(true) and (false).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define VYR_RTC_BKP_REGS 32

/* Enables or disables writes to the backup domain. */
void vyr_rtc_bkp_write_access(bool enable);

/* The register's value; 0 for a register beyond the last. */
uint32_t vyr_rtc_bkp_read(unsigned reg);

/* 0, or -EINVAL for a register beyond the last. */
int vyr_rtc_bkp_write(unsigned reg, uint32_t value);
