/*
 * The logger's watchdog: detects that the logger task or its file writer thread starves, raises
 * both to a high priority for 1.5 s and tells the logger to record a load snapshot, so that the
 * cause can be found in the log. It fires at most once per logger run.
 *
 * It reads the CPU-load monitor's task slots (a slot no longer in use disables it) and the
 * scheduler's view of the writer thread (state, priority). watchdog_update runs in the logger's
 * timer callout (interrupt context): it takes no lock and allocates nothing.
 */
#pragma once

#include <vyr_common/atomic.h>

#include <stdint.h>

namespace vyr::logger
{

/* The scheduler as the watchdog sees it; calls must be allowed in interrupt context. */
struct WatchdogScheduler {
	/* The task's scheduler state (cpuload_task_state) and priority; false when it is gone. */
	bool (*task_state)(int pid, uint8_t *state, int *priority);
	/* Sets the task's priority. */
	void (*set_priority)(int pid, int priority);
};

/* The host's scheduler: recorded priorities; it cannot tell a ready task from a running one. */
const WatchdogScheduler &watchdog_host_scheduler();

struct watchdog_data_t {
	int32_t logger_main_task_index{-1};    // slots in the load monitor's table; -1: disabled
	int32_t logger_writer_task_index{-1};
	int logger_main_pid{0};
	int logger_writer_pid{0};
	uint64_t ready_to_run_timestamp{0};    // since when the writer is ready without running
	uint64_t sem_counter_saturated_start{0}; // since when the logger's timer semaphore is saturated
	uint8_t last_state{0};                 // the writer's state at the previous check
	int32_t log_writer_priority{0};        // priorities before the boost
	int32_t logger_main_priority{0};
	uint64_t trigger_time{0};              // 0: not triggered
	vyr::atomic<bool> manual_watchdog_trigger{false};
	bool triggered_by_cycle_delay{false};
	bool triggered_by_ready_delay{false};
	const WatchdogScheduler *scheduler{nullptr};
};

/* Priority both threads run at while boosted. */
static constexpr int kWatchdogBoostPriority = 234;
/* Time after a trigger at which the priorities are restored. */
static constexpr uint64_t kWatchdogRestoreUs = 1500000;
/* The writer ready without running this long triggers. */
static constexpr uint64_t kWatchdogReadyTriggerUs = 1000000;
/* The timer semaphore saturated this long (the logger falls behind) triggers. */
static constexpr uint64_t kWatchdogCycleTriggerUs = 5000000;

/* Finds both tasks among the load monitor's slots (under the critical section, which stands for
 * the scheduler lock) and arms the watchdog; logs "watchdog init failed" and leaves it disabled
 * when either is missing. Task context. */
void watchdog_initialize(int pid_logger_main, int pid_log_writer, watchdog_data_t &data,
			 const WatchdogScheduler &scheduler = watchdog_host_scheduler());

/* One check at a timer tick; true when the watchdog triggers now (both threads boosted). */
bool watchdog_update(watchdog_data_t &data, bool semaphore_value_saturated);

} // namespace vyr::logger
