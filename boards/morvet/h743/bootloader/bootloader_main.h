/*
 * Entry of the boot loader (the boot image's one task) and its start-up time-out.
 */
#pragma once

/* The boot loader's task. */
#define BOOTLOADER_TASK_PRIORITY 100
#define BOOTLOADER_TASK_STACK 4096

/* Never returns: it starts the application or waits for an upload. */
int bootloader_main(int argc, char *argv[]);

/*
 * The first wait for an upload host (ms; 0: without limit): 5000, or 0 when the reset-mode word
 * asks to stay in the loader (the word is cleared then); raised to the application's boot delay
 * when its image carries a longer one.
 */
unsigned bootloader_start_timeout();
