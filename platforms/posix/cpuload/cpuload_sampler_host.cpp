/*
 * Scheduler notifications on the host, made from the tasks' processor clocks.
 *
 * Each sample compares the task table with the previous one: a new task is a start, a missing
 * one a stop, and a task that used d µs of processor time since is switched in at now - d and
 * out at now. The idle task gets what no task used of the elapsed time and stays switched in
 * at the sample's time, as it would be after the last task went to sleep.
 *
 * On the host's clock the tasks' threads run side by side on every processor the process may use,
 * so their times add up to more than the elapsed time long before the processors are full (a busy
 * neighbour on a shared core makes the same work take more processor time, too). The elapsed time
 * of the one processor the load stands for is then the processors' time shared out: the idle task
 * gets the elapsed time less the tasks' time over the processor count. On the lockstep clock the
 * tasks take turns, one at a time, on one processor.
 */
#include <vyr/irq.h>
#include <vyr/lockstep.h>
#include <vyr/sched_note.h>
#include <vyr/sched_sampler.h>
#include <vyr/sem.h>

#include <sched.h>
#include <string.h>

namespace
{

struct Known {
	int pid;
	uint64_t cpu_time_us;
};

struct Sampler {
	Sampler() { vyr_mutex_init(&lock); }

	vyr_mutex_t lock;
	cpuload_task_source_t source{nullptr};
	cpuload_task_info table[CPULOAD_MAX_TASKS] {};
	Known known[CPULOAD_MAX_TASKS] {};
	int known_count{0};
	uint64_t last_sample{0};
	bool have_sample{false};
	int processors{0}; // set by a test; 0: the host's own
};

Sampler sampler;

int host_task_source(cpuload_task_info *out, int max)
{
	static vyr_task_info tasks[VYR_TASK_MAX];
	const int live = vyr_task_list(tasks, VYR_TASK_MAX);
	const int n = live < 0 ? 0 : (live < VYR_TASK_MAX ? live : VYR_TASK_MAX);
	int count = 0;

	for (int i = 0; i < n && count < max; i++) {
		cpuload_task_info &info = out[count++];
		info = cpuload_task_info{};
		info.pid = tasks[i].id;
		memcpy(info.name, tasks[i].name, sizeof(info.name));
		info.name[sizeof(info.name) - 1] = '\0';
		info.priority = tasks[i].priority;
		info.base_priority = tasks[i].priority;
		// The host cannot tell a running task from a waiting one.
		info.state = CPULOAD_TSTATE_RUNNING;
		// The stack the thread really has: host code needs far more than the board's figure, so
		// the use is measured against what it can actually grow into.
		info.stack_size = tasks[i].host_stack_size;
		info.stack_free = tasks[i].host_stack_size - tasks[i].stack_used;
		info.fd_count = tasks[i].fd_count;
		info.cpu_time_us = tasks[i].cpu_time_us;
	}

	return count;
}

// The processors the tasks share: one for a synthetic table unless its test says otherwise.
int processor_count()
{
	if (sampler.processors > 0) {
		return sampler.processors;
	}

	if (sampler.source != nullptr || vyr_lockstep_active()) {
		return 1;
	}

	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	const int count = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
	return count > 0 ? count : 1;
}

const Known *find_known(int pid)
{
	for (int i = 0; i < sampler.known_count; i++) {
		if (sampler.known[i].pid == pid) {
			return &sampler.known[i];
		}
	}

	return nullptr;
}

bool in_table(int pid, int count)
{
	for (int i = 0; i < count; i++) {
		if (sampler.table[i].pid == pid) {
			return true;
		}
	}

	return false;
}

} // namespace

cpuload_task_source_t cpuload_set_task_source(cpuload_task_source_t source)
{
	vyr_mutex_lock(&sampler.lock);
	const cpuload_task_source_t previous = sampler.source;
	sampler.source = source;
	sampler.known_count = 0;
	sampler.have_sample = false;
	vyr_mutex_unlock(&sampler.lock);
	return previous;
}

void cpuload_sampler_set_processors(int count)
{
	vyr_mutex_lock(&sampler.lock);
	sampler.processors = count > 0 ? count : 0;
	vyr_mutex_unlock(&sampler.lock);
}

void cpuload_sampler_reset(void)
{
	// Called inside the critical section by the initialisation: no mutex here (a sample holds
	// the mutex while it enters the critical section).
	sampler.known_count = 0;
	sampler.have_sample = false;
}

int cpuload_sampler_update(cpuload_task_info *snapshot, int max, cpuload_clock_t clock)
{
	vyr_mutex_lock(&sampler.lock);
	const cpuload_task_source_t source = sampler.source ? sampler.source : host_task_source;
	int count = source(sampler.table, CPULOAD_MAX_TASKS);
	count = count < 0 ? 0 : (count > CPULOAD_MAX_TASKS ? CPULOAD_MAX_TASKS : count);
	const uint64_t now = clock();
	const uint64_t processors = static_cast<uint64_t>(processor_count());

	{
		vyr::IrqGuard guard;

		// Before the accounting is initialised its notes are ignored, and its initialisation
		// resets what this sample learns (cpuload_sampler_reset).
		const bool first = !sampler.have_sample;
		const uint64_t elapsed = (!first && now > sampler.last_sample) ? now - sampler.last_sample : 0;

		for (int i = 0; i < sampler.known_count; i++) {
			if (!in_table(sampler.known[i].pid, count)) {
				sched_note_stop(sampler.known[i].pid);
			}
		}

		uint64_t tasks_time = 0;

		for (int i = 0; i < count; i++) {
			const cpuload_task_info &t = sampler.table[i];
			const Known *k = find_known(t.pid);
			uint64_t used = 0;

			if (k == nullptr) {
				sched_note_start(t.pid);
				// A task created since the previous sample used all its time since then.
				used = first ? 0 : t.cpu_time_us;

			} else if (t.cpu_time_us > k->cpu_time_us) {
				used = t.cpu_time_us - k->cpu_time_us;
			}

			// One thread cannot have run longer than the interval (clock granularity).
			if (used > elapsed) {
				used = elapsed;
			}

			if (used > 0) {
				sched_note_resume(t.pid, now - used);
				sched_note_suspend(t.pid, now);
				tasks_time += used;
			}
		}

		const uint64_t busy = tasks_time / processors;
		const uint64_t idle = elapsed > busy ? elapsed - busy : 0;

		if (idle > 0) {
			sched_note_resume(0, now - idle);
			sched_note_suspend(0, now);
			sched_note_resume(0, now);
		}

		sampler.have_sample = true;
		sampler.last_sample = now;
		sampler.known_count = count;

		for (int i = 0; i < count; i++) {
			sampler.known[i] = Known{sampler.table[i].pid, sampler.table[i].cpu_time_us};
		}
	}

	const int copied = count < max ? count : max;

	for (int i = 0; i < copied; i++) {
		snapshot[i] = sampler.table[i];
	}

	vyr_mutex_unlock(&sampler.lock);
	return copied;
}
