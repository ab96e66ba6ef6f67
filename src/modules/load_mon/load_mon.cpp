/*
 * The load monitor (see load_mon.hpp).
 */
#define MODULE_NAME "load_mon"

#include "load_mon.hpp"

#include <vyr/heap.h>
#include <vyr/irq.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <new>
#include <string.h>

extern "C" int load_mon_main(int argc, char *argv[]);

namespace load_mon
{

LoadMon::LoadMon() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::lp_default),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
}

LoadMon::~LoadMon()
{
	// Comes before the counter is freed, because Run() uses that counter.
	Deinit();
	perf_free(_cycle_perf);
}

int LoadMon::task_spawn(int argc, char *argv[])
{
	// With nothrow a failed allocation gives a null pointer, which is answered with -ENOMEM below.
	LoadMon *instance = new (std::nothrow) LoadMon();

	if (instance == nullptr) {
		VYR_ERR("alloc failed");
		return -ENOMEM;
	}

	// The object and the task id are in place before the first Run() can be scheduled.
	_object.store(instance);
	_task_id = task_id_is_work_queue;
	instance->start();
	return 0;
}

void LoadMon::start()
{
	ScheduleOnInterval(kIntervalUs);
}

void LoadMon::Run()
{
	// A stop takes effect here, at the next cycle on the work queue. The schedule is cleared
	// first, and nothing of the object is used after exit_and_cleanup().
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	perf_begin(_cycle_perf);
	// Must run before stack_usage(), which looks its task up in the sample taken here.
	cpuload();

	if (_param_sys_stck_en.get()) {
		stack_usage();
	}

	perf_end(_cycle_perf);
}

void LoadMon::cpuload()
{
	_task_count = cpuload_sample(_tasks, CPULOAD_MAX_TASKS);

	hrt_abstime total_runtime;
	hrt_abstime curr_start_time;

	{
		// Guarded so that the two values belong together and the idle task cannot be switched
		// between the reads.
		vyr::IrqGuard guard;
		total_runtime = system_load.tasks[0].total_runtime;
		curr_start_time = system_load.tasks[0].curr_start_time;
	}

	// The first cycle only records a baseline; a load needs two samples.
	if (_last_idle_time == 0) {
		_last_idle_time = total_runtime;
		_last_idle_time_sample = curr_start_time;
		return;
	}

	// The idle task did not run since the previous cycle: there is no interval to divide by.
	if (total_runtime == _last_idle_time || curr_start_time == _last_idle_time_sample) {
		return;
	}

	cpuload_s cpuload{};
	vyr_heap_stats heap{};

	// Without allocator statistics the usage is unknown, not zero.
	cpuload.ram_usage = vyr_heap_get_stats(&heap) == 0 ? static_cast<float>(heap.used) / static_cast<float>(heap.total) :
			    NAN;
	// Load is the share of time not spent idle: 750 ms idle within 1000 ms gives 0.25. The
	// interval runs between two starts of the idle task.
	cpuload.load = 1.f - static_cast<float>(total_runtime - _last_idle_time) /
		       static_cast<float>(curr_start_time - _last_idle_time_sample);
	cpuload.timestamp = hrt_absolute_time();
	_cpuload_pub.publish(cpuload);

	// The baseline moves only after a publication, so a skipped cycle makes the next interval
	// longer instead of losing time.
	_last_idle_time = total_runtime;
	_last_idle_time_sample = curr_start_time;
}

void LoadMon::stack_usage()
{
	// One slot per cycle, in turn. The index advances before the checks below, so an empty slot
	// cannot hold up the round.
	const int slot = _stack_task_index;
	_stack_task_index = (_stack_task_index + 1) % CPULOAD_MAX_TASKS;

	int pid;

	{
		vyr::IrqGuard guard;

		if (!system_load.tasks[slot].valid || system_load.tasks[slot].pid == 0) {
			return;
		}

		// Copied under the guard, as the slot may change hands once it is released; the search
		// below goes by pid.
		pid = system_load.tasks[slot].pid;
	}

	const cpuload_task_info *task = nullptr;

	for (int i = 0; i < _task_count; i++) {
		if (_tasks[i].pid == pid) {
			task = &_tasks[i];
		}
	}

	// Gone since the sample, or a platform that cannot measure the stack.
	if (task == nullptr || task->stack_free < 0) {
		return;
	}

	task_stack_info_s info{};
	// The field has 16 bits: 70000 free bytes are published as 65535 instead of wrapping.
	info.stack_free = static_cast<uint16_t>(task->stack_free > UINT16_MAX ? UINT16_MAX : task->stack_free);
	static_assert(sizeof(info.task_name) == 24, "23 characters and the terminator");
	// info starts zeroed, so copying at most 23 characters leaves the name terminated.
	memcpy(info.task_name, task->name, strnlen(task->name, sizeof(info.task_name) - 1)); // cut to 23
	info.timestamp = hrt_absolute_time();
	_task_stack_info_pub.publish(info);

	if (task->stack_free < kStackWarningBytes) {
		VYR_WARN("%s low on stack! (%i bytes left)", info.task_name, task->stack_free);
	}
}

int LoadMon::print_status()
{
	perf_print_counter(_cycle_perf);
	return 0;
}

int LoadMon::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int LoadMon::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("load_mon", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the background task");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace load_mon

int load_mon_main(int argc, char *argv[])
{
	return load_mon::LoadMon::main(argc, argv);
}
