/*
 * The processor reset, as the board's OS provides it. The argument says why the processor goes
 * (the same codes as on the host, where they are the process's exit codes): the reset-mode word
 * in the RTC backup registers, written before, is what the boot loader acts on after the reset;
 * a reset into the processor's own loader (VYR_EXIT_REBOOT_ISP) is the OS's to arrange.
 */
#pragma once

#define VYR_EXIT_SHUTDOWN 0
#define VYR_EXIT_REBOOT 10
#define VYR_EXIT_REBOOT_BOOTLOADER 11
#define VYR_EXIT_REBOOT_ISP 12
#define VYR_EXIT_CRASH 13
#define VYR_EXIT_START_APP 20

/* Resets the processor at once (nothing is flushed); does not return. */
void vyr_processor_reset(int exit_code);
