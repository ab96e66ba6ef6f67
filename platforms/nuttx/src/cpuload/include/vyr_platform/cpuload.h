/*
 * CPU-load accounting: the processor time each task used, kept per task slot.
 *
 * The scheduler reports task starts, stops, switch-ins and switch-outs through the sched_note_*
 * calls below. Slot 0 is the idle task (pid 0), whose time is always accounted; the other tasks
 * are accounted only while at least one user monitors (cpuload_monitor_start/stop), so the
 * switch notifications cost nothing otherwise.
 *
 * On the host the operating system gives no switch notifications. cpuload_sample() produces
 * them instead from the tasks' own processor clocks: each task that used time since the
 * previous sample is switched in and out around that time, and the idle task gets the elapsed
 * time that no task used (the host counts as one processor). On the board the scheduler
 * notifies by itself and a sample only copies the task table (vyr/sched_note.h: the notes, the
 * task table and the sampler of either side). Readers of the accounting (top, the load monitor)
 * sample right before they read.
 *
 * The accounting is written and read inside the critical section (vyr/irq.h), which stands for
 * the scheduler lock and the interrupt mask.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vyr/sched_note.h>
#include <vyr/tasks.h>

#include <stddef.h>
#include <stdint.h>

/* Stack of the idle task's slot in listings: the interrupt stack. */
#define CPULOAD_IDLE_STACK_SIZE 768

struct system_load_taskinfo_s {
	hrt_abstime total_runtime;   /* µs the task ran */
	hrt_abstime curr_start_time; /* when it was last switched in (0: not since monitoring began) */
	int pid;                     /* the task; slot 0 holds the idle task, pid 0 */
	bool valid;
};

struct system_load_s {
	hrt_abstime start_time; /* when monitoring last started */
	system_load_taskinfo_s tasks[CPULOAD_MAX_TASKS];
	int total_count;        /* valid slots */
	int running_count;
	bool initialized;
};

extern system_load_s system_load;

/* Clears all slots, enters the idle task in slot 0 and marks the accounting initialised. */
void cpuload_initialize_once(void);

/* Adds a user; the first one restarts the per-task accounting (start_time = now, the times of
 * slots 1..63 cleared; the idle slot keeps counting). */
void cpuload_monitor_start(void);
/* Removes a user, never going below none. */
void cpuload_monitor_stop(void);
/* Current number of users. */
int cpuload_monitor_count(void);

/* The slot of pid, or -1. Call inside the critical section. */
int cpuload_find_slot(int pid);

/*
 * Brings the accounting up to date (see above) and copies the task table it used into
 * snapshot[0..max-1] (snapshot may be null when max is 0). Returns the number of tasks copied.
 * Task threads only (it takes a mutex); samples are serialised.
 */
int cpuload_sample(cpuload_task_info *snapshot, int max);

/* What listings show for the idle task (pid 0). */
void cpuload_idle_task_info(cpuload_task_info *info);
