/*
 * The landing_target_estimator command and its task: "start" starts the task (priority 100, a
 * 2100-byte stack) that runs one estimator update every 20 ms, "stop" asks it to end after its
 * current iteration and returns at once, "status" tells whether it runs.
 *
 * The module base keeps the task and its exit request; the command's own answers are its hooks.
 */
#define MODULE_NAME "landing_target_estimator"

#include "LandingTargetEstimator.hpp"

#include <vyr/clock.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module.h>

extern "C" int landing_target_estimator_main(int argc, char *argv[]);

namespace
{

constexpr int kTaskPriority = 100;
constexpr int kTaskStackSize = 2100;
constexpr uint64_t kUpdateIntervalUs = 20000;

class LandingTargetEstimatorTask : public ModuleBase<LandingTargetEstimatorTask>
{
public:
	// The object exists before its task, so that a stop right after the start reaches it.
	static int task_spawn(int, char *[])
	{
		return start_task_with(new LandingTargetEstimatorTask(), "landing_target_estimator", SCHED_FIFO, kTaskPriority,
				       kTaskStackSize);
	}

	static int custom_command(int, char *[]) { return print_usage(); }

	static int print_usage(const char *reason = nullptr)
	{
		(void)reason;
		VYR_WARN("usage: landing_target_estimator {start|stop|status}");
		return 1;
	}

	static int start_while_running()
	{
		VYR_INFO("already running");
		return 0;
	}

	static int start_failed(int ret)
	{
		(void)ret;
		VYR_ERR("task start failed");
		return 1;
	}

	static int status_without_object()
	{
		VYR_INFO("not started");
		return 0;
	}

	static int stop_while_stopped()
	{
		VYR_WARN("landing_target_estimator not running");
		return 0;
	}

	// The task ends after its current iteration; the command does not wait for it.
	static int stop_instance(LandingTargetEstimatorTask &task)
	{
		task.request_stop();
		return 0;
	}

	void run() override
	{
		VYR_DEBUG("starting");

		{
			landing_target_estimator::LandingTargetEstimator est;

			while (!should_exit()) {
				est.update();
				vyr_usleep(kUpdateIntervalUs);
			}
		}

		VYR_DEBUG("exiting");
	}
};

} // namespace

int landing_target_estimator_main(int argc, char *argv[])
{
	return LandingTargetEstimatorTask::main(argc, argv);
}
