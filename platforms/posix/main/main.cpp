/*
 * The flight controller application on the host.
 *
 *   morvet_h743_default --root DIR [--dynamic] [--lockstep | --speed FACTOR | --host-clock]
 *
 * DIR stands for the board's "/" (root_folder.h); what it lacks is created. The serial ports
 * /dev/ttyS0 to /dev/ttyS4 are pseudo-terminals linked at DIR/dev/ttyS0 ... for programs on the
 * host (a ground station) to open. The host world (sim/) is at its defaults and the host board
 * carries its chip models from the start. The world is scripted (it holds what hostsim or a
 * test sets) unless --dynamic starts it dynamic: the motors on the output pins move the body.
 * --lockstep runs everything on the lockstep clock (vyr/lockstep.h): time moves on only while
 * every task waits, so a run does not depend on the host's speed and goes as fast as it can.
 * --speed FACTOR runs it on the lockstep clock paced to at most FACTOR times the host's time (1:
 * real time; 0: as fast as it can, as --lockstep): a busy host then slows the vehicle's time down
 * instead of starving its tasks. --host-clock (the default) runs it on the host's clock.
 * The program starts
 * the board as the board's reset would: the earliest board set-up, then the shell task, which
 * runs the board and platform start-up, the start-up script /etc/init.d/rcS and then the console
 * on standard input and output.
 *
 * Exit codes (vyr/reset.h): 0 at the end of standard input (clean shutdown); 10 after a reset,
 * 11 after a reset into the boot loader, 12 into the processor's own loader, 13 after a crash;
 * 2 for a wrong command line or a root folder that cannot be prepared.
 */
#include "app_start.h"
#include "root_folder.h"

#include <board_common.h>
#include <vyr/clock.h>
#include <vyr/flash_model.h>
#include <vyr/print.h>
#include <vyr/reset.h>
#include <vyr/rtc_backup.h>
#include <vyr/shell.h>
#include <vyr/tasks.h>
#include <vyr_platform_common/shutdown.h>
#include <lib/parameters/tinybson/tinybson.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

constexpr int kExitUsage = 2;

// A speed factor: a finite number, 0 or more.
bool parse_speed(const char *text, double *factor)
{
	char *end = nullptr;
	const double value = strtod(text, &end);

	if (end == text || *end != '\0' || !(value >= 0.0) || value > 1e6) {
		return false;
	}

	*factor = value;
	return true;
}

// Takes SYS_HITL from a parameter document and ends the decoding there.
int take_hitl(bson_decoder_t decoder, bson_node_t node)
{
	if (node->type == BSON_INT32 && strcmp(node->name, "SYS_HITL") == 0) {
		*static_cast<int32_t *>(decoder->priv) = node->i;
		return 0;
	}

	return node->type == BSON_EOO ? 0 : 1;
}

// SYS_HITL as the start-up script will find it in DIR: the SD card's saved parameters, then the
// lines of the card's config.txt that set it (the script runs them after the import); 0 when
// neither has it.
int32_t stored_hitl(const char *root)
{
	int32_t hitl = 0;
	char path[512];
	snprintf(path, sizeof(path), "%s/fs/microsd/params", root);
	const int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd >= 0) {
		bson_decoder_s decoder{};

		if (bson_decoder_init_file(&decoder, fd, take_hitl) == 0) {
			decoder.priv = &hitl;

			while (bson_decoder_next(&decoder) > 0) {
			}
		}

		close(fd);
	}

	snprintf(path, sizeof(path), "%s/fs/microsd/etc/config.txt", root);
	FILE *config = fopen(path, "r");

	if (config != nullptr) {
		char line[256];

		while (fgets(line, sizeof(line), config) != nullptr) {
			int value = 0;

			if (sscanf(line, " param set SYS_HITL %d", &value) == 1) {
				hitl = value;
			}
		}

		fclose(config);
	}

	return hitl;
}

void usage(const char *name)
{
	fprintf(stderr, "usage: %s --root DIR [--dynamic] [--lockstep | --speed FACTOR | --host-clock]\n"
		"  Runs the flight controller with DIR as the board's root folder (created when missing).\n"
		"  --dynamic: the host world starts dynamic (the motors move the vehicle) instead of scripted.\n"
		"  --lockstep: time moves on only when every task waits (deterministic, faster than real time).\n"
		"  --speed FACTOR: the lockstep clock at most FACTOR times as fast as real time (1: real time,\n"
		"    0: as fast as possible).\n"
		"  --host-clock: the host's clock (the default).\n",
		name);
}

// Console output passes through a pipe into the console buffer on its way to the terminal: let
// what is still in the pipe get through before the process ends. The buffer's reader may hold
// the last bytes it took from the pipe for a moment longer before it writes them out, so the
// shutdown grants it a short grace period once the pipe is empty.
void drain_console_output()
{
	const int out = vyr_stdio_fd(VYR_STDOUT);
	const uint64_t deadline_us = vyr_clock_us() + 1000000;
	int pending = 0;

	while (ioctl(out, FIONREAD, &pending) == 0 && pending > 0 && vyr_clock_us() < deadline_us) {
		vyr_usleep(1000);
	}

	vyr_usleep(50000);
}

int shell_main(int argc, char *argv[])
{
	board_app_initialize(0);
	vyr_shell_run_script("/etc/init.d/rcS");
	const int ret = vyr_shell_console(nullptr);
	drain_console_output();
	return ret;
}

} // namespace

int main(int argc, char *argv[])
{
	const char *root = nullptr;
	bool dynamic = false;
	bool lockstep = false;
	double speed = 0.0;
	int clocks = 0;

	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
			root = argv[++i];

		} else if (strcmp(argv[i], "--dynamic") == 0) {
			dynamic = true;

		} else if (strcmp(argv[i], "--lockstep") == 0) {
			lockstep = true;
			clocks++;

		} else if (strcmp(argv[i], "--speed") == 0 && i + 1 < argc && parse_speed(argv[i + 1], &speed)) {
			lockstep = true;
			clocks++;
			i++;

		} else if (strcmp(argv[i], "--host-clock") == 0) {
			clocks++;

		} else {
			usage(argv[0]);
			return kExitUsage;
		}
	}

	// One clock only: two choices would leave one of them unheeded.
	if (clocks > 1) {
		usage(argv[0]);
		return kExitUsage;
	}

	if (root == nullptr) {
		usage(argv[0]);
		return kExitUsage;
	}

	if (vyr_root_folder_open(root, VYR_ROMFS_BUILD_DIR) != 0) {
		return kExitUsage;
	}

	// Hardware in the loop runs beside a simulator of its own that keeps the host's time, which
	// the lockstep clock cannot pace: the host's clock then.
	if (lockstep && stored_hitl(root) > 0) {
		fprintf(stderr, "INFO  [init] hardware in the loop (SYS_HITL): on the host's clock\n");
		lockstep = false;
	}

	vyr_app_start_options start;
	start.dynamic = dynamic;
	start.lockstep = lockstep;
	start.speed = speed;
	const vyr_task_t shell = vyr_app_start(start, shell_main);

	if (shell < 0) {
		return kExitUsage;
	}

	int status = 0;
	vyr_task_wait(shell, &status, UINT64_MAX);

	// The end of the console's input is the power switch, used in order: wait as a reset would
	// for what holds the shutdown lock (a parameter save requested or running), at most 5 s,
	// then end without tearing down tasks that still run.
	vyr_shutdown_end();
	drain_console_output();
	vyr_flash_model_detach();
	vyr_rtc_bkp_detach();
	_exit(status == 0 ? VYR_EXIT_SHUTDOWN : kExitUsage);
}
