/*
 * The boot loader of the flight controller on the host.
 *
 *   morvet_h743_bootloader --root DIR
 *
 * DIR is the board's root folder, shared with the application (root_folder.h). The loader uses
 * board/ (the flash image, the RTC backup registers, the unique id) and dev/, where its two ports
 * appear for an upload host: the UART dev/ttyS0 and the USB port dev/ttyACM0 (pseudo-terminals).
 * Its board is the bare processor: no world and no chip models (they belong to the application),
 * and it leaves etc/ and fs/ alone. The program starts as the processor does after a reset: the
 * clock tree, the board's start-up (USB device), then the boot loader's one task.
 *
 * Exit codes (vyr/reset.h): 20 when the loader starts the application (the supervisor runs the
 * application program next); 0 when the standard input is closed, which is the power switch here
 * as it is for the application; 2 for a wrong command line or a root folder that cannot be
 * prepared.
 */
#include "root_folder.h"

#include <bootloader/bl_platform.h>
#include <bootloader_main.h>
#include <vyr/core.h>
#include <vyr/flash_ctrl.h>
#include <vyr/reset.h>
#include <vyr/serial.h>
#include <vyr/tasks.h>

#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr int kExitUsage = 2;

// The UART the loader's image configures.
constexpr char kUart[] = "/dev/ttyS0";

void usage(const char *name)
{
	fprintf(stderr, "usage: %s --root DIR\n"
		"  Runs the boot loader with DIR as the board's root folder (created when missing).\n", name);
}

// The loader has no console; the end of its standard input is the power switch.
void *power_switch(void *)
{
	pollfd pfd{STDIN_FILENO, 0, 0};

	while (poll(&pfd, 1, -1) < 0) {
	}

	if (pfd.revents & POLLHUP) {
		_exit(VYR_EXIT_SHUTDOWN);
	}

	return nullptr; // a terminal or a file: no switch
}

} // namespace

int main(int argc, char *argv[])
{
	const char *root = nullptr;

	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
			root = argv[++i];

		} else {
			usage(argv[0]);
			return kExitUsage;
		}
	}

	if (root == nullptr) {
		usage(argv[0]);
		return kExitUsage;
	}

	if (vyr_root_folder_open(root, nullptr) != 0) {
		return kExitUsage;
	}

	// Power-on state of the processor core and the flash controller.
	vyr_core_model_reset();
	vyr_flash_ctrl_reset();

	if (vyr_serial_port_create(kUart) != 0) {
		fprintf(stderr, "cannot create the serial port %s\n", kUart);
	}

	bl::clock_init();
	bl::board_init();

	pthread_t power;

	if (pthread_create(&power, nullptr, power_switch, nullptr) == 0) {
		pthread_detach(power);
	}

	// The boot image runs its loader as the one task.
	const vyr_task_t task = vyr_task_spawn_cmd("bootloader", SCHED_DEFAULT, BOOTLOADER_TASK_PRIORITY,
				BOOTLOADER_TASK_STACK, bootloader_main, nullptr);

	if (task < 0) {
		fprintf(stderr, "cannot start the boot loader task (%d)\n", task);
		return kExitUsage;
	}

	// The loader ends the process itself when it starts the application.
	int status = 0;
	vyr_task_wait(task, &status, UINT64_MAX);
	return kExitUsage;
}
