/*
 * ModuleBase<T>: the shell side and the life cycle of an application module.
 *
 * A module's command entry (<name>_main) hands its arguments to ModuleBase<T>::main(), which
 * keeps exactly one instance of T and dispatches the verbs "start", "stop", "status" and the
 * usage requests; any other verb goes to the module's custom_command(). T derives from
 * ModuleBase<T> and provides these static hooks:
 *
 *   static int task_spawn(int argc, char *argv[]);     start: create the task or the work item
 *   static T *instantiate(int argc, char *argv[]);     (own-task modules) create the object
 *   static int custom_command(int argc, char *argv[]); other verbs
 *   static int print_usage(const char *reason = nullptr);
 *
 * Every hook receives the verb as argv[0], followed by the arguments after it, so vyr_getopt
 * (which skips argv[0]) parses exactly the verb's options.
 *
 * Kinds of module:
 * - Own task: task_spawn creates a task with run_trampoline as entry and stores its id in
 *   _task_id (start_task()); the task instantiates the object, runs run() until should_exit(),
 *   and cleans up. A module whose object must exist when "start" returns waits for it.
 * - Work queue: task_spawn creates the object itself, stores it in _object, sets _task_id to
 *   task_id_is_work_queue and calls the object's init() to schedule its first run
 *   (start_work_item()); the object's Run() calls exit_and_cleanup() once it sees
 *   should_exit().
 *
 * - Own task, object made by the shell: task_spawn creates the object and hands it to
 *   start_task_with(), so that status and stop see it from the start on, before the task has
 *   been scheduled; the task runs that object (run_made_object) and cleans up as above.
 *
 * The answers of the verbs in the cases below are hooks with a default here; a module whose
 * commands answer otherwise declares a static of the same name, which hides the default (all are
 * called with the module mutex held):
 *
 *   static int start_while_running();     "start" while running: "Task already running", -1
 *   static int start_failed(int ret);     task_spawn gave ret < 0: "Task start failed (%i)", ret
 *   static int status_without_object();   "status" when stopped (or still starting): "not running", -1
 *   static int stop_while_stopped();      "stop" when not running: 0
 *   static int stop_instance(T &object);  "stop" of the running object: request_stop_and_wait()
 *
 * A module that runs several work items side by side (one per sensor, say) keeps them in a table
 * of its own instead of the single instance, with verbs of its own, and starts each of them
 * through vyr::start_work_item_in() below.
 *
 * Locking: the shell-side verbs of all modules, and the clean-up at exit, run under the one
 * mutex vyr_modules_mutex. _object and _task_should_exit are atomics that the module's own
 * thread reads without it. Log lines carry MODULE_NAME, which the module's source defines
 * before including this header.
 */
#pragma once

#include <vyr/clock.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <type_traits>
#include <utility>

namespace vyr
{
class WorkItem;

/* first_run(object)'s result as a start's result: a first run that returns nothing cannot fail
 * (0), a bool gives 0 or -1, an int is the result itself. */
template<class T, class FirstRun>
int module_first_run(T &object, FirstRun &&first_run)
{
	if constexpr (std::is_void<decltype(first_run(object))>::value) {
		first_run(object);
		return 0;

	} else if constexpr (std::is_same<decltype(first_run(object)), bool>::value) {
		return first_run(object) ? 0 : -1;

	} else {
		return first_run(object);
	}
}

/* Deletes a module's object. One that is a work item leaves its queue first, waiting for a run in
 * progress on another thread to end: that run would otherwise go on in members being destroyed
 * (the work item's own destructor comes only after them). */
template<class T>
void delete_module_object(T *object)
{
	if constexpr (std::is_base_of<WorkItem, T>::value) {
		if (object != nullptr) {
			object->WorkItem::Deinit();
		}
	}

	delete object;
}

/*
 * The start of one work item among several that a module runs side by side, kept in the module's
 * table `slots`; the caller holds the module's own mutex. As for ModuleBase::start_work_item(),
 * a null object (its allocation failed) gives alloc_error, and first_run(object) schedules its
 * first cycle: when that fails the object is deleted and the error returned. The running object
 * then takes the slot that slot_of(object) names. A slot outside the table, or one taken already,
 * leaves the table as it is and gives -EEXIST once discard(object) has stopped the object (which
 * runs already, so only the module knows how). 0 with the object in its slot.
 */
template<class T, size_t N, class FirstRun, class SlotOf, class Discard>
int start_work_item_in(atomic<T *> (&slots)[N], T *instance, FirstRun &&first_run, SlotOf &&slot_of,
		       Discard &&discard, int alloc_error = -1)
{
	if (instance == nullptr) {
		return alloc_error;
	}

	const int ret = module_first_run(*instance, first_run);

	if (ret != 0) {
		delete_module_object(instance);
		return ret;
	}

	const int slot = slot_of(*instance);

	if ((slot < 0) || (static_cast<size_t>(slot) >= N) || (slots[slot].load() != nullptr)) {
		discard(*instance);
		return -EEXIST;
	}

	slots[slot].store(instance);
	return 0;
}
}

/* Serialises the shell-side verbs of all modules (lock_module() / unlock_module()). */
extern vyr_mutex_t vyr_modules_mutex;

template<class T>
class ModuleBase
{
public:
	/* _task_id of a module that runs on a work queue and has no task of its own. */
	static constexpr int task_id_is_work_queue = -2;

	ModuleBase() = default;
	virtual ~ModuleBase() = default;

	ModuleBase(const ModuleBase &) = delete;
	ModuleBase &operator=(const ModuleBase &) = delete;

	/*
	 * The command entry: argv[0] is the command name, argv[1] the verb. Returns 0 on success,
	 * otherwise a negative (or the hook's) error.
	 */
	static int main(int argc, char *argv[])
	{
		if (argc <= 1 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0 ||
		    strcmp(argv[1], "info") == 0 || strcmp(argv[1], "usage") == 0) {
			return T::print_usage(nullptr);
		}

		if (strcmp(argv[1], "start") == 0) {
			return start_command(argc - 1, argv + 1);
		}

		if (strcmp(argv[1], "status") == 0) {
			return status_command();
		}

		if (strcmp(argv[1], "stop") == 0) {
			return stop_command();
		}

		lock_module();
		const int ret = T::custom_command(argc - 1, argv + 1);
		unlock_module();
		return ret;
	}

	/*
	 * Entry of a module's own task (argv[0] the task name, then what task_spawn passed):
	 * instantiates the object, runs it, and cleans up. Returns 0, or -1 when the object could
	 * not be created.
	 */
	static int run_trampoline(int argc, char *argv[])
	{
		T *object = T::instantiate(argc - 1, argv + 1);
		_object.store(object);

		if (object == nullptr) {
			VYR_ERR("failed to instantiate object");
		}

		return run_and_clean_up(object);
	}

	/* Entry of a task started by start_task_with(): runs the object the shell made (none when a
	 * forced stop took it before the task came to run). Returns 0, or -1 without an object. */
	static int run_made_object(int argc, char *argv[])
	{
		(void)argc;
		(void)argv;
		return run_and_clean_up(_object.load());
	}

	/* Runs the object (if any) in the calling task, then clears the module's statics while they
	 * still describe this task and deletes the object. */
	static int run_and_clean_up(T *object)
	{
		if (object != nullptr) {
			object->run();
		}

		// The module's statics are cleared only while they still describe this task: after a
		// forced stop (or a start that gave up waiting) they may already belong to a new start.
		lock_module();

		if (_task_id == vyr_getpid()) {
			_task_id = -1;
		}

		if (_object.load() == object) {
			_object.store(nullptr);
		}

		unlock_module();

		delete_object(object);
		return object != nullptr ? 0 : -1;
	}

	/*
	 * The verb "stop": the module's stop_instance() for a running object, stop_while_stopped()
	 * when not running. By default (request_stop_and_wait()) it asks the running module to stop
	 * and waits for it, checking every 10 ms. After 501 checks (about 5 s) the stop is forced: the
	 * task is deleted (not for a work-queue module), the object deleted and the module marked not
	 * running; -1 then, else 0.
	 */
	static int stop_command()
	{
		int ret = 0;
		lock_module();

		if (is_running()) {
			T *object = _object.load();

			if (object != nullptr) {
				ret = T::stop_instance(*object);

			} else {
				_task_id = -1;
			}

		} else {
			ret = T::stop_while_stopped();
		}

		unlock_module();
		return ret;
	}

	/* The default stop of a running object, called with the module mutex held (let go of while
	 * it waits): as stop_command() describes. */
	static int request_stop_and_wait(T &object)
	{
		object.request_stop();
		unsigned checks = 0;

		do {
			unlock_module();
			vyr_usleep(10000);
			lock_module();

			if (++checks >= 501 && _task_id != -1) {
				VYR_ERR("timeout, forcing stop");
				force_stop(&object);
				return -1;
			}
		} while (_task_id != -1);

		return 0;
	}

	/* Default answers of the verbs; see the header comment. */
	static int start_while_running()
	{
		VYR_ERR("Task already running");
		return -1;
	}

	static int start_failed(int ret)
	{
		VYR_ERR("Task start failed (%i)", ret);
		return ret;
	}

	static int status_without_object()
	{
		VYR_INFO("not running");
		return -1;
	}

	static int stop_while_stopped() { return 0; }

	static int stop_instance(T &object) { return request_stop_and_wait(object); }

	/*
	 * For a module whose object must exist when "start" returns: called by task_spawn (under
	 * the module mutex) after the task was created; polls _object every 2 ms, at most 500
	 * times. On time-out logs "Timed out while waiting for thread to start", marks the module
	 * not running and returns -1; 0 once the object exists.
	 */
	static int wait_until_running()
	{
		for (int i = 0; i < 500; i++) {
			if (_object.load() != nullptr) {
				return 0;
			}

			vyr_usleep(2000);
		}

		if (_object.load() != nullptr) {
			return 0;
		}

		VYR_ERR("Timed out while waiting for thread to start");
		_task_id = -1;
		return -1;
	}

	/*
	 * The body of an own-task module's task_spawn: creates its task (name, scheduling policy,
	 * priority, stack size) with run_trampoline as entry and args after the task name. Returns
	 * the creation's negative error, with the module not running; otherwise 0 once the task
	 * exists, or, with wait_for_object, wait_until_running()'s result.
	 */
	static int start_task(const char *name, int policy, int priority, int stack_size, char *const args[],
			      bool wait_for_object)
	{
		const vyr_task_t id = vyr_task_spawn_cmd(name, policy, priority, stack_size, run_trampoline, args);

		if (id < 0) {
			_task_id = -1;
			return id;
		}

		_task_id = id;
		return wait_for_object ? wait_until_running() : 0;
	}

	/*
	 * start_task() for an object that task_spawn made (null when that failed: "alloc failed",
	 * -ENOMEM): the object is the running instance from here on, and the task created runs it
	 * (run_made_object). When the task cannot be created the object is deleted and the module is
	 * not running; the creation's negative error then, else 0.
	 */
	static int start_task_with(T *object, const char *name, int policy, int priority, int stack_size)
	{
		if (object == nullptr) {
			VYR_ERR("alloc failed");
			return -ENOMEM;
		}

		_object.store(object);
		const vyr_task_t id = vyr_task_spawn_cmd(name, policy, priority, stack_size, run_made_object, nullptr);

		if (id < 0) {
			_object.store(nullptr);
			_task_id = -1;
			delete_object(object);
			return id;
		}

		_task_id = id;
		return 0;
	}

	/*
	 * The body of a work-queue module's task_spawn, given the object it created (null when that
	 * failed: "alloc failed", and alloc_error). Keeps the object as the running instance and
	 * lets first_run(object) schedule its first cycle. first_run returns nothing (it cannot
	 * fail), a bool (false: failed, -1) or an int (0, or the error). On failure the object is
	 * deleted and the module is not running; the error is returned.
	 */
	template<class FirstRun, class = std::enable_if_t<std::is_invocable<FirstRun, T &>::value>>
	static int start_work_item(T *instance, FirstRun &&first_run, int alloc_error = -1)
	{
		if (instance == nullptr) {
			VYR_ERR("alloc failed");
			return alloc_error;
		}

		_object.store(instance);
		_task_id = task_id_is_work_queue;
		const int ret = vyr::module_first_run(*instance, first_run);

		if (ret != 0) {
			delete_object(instance);
			_object.store(nullptr);
			_task_id = -1;
		}

		return ret;
	}

	/* The same for the usual module, whose bool init() schedules the first cycle. */
	static int start_work_item(T *instance, int alloc_error = -1)
	{
		return start_work_item(instance, [](T & object) { return object.init(); }, alloc_error);
	}

	/* Called by a work-queue module from its Run() once it sees the stop request: deletes the
	 * object and marks the module not running. Nothing when a forced stop has taken the object
	 * already (that stop deletes it once this run is over). */
	static void exit_and_cleanup()
	{
		lock_module();
		T *object = _object.exchange(nullptr);

		if (object != nullptr) {
			delete_object(object);
			_task_id = -1;
		}

		unlock_module();
	}

	/* Whether the module is started (its task or work item exists). Read under the module
	 * mutex for a reliable answer. */
	static bool is_running() { return _task_id != -1; }

	/* The instance; null when not running. */
	static T *get_instance() { return _object.load(); }

	/* Body of a module with its own task: runs until should_exit(). */
	virtual void run() {}

	/* Prints the status of the running instance; the default logs "running". */
	virtual int print_status()
	{
		VYR_INFO("running");
		return 0;
	}

	/* Asks the module to stop; the default sets the flag that should_exit() reads. */
	virtual void request_stop() { _task_should_exit.store(true); }

protected:
	bool should_exit() const { return _task_should_exit.load(); }

	static void lock_module() { vyr_mutex_lock(&vyr_modules_mutex); }
	static void unlock_module() { vyr_mutex_unlock(&vyr_modules_mutex); }

	static void delete_object(T *object) { vyr::delete_module_object(object); }

	/* The single instance; null when not running. */
	static vyr::atomic<T *> _object;

	/* -1 not running; task_id_is_work_queue; otherwise the module's task id. Guarded by the
	 * module mutex. */
	static int _task_id;

	vyr::atomic<bool> _task_should_exit{false};

private:
	static int start_command(int argc, char *argv[])
	{
		int ret = 0;
		lock_module();

		if (!is_running()) {
			ret = T::task_spawn(argc, argv);

			if (ret < 0) {
				ret = T::start_failed(ret);
			}

		} else {
			ret = T::start_while_running();
		}

		unlock_module();
		return ret;
	}

	static int status_command()
	{
		int ret;
		lock_module();
		T *object = _object.load();

		if (is_running() && object != nullptr) {
			ret = object->print_status();

		} else {
			ret = T::status_without_object();
		}

		unlock_module();
		return ret;
	}

	/*
	 * Clean-up of a module that did not stop in time; called with the module mutex held.
	 *
	 * A task module's task is deleted first. On the host a deleted task ends only at its next
	 * cancellation point, and the object may not be freed while the task can still use it, so
	 * the task is given about 1 s to end (with the mutex released, so that a task that returns
	 * meanwhile can clean up itself). If it does end, the object is deleted here unless the
	 * task already did; if not, the object is left to the task, which deletes it should it ever
	 * return. Either way the module is marked not running and can be started again.
	 */
	static void force_stop(T *object)
	{
		const int task_id = _task_id;

		if (task_id == task_id_is_work_queue) {
			// Its queue may be running it right now (a run that has not come to see the request
			// yet, or one that holds on): the object is taken first, so that the exit of such a
			// run finds nothing to delete, and deleted once the run is over. The mutex is let go of
			// meanwhile, since that exit takes it; _task_id stays set, so no new start comes in
			// before the object is gone.
			_object.store(nullptr);
			unlock_module();

			if constexpr (std::is_base_of<vyr::WorkItem, T>::value) {
				object->vyr::WorkItem::Deinit();
			}

			lock_module();
			delete object;
			_task_id = -1;
			return;
		}

		bool ended = vyr_task_delete(task_id) == -ESRCH;

		if (!ended) {
			unlock_module();

			// 100 checks 10 ms apart rather than one timed wait: the grace then stays 100 sleeps
			// long even on a clock that runs faster than the host's (a driven test clock).
			for (int i = 0; i < 100 && !ended; i++) {
				ended = vyr_task_wait(task_id, nullptr, 0) != -ETIMEDOUT;

				if (!ended) {
					vyr_usleep(10000);
				}
			}

			lock_module();
		}

		if (_task_id == task_id) {
			_task_id = -1;
		}

		if (_object.load() == object) {
			_object.store(nullptr);

			if (ended) {
				delete_object(object);
			}
		}
	}
};

template<class T>
vyr::atomic<T *> ModuleBase<T>::_object{nullptr};

template<class T>
int ModuleBase<T>::_task_id = -1;
