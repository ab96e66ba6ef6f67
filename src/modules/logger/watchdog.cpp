// Watches the log writer from a periodic check and boosts it together with the logger's main task
// when it is starved. Initialization finds both tasks in the load monitor's table and starts the
// timers. Each update then restarts a timer whenever its condition is broken, and triggers when
// one runs out or on manual request. After a trigger, later updates only wait to restore the saved
// priorities and then disable the watchdog, until it is initialized again.
#define MODULE_NAME "logger"

#include "watchdog.h"

#include <drivers/drv_hrt.h>
#include <vyr/irq.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform/cpuload.h>

namespace vyr::logger
{

namespace
{

// The state is reported as running for any task that exists, so with this scheduler the ready
// timer restarts at every check; only the cycle and manual triggers can fire.
bool host_task_state(int pid, uint8_t *state, int *priority)
{
	const int p = vyr_task_get_priority(pid);

	if (p < 0) {
		return false;
	}

	*priority = p;
	*state = CPULOAD_TSTATE_RUNNING;
	return true;
}

void host_set_priority(int pid, int priority)
{
	(void)vyr_task_set_priority(pid, priority);
}

const WatchdogScheduler kHostScheduler{host_task_state, host_set_priority};

// A negative index makes watchdog_update return at once. The trigger flags and saved priorities
// stay readable.
void disable(watchdog_data_t &data)
{
	data.logger_main_task_index = -1;
	data.logger_writer_task_index = -1;
}

} // namespace

const WatchdogScheduler &watchdog_host_scheduler()
{
	return kHostScheduler;
}

void watchdog_initialize(int pid_logger_main, int pid_log_writer, watchdog_data_t &data,
			 const WatchdogScheduler &scheduler)
{
	// Only the address is kept, so the scheduler must live as long as data is in use.
	data.scheduler = &scheduler;
	data.logger_main_pid = pid_logger_main;
	data.logger_writer_pid = pid_log_writer;
	data.trigger_time = 0;
	data.manual_watchdog_trigger.store(false);
	data.triggered_by_cycle_delay = false;
	data.triggered_by_ready_delay = false;

	{
		// One guard spans both lookups, so the table cannot change between them; it ends before
		// the error is logged.
		vyr::IrqGuard guard;
		data.logger_main_task_index = cpuload_find_slot(pid_logger_main);
		data.logger_writer_task_index = cpuload_find_slot(pid_log_writer);
	}

	if (data.logger_main_task_index < 0 || data.logger_writer_task_index < 0) {
		disable(data);
		VYR_ERR("watchdog init failed");
		return;
	}

	const uint64_t now = hrt_absolute_time();
	data.ready_to_run_timestamp = now;
	data.sem_counter_saturated_start = now;
	data.last_state = CPULOAD_TSTATE_RUNNING;
}

bool watchdog_update(watchdog_data_t &data, bool semaphore_value_saturated)
{
	if (!system_load.initialized || data.logger_main_task_index < 0 || data.logger_writer_task_index < 0
	    || data.scheduler == nullptr) {
		return false;
	}

	const system_load_taskinfo_s &writer_slot = system_load.tasks[data.logger_writer_task_index];

	// The pid is compared as well, because a freed slot may have been given to another task.
	if (!writer_slot.valid || writer_slot.pid != data.logger_writer_pid) {
		// The writer is gone (the logger is stopping): nothing left to watch.
		disable(data);
		return false;
	}

	const WatchdogScheduler &sched = *data.scheduler;
	const uint64_t now = hrt_absolute_time();

	if (data.trigger_time != 0) {
		if (now > data.trigger_time + kWatchdogRestoreUs) {
			sched.set_priority(data.logger_main_pid, data.logger_main_priority);
			sched.set_priority(data.logger_writer_pid, data.log_writer_priority);
			// Once per logger run.
			disable(data);
		}

		return false;
	}

	uint8_t state = 0;
	int writer_priority = 0;

	if (!sched.task_state(data.logger_writer_pid, &state, &writer_priority)) {
		disable(data);
		return false;
	}

	// The writer ran since the last check, so its waiting counts from that run.
	if (writer_slot.curr_start_time > data.ready_to_run_timestamp) {
		data.ready_to_run_timestamp = writer_slot.curr_start_time;
	}

	// Waiting counts only while two checks in a row find the writer ready. If it is first seen
	// ready at 0 s with checks every 100 ms, the trigger comes at 1.1 s, as 1.0 s is not yet more
	// than the limit.
	if (state != CPULOAD_TSTATE_READY || data.last_state != CPULOAD_TSTATE_READY) {
		data.ready_to_run_timestamp = now;
	}

	data.last_state = state;

	if (!semaphore_value_saturated) {
		data.sem_counter_saturated_start = now;
	}

	const bool cycle = now > data.sem_counter_saturated_start + kWatchdogCycleTriggerUs;
	const bool ready = now > data.ready_to_run_timestamp + kWatchdogReadyTriggerUs;
	const bool manual = data.manual_watchdog_trigger.load();

	if (!manual && !cycle && !ready) {
		return false;
	}

	uint8_t main_state = 0;
	int main_priority = 0;

	if (!sched.task_state(data.logger_main_pid, &main_state, &main_priority)) {
		disable(data);
		return false;
	}

	// Saved before the boost; read afterwards, they would be 234 and the restore would change
	// nothing.
	data.logger_main_priority = main_priority;
	data.log_writer_priority = writer_priority;
	sched.set_priority(data.logger_main_pid, kWatchdogBoostPriority);
	sched.set_priority(data.logger_writer_pid, kWatchdogBoostPriority);
	data.triggered_by_cycle_delay = cycle;
	data.triggered_by_ready_delay = ready;
	data.manual_watchdog_trigger.store(false);
	// 0 stands for not triggered, so a trigger at time 0 is stored as 1.
	data.trigger_time = now != 0 ? now : 1;
	return true;
}

} // namespace vyr::logger
