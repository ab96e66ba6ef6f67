/*
 * The task table of the CPU-load listings on the board. The board's scheduler notifies every
 * switch itself (sched_note_*), so the accounting is always up to date: a sample only copies
 * the OS's task table.
 */
#include <vyr/sched_note.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>

#include <string.h>

namespace
{

struct Tasks {
	Tasks() { vyr_mutex_init(&lock); }

	vyr_mutex_t lock;
	cpuload_task_source_t source{nullptr};
	vyr_task_info os_table[VYR_TASK_MAX] {};
	cpuload_task_info table[CPULOAD_MAX_TASKS] {};
};

Tasks g_tasks;

// Called with the lock held (it uses the shared OS table).
int os_task_source(cpuload_task_info *out, int max)
{
	const int live = vyr_task_list(g_tasks.os_table, VYR_TASK_MAX);
	const int n = live < 0 ? 0 : (live < VYR_TASK_MAX ? live : VYR_TASK_MAX);
	const vyr_task_t self = vyr_getpid();
	int count = 0;

	for (int i = 0; i < n && count < max; i++) {
		const vyr_task_info &task = g_tasks.os_table[i];
		cpuload_task_info &info = out[count++];
		info = cpuload_task_info{};
		info.pid = task.id;
		memcpy(info.name, task.name, sizeof(info.name));
		info.name[sizeof(info.name) - 1] = '\0';
		info.priority = task.priority;
		info.base_priority = task.priority;
		// One processor: the task that takes the sample is the one running.
		info.state = task.id == self ? CPULOAD_TSTATE_RUNNING : CPULOAD_TSTATE_READY;
		info.stack_size = task.stack_size;
		info.stack_free = task.stack_size - task.stack_used;
		info.fd_count = task.fd_count;
		info.cpu_time_us = task.cpu_time_us;
	}

	return count;
}

} // namespace

void cpuload_sampler_reset(void)
{
	// Nothing is derived from earlier samples here.
}

cpuload_task_source_t cpuload_set_task_source(cpuload_task_source_t source)
{
	vyr_mutex_lock(&g_tasks.lock);
	const cpuload_task_source_t previous = g_tasks.source;
	g_tasks.source = source;
	vyr_mutex_unlock(&g_tasks.lock);
	return previous;
}

int cpuload_sampler_update(cpuload_task_info *snapshot, int max, cpuload_clock_t clock)
{
	// The scheduler noted every switch already: nothing here needs the time.
	(void)clock;
	vyr_mutex_lock(&g_tasks.lock);
	const cpuload_task_source_t source = g_tasks.source ? g_tasks.source : os_task_source;
	int count = source(g_tasks.table, CPULOAD_MAX_TASKS);
	count = count < 0 ? 0 : (count > CPULOAD_MAX_TASKS ? CPULOAD_MAX_TASKS : count);
	const int copied = count < max ? count : max;

	for (int i = 0; i < copied; i++) {
		snapshot[i] = g_tasks.table[i];
	}

	vyr_mutex_unlock(&g_tasks.lock);
	return copied;
}
