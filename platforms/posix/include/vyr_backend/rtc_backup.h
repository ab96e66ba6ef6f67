/*
 * The host's model of the RTC backup registers (the calls: vyr/rtc_backup.h): the registers live
 * in VYR_RTC_BKP_IMAGE_PATH of the root folder (VYR_RTC_BKP_REGS little-endian words, created
 * zeroed). Without an attached image, reads give 0 and writes fail.
 */
#pragma once

#define VYR_RTC_BKP_IMAGE_PATH "/board/rtc_backup.bin"

/* Opens the register file of the current root folder (creating board/ and the file when
 * missing); write access is disabled after it, as after a reset. 0, -EINVAL (a file of another
 * size), -ENOENT (no root folder) or the host's error. */
int vyr_rtc_bkp_attach(void);
void vyr_rtc_bkp_detach(void);
