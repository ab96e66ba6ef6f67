#include "app_start.h"

#include <board_common.h>
#include <board_config.h>
#include <sim/population.hpp>
#include <sim/world_motion.hpp>
#include <vyr/lockstep.h>
#include <vyr/serial.h>

#include <stdint.h>
#include <stdio.h>

namespace
{

// Lockstep time starts here at every run (not at 0, which many records take for "never").
constexpr uint64_t kLockstepStartUs = 1000;

// The board OS starts its shell as a task of this priority and stack.
constexpr int kShellPriority = 100;
constexpr int kShellStack = 4096;

// The OS registers the processor's serial ports before the board starts; on the host each is a
// pseudo-terminal linked into the root folder's dev/.
void create_serial_ports()
{
	static const char *const ports[] = BOARD_SERIAL_PORTS;

	for (const char *port : ports) {
		const int ret = vyr_serial_port_create(port);

		if (ret != 0) {
			fprintf(stderr, "cannot create the serial port %s (%d)\n", port, ret);
		}
	}
}

} // namespace

vyr_task_t vyr_app_start(const vyr_app_start_options &options, vyr_main_t shell)
{
	if (options.lockstep) {
		vyr_lockstep_start(kLockstepStartUs);
		vyr_lockstep_set_speed(options.speed);

	} else {
		// On the host's clock the tasks' timing is the host's: let their priorities hold against
		// the host's other work, where it allows that.
		vyr_tasks_use_host_priorities();
	}

	create_serial_ports();
	stm32_boardinitialize();

	// The board's chips are there from power-on: the world at its defaults, the host board's
	// chip models on their buses.
	if (vyr_sim_start() != 0) {
		fprintf(stderr, "cannot populate the host board with its chip models\n");
		return -1;
	}

	if (options.dynamic) {
		vyr::sim::world_motion().set_dynamic(true);
	}

	const vyr_task_t task = vyr_task_spawn_cmd("nsh_main", SCHED_DEFAULT, kShellPriority, kShellStack, shell, nullptr);

	if (task < 0) {
		fprintf(stderr, "cannot start the shell task (%d)\n", task);
		return task;
	}

	if (options.lockstep) {
		// The shell task holds time from here on, until it waits.
		vyr_lockstep_release();
	}

	return task;
}
