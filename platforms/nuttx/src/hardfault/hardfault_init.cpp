/*
 * The crash log at start-up (see board_hardfault_init in vyr_platform/hardfault.h).
 */
#include <vyr_platform/hardfault.h>

#include "crashdump_platform.h"
#include "hardfault_internal.h"

#include <vyr/bbsram.h>
#include <vyr/fs.h>
#include <vyr/print.h>

#include <errno.h>
#include <limits.h>

namespace
{

// Data bytes of the battery-backed RAM files; the crash record takes the rest.
const int bbsram_sizes[] = {4, 384, 384, HARDFAULT_VORI_PATH_SIZE, -1, 0};

void prompt(void)
{
	for (;;) {
		vyr_printf("\nEnter B - Continue booting\nEnter C - Clear the fault log\nEnter D - Dump fault log\n\n?>");
		char c = 0;

		// Line ends and blanks are skipped. The end of the input (or a failing console) ends the
		// halt: nobody can answer any more.
		do {
			if (vyr_read_stdin(&c, 1) != 1) {
				return;
			}
		} while (c == '\n' || c == '\r' || c == ' ');

		vyr_printf("%c\n", c);

		switch (c) {
		case 'B':
			return;

		case 'C':
			hardfault_rearm("boot");
			hardfault_increment_reboot("boot", true);
			break;

		case 'D':
			hardfault_write("boot", vyr_stdio_fd(VYR_STDOUT), HARDFAULT_DISPLAY_FORMAT, false);
			break;

		default:
			break;
		}
	}
}

} // namespace

int board_hardfault_init(int display_to_console, bool allow_prompt)
{
	const int files = vyr_bbsram_initialize("/fs/bbr", bbsram_sizes);

	if (files < 0) {
		vyr_printf("[boot] Failed to create the crash log files (%d)\n", files);
		return 0;
	}

	// The fault handlers can save a record from now on.
	vyr_crash_handlers_install();

	// A damaged record is reported and cleared here, before it is counted or shown.
	if (hardfault_record_waiting("boot") <= 0) {
		return 0;
	}

	vyr_printf("[boot] There is a hard fault logged. Hold down the SPACE BAR, while booting to review!\n");
	const int reboots = hardfault_increment_reboot("boot", false);

	if (reboots < 0) {
		return -EIO;
	}

	if (reboots > HARDFAULT_MAX_REBOOTS) {
		hardfault_increment_reboot("boot", true);
		return -ENOSPC;
	}

	const bool key = hardfault_console_keys_waiting() > 0;

	if (reboots <= display_to_console && !key) {
		return 1;
	}

	if (display_to_console != INT_MAX) {
		hardfault_write("boot", vyr_stdio_fd(VYR_STDOUT), HARDFAULT_DISPLAY_FORMAT, false);
	}

	const bool halt = key && allow_prompt;
	vyr_printf("[boot] There were %d reboots with Hard fault that were not committed to disk%s\n", reboots,
		   halt ? " - Boot halted Due to Key Press" : "");

	if (halt) {
		prompt();
	}

	return 1;
}
