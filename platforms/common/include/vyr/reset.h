/*
 * The processor reset, and the codes that say why the processor goes.
 *
 * On the chip a reset restarts the processor; the boot loader then reads the reset-mode word
 * (RTC backup register 0, written before the reset) to decide whether to stay in it, and a reset
 * into the processor's own loader is the board OS's to arrange. On the host the boot loader and
 * the application are two programs: a reset ends the process with the code as its exit code, and
 * a small supervisor (Tools/run_supervisor.sh) restarts the chain (boot loader, then application).
 * The exit code tells the supervisor why the process ended:
 *
 *   VYR_EXIT_SHUTDOWN            0   clean end (end of console input); no restart
 *   VYR_EXIT_REBOOT             10   reset: boot loader, then the application
 *   VYR_EXIT_REBOOT_BOOTLOADER  11   reset into the boot loader (it stays there; the reset-mode
 *                                    word holds 0xB007B007)
 *   VYR_EXIT_REBOOT_ISP         12   reset into the processor's own loader (no such loader on
 *                                    the host: the supervisor stops)
 *   VYR_EXIT_CRASH              13   reset after a fault (crash record written)
 *   VYR_EXIT_START_APP          20   the boot loader starts the application at 0x08020000
 *                                    (its jump, vyr/core.h): the supervisor runs the application
 *
 * The codes avoid 1 and 2 (generic failures), 126 and above (the host shell's own codes and
 * deaths by signal).
 */
#pragma once

#define VYR_EXIT_SHUTDOWN 0
#define VYR_EXIT_REBOOT 10
#define VYR_EXIT_REBOOT_BOOTLOADER 11
#define VYR_EXIT_REBOOT_ISP 12
#define VYR_EXIT_CRASH 13
#define VYR_EXIT_START_APP 20

/*
 * Resets the processor at once: nothing is flushed or torn down, as on a real reset (on the host
 * files and the flash image keep what was written). Does not return, except on the host with a
 * test's reset hook installed (vyr_backend/reset.h).
 */
void vyr_processor_reset(int exit_code);

/* The backend's own: on the host the tests' reset hook. */
#include <vyr_backend/reset.h>
