/*
 * CPU-load accounting from the scheduler's task notifications (see vyr_platform/cpuload.h).
 */
#include <vyr_platform/cpuload.h>

#include <vyr/irq.h>
#include <vyr_common/atomic.h>

#include <string.h>

// Adds up the processor time of each task from notes of its switches. A start note claims a slot
// and a stop note clears it; a resume note stores the time, and the suspend note adds the time
// since then to the slot's total. Pid 0 is accounted at all times, other pids only while the
// atomic monitor count is above zero. The table is changed under IrqGuard, and the notes do
// nothing until cpuload_initialize_once() has run.
system_load_s system_load;

namespace
{

vyr::atomic<int> cpuload_monitor_all_count{0};

bool monitoring() { return cpuload_monitor_all_count.load() > 0; }

} // namespace

int cpuload_find_slot(int pid)
{
	for (int i = 0; i < CPULOAD_MAX_TASKS; i++) {
		if (system_load.tasks[i].valid && system_load.tasks[i].pid == pid) {
			return i;
		}
	}

	return -1;
}

void cpuload_initialize_once(void)
{
	vyr::IrqGuard guard;
	memset(&system_load, 0, sizeof(system_load));

	// The idle task exists from the start; the host's other tasks are entered by the first
	// sample as they are found.
	system_load.tasks[0].pid = 0;
	system_load.tasks[0].valid = true;
	system_load.total_count = 1;
	system_load.initialized = true;
	cpuload_sampler_reset();
}

void cpuload_monitor_start(void)
{
	// fetch_add returns the count before the addition, so only the step from 0 to 1 restarts the
	// times.
	if (cpuload_monitor_all_count.fetch_add(1) == 0) {
		vyr::IrqGuard guard;
		system_load.start_time = hrt_absolute_time();

		// Clearing curr_start_time makes the next suspend of a task that is already running count
		// nothing, instead of time from before monitoring.
		for (int i = 1; i < CPULOAD_MAX_TASKS; i++) {
			system_load.tasks[i].total_runtime = 0;
			system_load.tasks[i].curr_start_time = 0;
		}
	}
}

void cpuload_monitor_stop(void)
{
	int count = cpuload_monitor_all_count.load();

	// The lower count is stored only if the tested one still stands, so concurrent stops cannot
	// take it below zero.
	while (count > 0 && !cpuload_monitor_all_count.compare_exchange(&count, count - 1)) {
	}
}

int cpuload_monitor_count(void)
{
	return cpuload_monitor_all_count.load();
}

void sched_note_start(int pid)
{
	vyr::IrqGuard guard;

	if (!system_load.initialized) {
		return;
	}

	// Slot 0 stays reserved for the idle task. With no free slot the task goes unrecorded, and its
	// later notes find nothing to update.
	for (int i = 1; i < CPULOAD_MAX_TASKS; i++) {
		system_load_taskinfo_s &t = system_load.tasks[i];

		if (!t.valid) {
			t.total_runtime = 0;
			t.curr_start_time = 0;
			t.pid = pid;
			t.valid = true;
			system_load.total_count++;
			return;
		}
	}
}

void sched_note_stop(int pid)
{
	vyr::IrqGuard guard;

	if (!system_load.initialized || pid == 0) {
		return;
	}

	const int slot = cpuload_find_slot(pid);

	// Excludes both -1 for an unknown pid and the idle slot, so total_count drops only for a slot
	// really cleared.
	if (slot > 0) {
		system_load.tasks[slot] = system_load_taskinfo_s{};
		system_load.total_count--;
	}
}

void sched_note_resume(int pid, hrt_abstime now)
{
	vyr::IrqGuard guard;

	if (!system_load.initialized || (pid != 0 && !monitoring())) {
		return;
	}

	const int slot = cpuload_find_slot(pid);

	if (slot >= 0) {
		system_load.tasks[slot].curr_start_time = now;
	}
}

void sched_note_suspend(int pid, hrt_abstime now)
{
	vyr::IrqGuard guard;

	if (!system_load.initialized || (pid != 0 && !monitoring())) {
		return;
	}

	const int slot = cpuload_find_slot(pid);

	if (slot < 0) {
		return;
	}

	system_load_taskinfo_s &t = system_load.tasks[slot];

	// A task switched in before monitoring began has no start time to count from.
	if (pid != 0 && t.curr_start_time == 0) {
		return;
	}

	// The times are unsigned, so a backward step would wrap to a huge runtime. After a resume at
	// 5000, a suspend at 4000 adds nothing and one at 5300 adds 300.
	if (now > t.curr_start_time) {
		t.total_runtime += now - t.curr_start_time;
	}
}

int cpuload_sample(cpuload_task_info *snapshot, int max)
{
	return cpuload_sampler_update(snapshot, max, hrt_absolute_time);
}

void cpuload_idle_task_info(cpuload_task_info *info)
{
	*info = cpuload_task_info{};
	info->pid = 0;
	strcpy(info->name, "Idle Task");
	info->priority = 0;
	info->base_priority = 0;
	info->state = CPULOAD_TSTATE_READY;
	info->stack_size = CPULOAD_IDLE_STACK_SIZE;
	info->stack_free = -1;
	info->fd_count = -1;
}
