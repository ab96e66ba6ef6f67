/*
 * Rendering of the process table (see vyr_platform/print_load.h).
 */
#include <vyr_platform/print_load.h>

#include <board_common.h>
#include <vyr/fs.h>
#include <vyr/irq.h>
#include <vyr/print.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Renders the accounting as a text table, with loads measured since the previous print.
// init_print_load() comes first: it starts monitoring and sets the baselines. Each
// print_load_buffer() call then samples, copies the slots inside the critical section, formats one
// line at a time into the caller's buffer and calls back after each; print_load() uses it with a
// callback that writes to a descriptor. The print_load_s carries runtimes and the interval start
// from one print to the next, so the caller must keep it.
const char *state_name(uint8_t state)
{
	switch (state) {
	case CPULOAD_TSTATE_INIT: return "init";

	case CPULOAD_TSTATE_PENDING: return "PEND";

	case CPULOAD_TSTATE_READY: return "READY";

	case CPULOAD_TSTATE_RUNNING: return "RUN";

	case CPULOAD_TSTATE_INACTIVE: return "inact";

	case CPULOAD_TSTATE_WAIT_SEM: return "w:sem";

	case CPULOAD_TSTATE_WAIT_SIG: return "w:sig";

	default: return "ERROR";
	}
}

// Tasks that are merely ready or pending count as running in the summary, and so does the idle
// task, which is listed as READY.
bool is_running(uint8_t state)
{
	return state == CPULOAD_TSTATE_PENDING || state == CPULOAD_TSTATE_READY || state == CPULOAD_TSTATE_RUNNING;
}

const cpuload_task_info *task_of(const print_load_s *load, int pid)
{
	for (int i = 0; i < load->task_count; i++) {
		if (load->tasks[i].pid == pid) {
			return &load->tasks[i];
		}
	}

	return nullptr;
}

struct FdOutput {
	int fd;
	char *buffer;
};

void print_line(void *user)
{
	const FdOutput *out = static_cast<const FdOutput *>(user);
	// Large enough for print_load()'s 140-byte buffer: 139 characters, 3 for the escape sequence
	// and a newline make 143.
	char line[160];

	if (out->fd == VYR_STDOUT) {
		const int n = snprintf(line, sizeof(line), "\033[K%s\n", out->buffer);
		// snprintf returns the length the whole text would need, so after truncation the count is
		// cut to the 159 characters really stored.
		vyr_write_stdout(line, static_cast<size_t>(n < static_cast<int>(sizeof(line)) ? n : sizeof(line) - 1));

	} else {
		const int n = snprintf(line, sizeof(line), "%s\n", out->buffer);
		vyr_write(out->fd, line, static_cast<size_t>(n < static_cast<int>(sizeof(line)) ? n : sizeof(line) - 1));
	}
}

} // namespace

void init_print_load(print_load_s *load)
{
	cpuload_monitor_start();
	// Learn the tasks' times now, so the first print covers only the time from here on.
	cpuload_sample(nullptr, 0);
	memset(load, 0, sizeof(*load));
	vyr::IrqGuard guard;
	load->new_time = system_load.start_time;
	load->interval_start_time = system_load.start_time;
	// The idle total is not cleared when monitoring starts, so it needs a baseline. The other
	// slots' totals count from start_time and fit the zeros set above.
	load->last_times[0] = system_load.tasks[0].total_runtime;
}

void print_load(int fd, print_load_s *load)
{
	if (fd == VYR_STDOUT) {
		vyr_write_stdout("\033[H", 3);
	}

	char buffer[140];
	// The callback reads the same array that the renderer fills, so each line must be written out
	// before the next one replaces it.
	FdOutput out{fd, buffer};
	print_load_buffer(buffer, sizeof(buffer), print_line, &out, load);
}

void print_load_buffer(char *buffer, int buffer_length, print_load_callback_f cb, void *user, print_load_s *load)
{
	const size_t len = static_cast<size_t>(buffer_length);
	// Sampling takes a mutex, so it has to happen before the critical section below; it also
	// brings the totals copied there up to date.
	load->task_count = cpuload_sample(load->tasks, CPULOAD_MAX_TASKS);

	struct Slot {
		int pid;
		uint64_t runtime;
	};

	// Copying first keeps formatting and the callbacks, which may write to a device, out of the
	// critical section.
	Slot slots[CPULOAD_MAX_TASKS];
	// slots is packed while last_times is indexed by the original slot: with slots 0, 1 and 3
	// valid, entry 2 here holds 3.
	int slot_index[CPULOAD_MAX_TASKS];
	int slot_count = 0;

	{
		vyr::IrqGuard guard;

		for (int i = 0; i < CPULOAD_MAX_TASKS; i++) {
			if (system_load.tasks[i].valid) {
				slots[slot_count] = Slot{system_load.tasks[i].pid, system_load.tasks[i].total_runtime};
				slot_index[slot_count++] = i;
			}
		}

		load->new_time = hrt_absolute_time();
	}

	load->total_user_time = 0;
	load->running_count = 0;
	load->blocked_count = 0;
	// Without elapsed time the loads would divide by zero. They are then shown as 0, and the
	// heading and summary are left out.
	const bool have_interval = load->new_time > load->interval_start_time;
	load->interval_time_us = have_interval ? static_cast<float>(load->new_time - load->interval_start_time) : 0.f;

	if (have_interval) {
		snprintf(buffer, len, "%4s %-*s %8s %6s %11s %10s %-5s %2s", "PID", VYR_TASK_NAME_MAX, "COMMAND", "CPU(ms)",
			 "CPU(%)", "USED/STACK", "PRIO(BASE)", "STATE", "FD");
		cb(user);
	}

	float idle_load = 0.f;
	uint64_t idle_runtime = 0;

	for (int s = 0; s < slot_count; s++) {
		const int slot = slot_index[s];
		const uint64_t runtime = slots[s].runtime;
		// A slot reused by a new task can hold less than at the previous print, where the unsigned
		// difference would wrap. With 5000 before and 300 now the result is 0, and the next print
		// counts from 300.
		const uint64_t interval_runtime = runtime > load->last_times[slot] ? runtime - load->last_times[slot] : 0;
		load->last_times[slot] = runtime;
		// A fraction of the interval: 250000 µs out of 1000000 µs gives 0.25, printed as 25.000.
		const float task_load = have_interval ? static_cast<float>(interval_runtime) / load->interval_time_us : 0.f;

		cpuload_task_info idle;
		const cpuload_task_info *info;

		if (slots[s].pid == 0) {
			cpuload_idle_task_info(&idle);
			info = &idle;
			idle_load = task_load;
			idle_runtime = runtime;

		} else {
			info = task_of(load, slots[s].pid);
			// Added before the null check, so a task missing from the sampled table gets no row
			// but its time still counts in the summary.
			load->total_user_time += interval_runtime;
		}

		if (info == nullptr) {
			continue; // ended between the sample and now
		}

		if (is_running(info->state)) {
			load->running_count++;

		} else {
			load->blocked_count++;
		}

		char used[12]; // room for any unsigned

		if (info->stack_free >= 0) {
			snprintf(used, sizeof(used), "%5u", static_cast<unsigned>(info->stack_size - info->stack_free));

		} else {
			snprintf(used, sizeof(used), "%5s", "-");
		}

		char fds[12]; // room for any int

		if (info->fd_count >= 0) {
			snprintf(fds, sizeof(fds), "%2d", info->fd_count);

		} else {
			snprintf(fds, sizeof(fds), "%2s", "-");
		}

		snprintf(buffer, len, "%4d %-*s %8d %6.3f %s/%5u %3u (%3u)  %-5s %s", info->pid, VYR_TASK_NAME_MAX, info->name,
			 static_cast<int>(runtime / 1000), static_cast<double>(task_load * 100.f), used,
			 static_cast<unsigned>(info->stack_size), static_cast<unsigned>(info->priority),
			 static_cast<unsigned>(info->base_priority), state_name(info->state), fds);
		cb(user);
	}

	if (!have_interval) {
		return;
	}

	buffer[0] = '\0';
	cb(user);
	snprintf(buffer, len, "Processes: %d total, %d running, %d sleeping", load->running_count + load->blocked_count,
		 load->running_count, load->blocked_count);
	cb(user);

	float tasks_load = static_cast<float>(load->total_user_time) / load->interval_time_us;

	// Tasks on several processors can use more than the elapsed time. The cap keeps the sched
	// share, which is the remainder, from going negative: idle 0.30 and tasks 0.80 become 0.30 and
	// 0.70, leaving 0.
	if (tasks_load > 1.f - idle_load) {
		tasks_load = 1.f - idle_load;
	}

	snprintf(buffer, len, "CPU usage: %.2f%% tasks, %.2f%% sched, %.2f%% idle", static_cast<double>(tasks_load * 100.f),
		 static_cast<double>((1.f - idle_load - tasks_load) * 100.f), static_cast<double>(idle_load * 100.f));
	cb(user);

	uint16_t dma_total = 0;
	uint16_t dma_used = 0;
	uint16_t dma_peak = 0;

	if (board_get_dma_usage(&dma_total, &dma_used, &dma_peak) == 0) {
		snprintf(buffer, len, "DMA Memory: %d total, %d used %d peak", dma_total, dma_used, dma_peak);
		cb(user);
	}

	snprintf(buffer, len, "Uptime: %.3fs total, %.3fs idle", static_cast<double>(load->new_time) / 1e6,
		 static_cast<double>(idle_runtime) / 1e6);
	cb(user);

	// Moves on together with last_times, so the next print divides runtimes and elapsed time that
	// cover the same span.
	load->interval_start_time = load->new_time;
}
