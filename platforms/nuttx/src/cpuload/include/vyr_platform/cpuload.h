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
 * notifies by itself and a sample only copies the task table. Readers of the accounting (top,
 * the load monitor) sample right before they read.
 *
 * The accounting is written and read inside the critical section (vyr/irq.h), which stands for
 * the scheduler lock and the interrupt mask.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vyr/tasks.h>

#include <stddef.h>
#include <stdint.h>

/* Task slots, the idle task's included. */
#define CPULOAD_MAX_TASKS 64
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

/* Scheduler notifications (ignored before initialisation), with the time they happened. */
void sched_note_start(int pid);
void sched_note_stop(int pid);
void sched_note_resume(int pid, hrt_abstime now);
void sched_note_suspend(int pid, hrt_abstime now);

/* The slot of pid, or -1. Call inside the critical section. */
int cpuload_find_slot(int pid);

/* Task states as listings show them. */
enum cpuload_task_state : uint8_t {
	CPULOAD_TSTATE_INIT = 0,
	CPULOAD_TSTATE_PENDING,   /* ready, pre-emption pending */
	CPULOAD_TSTATE_READY,
	CPULOAD_TSTATE_RUNNING,
	CPULOAD_TSTATE_INACTIVE,
	CPULOAD_TSTATE_WAIT_SEM,
	CPULOAD_TSTATE_WAIT_SIG,
};

/* What the operating system tells about one task. */
struct cpuload_task_info {
	int pid;
	char name[VYR_TASK_NAME_MAX + 1];
	int priority;
	int base_priority;
	uint8_t state;       /* cpuload_task_state */
	int stack_size;      /* bytes */
	int stack_free;      /* bytes never used so far; -1 when the platform cannot measure it */
	int fd_count;        /* open descriptors; -1 when the platform cannot tell */
	uint64_t cpu_time_us;/* processor time used since the task started */
};

/* Fills out[0..max-1] with the live tasks (the idle task is not among them) and returns how
 * many there are. */
typedef int (*cpuload_task_source_t)(cpuload_task_info *out, int max);

/* Replaces the task source (null: the OS's task table, vyr_task_list); returns the previous
 * one. Tests install a synthetic task table this way. */
cpuload_task_source_t cpuload_set_task_source(cpuload_task_source_t source);

/*
 * Brings the accounting up to date (see above) and copies the task table it used into
 * snapshot[0..max-1] (snapshot may be null when max is 0). Returns the number of tasks copied.
 * Task threads only (it takes a mutex); samples are serialised.
 */
int cpuload_sample(cpuload_task_info *snapshot, int max);

/* What listings show for the idle task (pid 0). */
void cpuload_idle_task_info(cpuload_task_info *info);
