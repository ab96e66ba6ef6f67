/*
 * WorkItemModule<T, Item>: the common base of a module that runs as a work item woken by a
 * topic (a controller, an estimator stage): what every such module did the same way.
 *
 * It is ModuleBase<T> (the shell verbs), ModuleParams (the parameters) and the work item
 * (vyr::WorkItem, or vyr::ScheduledWorkItem for one that also runs on a timer). It gives the
 * module:
 * - start_work_item(): the body of task_spawn: keeps the new object, calls its init() to
 *   schedule the first cycle, and undoes both when either fails; register_wake_up(), init()'s;
 * - cycle_starts(): the opening of Run(): once a stop was asked, unregisters the wake-up
 *   callback and deletes the object; otherwise starts the cycle's time (_loop_perf), and for a
 *   module with a backup timer skips its early wake-ups;
 * - reload_changed_parameters(): reloads the parameters when parameter_update was published
 *   (looked at no more than once a second);
 * - schedule_backup() and cycle_step_s(): the next backup wake-up and the time step of a cycle;
 * - vtol_requested() and print_controller_usage(): the "start [vtol]" of a controller, and
 *   WORK_ITEM_CONTROLLER_COMMAND(), which defines its task_spawn, print_usage and command entry;
 * - request_stop() that also runs one cycle, so that a stop does not wait for the next sample;
 * - custom_command() that answers every other verb with the usage.
 *
 * T still provides task_spawn (the arguments are its own), print_usage, init() and Run(). The
 * headers of the message bus (publications, subscriptions, wake-up callbacks) and of the perf
 * counters come with this one.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>
#include <vyr_platform_common/module_usage.h>

#include <new>
#include <stdint.h>
#include <string.h>

template<class T, class Item = vyr::WorkItem>
class WorkItemModule : public ModuleBase<T>, public ModuleParams, public Item
{
public:
	/* name: the work item's; cycle_perf_name: the cycle's elapsed-time counter's (kept). */
	WorkItemModule(const char *name, const char *cycle_perf_name, const vyr::wq_config_t &config) :
		ModuleParams(nullptr),
		Item(name, config),
		_loop_perf(perf_alloc(PC_ELAPSED, cycle_perf_name))
	{
	}

	~WorkItemModule() override
	{
		perf_free(_loop_perf);
	}

	static int custom_command(int argc, char *argv[]) { return T::print_usage("unknown command"); }

	void request_stop() override
	{
		ModuleBase<T>::request_stop();
		this->ScheduleNow();
	}

protected:
	/* For a controller that also flies a VTOL: whether "start" was given "vtol". */
	static bool vtol_requested(int argc, char *argv[])
	{
		return argc > 1 && strcmp(argv[1], "vtol") == 0;
	}

	/* The usage of such a controller, reason (when given) warned first: 0. */
	static int print_controller_usage(const char *name, const char *reason)
	{
		if (reason != nullptr) {
			vyr_log_modulename(VYR_LOG_LEVEL_WARN, name, "%s\n", reason);
		}

		PRINT_MODULE_USAGE_NAME(name, "controller");
		PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
		PRINT_MODULE_USAGE_ARG("vtol", "VTOL mode", true);
		PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
		PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
		return 0;
	}

	/*
	 * The body of task_spawn, with the object it created (null when that failed): 0 once the
	 * object is kept and its init() scheduled the first cycle; -1 otherwise, with nothing kept.
	 */
	static int start_work_item(T *instance)
	{
		if (instance == nullptr) {
			VYR_ERR("alloc failed");
			return -1;
		}

		ModuleBase<T>::_object.store(instance);
		ModuleBase<T>::_task_id = ModuleBase<T>::task_id_is_work_queue;

		if (instance->init()) {
			return 0;
		}

		ModuleBase<T>::delete_object(instance);
		ModuleBase<T>::_object.store(nullptr);
		ModuleBase<T>::_task_id = -1;
		return -1;
	}

	/* init()'s body: registers the callback that wakes the module; false (logged) on failure. */
	template<class Callback>
	static bool register_wake_up(Callback &wake_up)
	{
		if (!wake_up.registerCallback()) {
			VYR_ERR("callback registration failed");
			return false;
		}

		return true;
	}

	/*
	 * Run()'s first step: true when the cycle runs, its time measured from here (_loop_perf,
	 * which Run() ends). After a stop request it unregisters wake_up and deletes this object:
	 * false then, and Run() returns at once without touching a member.
	 */
	template<class Callback>
	bool cycle_starts(Callback &wake_up)
	{
		if (ModuleBase<T>::should_exit()) {
			wake_up.unregisterCallback();
			ModuleBase<T>::exit_and_cleanup();
			return false;
		}

		perf_begin(_loop_perf);
		return true;
	}

	/*
	 * The same for a module on a ScheduledWorkItem that is woken by its samples (wake_up) and,
	 * should they stop, by a backup timer backup_us after its last cycle (last_run): also false
	 * when this wake-up is that timer firing early (no sample ready, the interval not over yet);
	 * the rest of the interval is then scheduled.
	 */
	template<class Callback>
	bool cycle_starts(Callback &wake_up, hrt_abstime now, hrt_abstime last_run, hrt_abstime backup_us)
	{
		if (!cycle_starts(wake_up)) {
			return false;
		}

		if (wake_up.updated() || now > last_run + backup_us) {
			return true;
		}

		this->ScheduleDelayed(last_run + backup_us - now + 1);
		perf_end(_loop_perf);
		return false;
	}

	/* Whether parameter_update was published since the last look; the parameters are reloaded
	 * then, and the module derives what it keeps from them. */
	bool reload_changed_parameters()
	{
		if (!_parameter_update_sub.updated()) {
			return false;
		}

		parameter_update_s parameter_update;
		_parameter_update_sub.copy(&parameter_update);
		updateParams();
		return true;
	}

	/* At the end of such a cycle: the backup timer backup_us from now. One microsecond more, so
	 * that the backup cycle finds strictly more than the interval since this one even on a clock
	 * without latency. */
	void schedule_backup(hrt_abstime backup_us) { this->ScheduleDelayed(backup_us + 1); }

	/*
	 * The time step (s) of a cycle at time (a sample's time, or now without one) after the one
	 * at last_run, within [min_s, max_s]: a repeated or older time gives min_s, a gap max_s.
	 * last_run becomes time.
	 */
	static float cycle_step_s(hrt_abstime time, hrt_abstime &last_run, float min_s, float max_s)
	{
		const float step = static_cast<float>(static_cast<int64_t>(time - last_run)) * 1e-6f;
		last_run = time;
		return step < min_s ? min_s : (step > max_s ? max_s : step);
	}

	perf_counter_t _loop_perf;

private:
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
};

/*
 * The command side of a controller built on WorkItemModule that is started as "start [vtol]" and
 * constructed as Class(vtol): its task_spawn, its print_usage and the command entry name_main.
 */
#define WORK_ITEM_CONTROLLER_COMMAND(name, Class) \
	int Class::task_spawn(int argc, char *argv[]) \
	{ \
		return start_work_item(new (std::nothrow) Class(vtol_requested(argc, argv))); \
	} \
	int Class::print_usage(const char *reason) { return print_controller_usage(#name, reason); } \
	extern "C" int name##_main(int argc, char *argv[]); \
	int name##_main(int argc, char *argv[]) { return Class::main(argc, argv); }
