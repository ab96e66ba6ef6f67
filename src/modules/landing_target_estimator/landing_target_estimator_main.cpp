/*
 * The landing_target_estimator command and its task: "start" spawns the task (priority 100, a
 * 2100-byte stack) that runs one estimator update every 20 ms, "stop" asks it to end after its
 * current iteration and returns at once, "status" tells whether it runs.
 *
 * The running and exit-request flags are shared between the shell's task and the estimator's:
 * atomics, so that each side sees the other's writes.
 */
#define MODULE_NAME "landing_target_estimator"

#include "LandingTargetEstimator.hpp"

#include <vyr/clock.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>

#include <atomic>
#include <string.h>

extern "C" int landing_target_estimator_main(int argc, char *argv[]);

namespace
{

constexpr int kTaskPriority = 100;
constexpr int kTaskStackSize = 2100;
constexpr uint64_t kUpdateIntervalUs = 20000;

std::atomic<bool> thread_should_exit{false};
std::atomic<bool> thread_running{false};

int landing_target_estimator_thread_main(int argc, char *argv[])
{
	VYR_DEBUG("starting");
	thread_running = true;

	{
		landing_target_estimator::LandingTargetEstimator est;

		while (!thread_should_exit) {
			est.update();
			vyr_usleep(kUpdateIntervalUs);
		}
	}

	VYR_DEBUG("exiting");
	thread_running = false;
	return 0;
}

void usage()
{
	VYR_WARN("usage: landing_target_estimator {start|stop|status}");
}

} // namespace

int landing_target_estimator_main(int argc, char *argv[])
{
	if (argc < 2) {
		usage();
		return 1;
	}

	if (strcmp(argv[1], "start") == 0) {
		if (thread_running) {
			VYR_INFO("already running");
			return 0;
		}

		thread_should_exit = false;
		// Marked running before the task exists, so that a second start cannot spawn a twin.
		thread_running = true;
		const vyr_task_t task = vyr_task_spawn_cmd("landing_target_estimator", SCHED_FIFO, kTaskPriority, kTaskStackSize,
					landing_target_estimator_thread_main, (argc > 2) ? &argv[2] : nullptr);

		if (task < 0) {
			thread_running = false;
			VYR_ERR("task start failed");
			return 1;
		}

		return 0;
	}

	if (strcmp(argv[1], "stop") == 0) {
		if (thread_running) {
			thread_should_exit = true;

		} else {
			VYR_WARN("landing_target_estimator not running");
		}

		return 0;
	}

	if (strcmp(argv[1], "status") == 0) {
		if (thread_running) {
			VYR_INFO("running");

		} else {
			VYR_INFO("not started");
		}

		return 0;
	}

	usage();
	return 1;
}
