/*
 * WorkItemModule<T, Item>: the common base of a module that runs as a work item woken by a
 * topic (a controller, an estimator stage): what every such module did the same way.
 *
 * It is ModuleBase<T> (the shell verbs), ModuleParams (the parameters) and the work item
 * (vyr::WorkItem, or vyr::ScheduledWorkItem for one that also runs on a timer). It gives the
 * module:
 * - start_work_item(): the body of task_spawn: keeps the new object, calls its init() to
 *   schedule the first cycle, and undoes both when either fails;
 * - exit_requested(): the opening of Run(): once a stop was asked, unregisters the wake-up
 *   callback and deletes the object;
 * - reload_changed_parameters(): reloads the parameters when parameter_update was published
 *   (looked at no more than once a second);
 * - backup_timer_early() and cycle_step_s(): the wake-up by a backup timer and the time step of a
 *   cycle;
 * - request_stop() that also runs one cycle, so that a stop does not wait for the next sample;
 * - custom_command() that answers every other verb with the usage.
 *
 * T still provides task_spawn (the arguments are its own), print_usage, init() and Run().
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <new>
#include <stdint.h>
#include <string.h>

template<class T, class Item = vyr::WorkItem>
class WorkItemModule : public ModuleBase<T>, public ModuleParams, public Item
{
public:
	WorkItemModule(const char *name, const vyr::wq_config_t &config) :
		ModuleParams(nullptr),
		Item(name, config)
	{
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

		delete instance;
		ModuleBase<T>::_object.store(nullptr);
		ModuleBase<T>::_task_id = -1;
		return -1;
	}

	/*
	 * Run()'s first step. After a stop request it unregisters wake_up and deletes this object:
	 * true then, and Run() returns at once without touching a member.
	 */
	template<class Callback>
	bool exit_requested(Callback &wake_up)
	{
		if (!ModuleBase<T>::should_exit()) {
			return false;
		}

		wake_up.unregisterCallback();
		ModuleBase<T>::exit_and_cleanup();
		return true;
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

	/*
	 * For a module on a ScheduledWorkItem that is woken by its samples and, should they stop, by
	 * a backup timer backup_us after its last cycle (last_run): true when this wake-up is that
	 * timer firing early (no sample ready, the interval not over yet); the rest of the interval
	 * is then scheduled and the cycle is to be skipped.
	 */
	bool backup_timer_early(bool sample_ready, hrt_abstime now, hrt_abstime last_run, hrt_abstime backup_us)
	{
		if (sample_ready || now > last_run + backup_us) {
			return false;
		}

		this->ScheduleDelayed(last_run + backup_us - now + 1);
		return true;
	}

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

private:
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
};
