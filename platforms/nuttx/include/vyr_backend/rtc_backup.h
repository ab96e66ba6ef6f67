/*
 * The board's RTC backup registers (vyr/rtc_backup.h): the OS provides the calls; nothing to add
 * here.
 */
#pragma once
