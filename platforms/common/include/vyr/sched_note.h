/*
 * The scheduler's side of the CPU-load accounting: its notes of task starts, stops and switches,
 * and the task table it shows the load listings.
 *
 * On the board the scheduler notes every switch itself, through the sched_note_* hooks the
 * accounting defines, and a sample only copies the OS's task table. The host's OS gives no such
 * notes: a sample makes them from the tasks' processor clocks instead (platforms/posix/cpuload),
 * so the accounting stays the same on both.
 */
#pragma once

#include <vyr/tasks.h>

#include <stdint.h>

/* Task slots of the accounting, the idle task's included; a sample reports at most this many
 * tasks. */
#define CPULOAD_MAX_TASKS 64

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

/* The accounting's clock (µs), which the notes' times are read from. */
typedef uint64_t (*cpuload_clock_t)(void);

/*
 * Reads the task table, notes what happened since the previous sample where the scheduler does
 * not note it itself (times from clock, read after the table), and copies the table into
 * snapshot[0..max-1] (snapshot may be null when max is 0). Returns the number of tasks copied.
 * Task threads only (it takes a mutex); samples are serialised.
 */
int cpuload_sampler_update(cpuload_task_info *snapshot, int max, cpuload_clock_t clock);

/* Forgets the tasks and times of earlier samples (the accounting was initialised anew). Called
 * inside the critical section. */
void cpuload_sampler_reset(void);

/* The scheduler's notes, defined by the accounting (ignored before it is initialised), with the
 * time on the accounting's clock they happened at. pid 0 is the idle task. */
void sched_note_start(int pid);
void sched_note_stop(int pid);
void sched_note_resume(int pid, uint64_t now);
void sched_note_suspend(int pid, uint64_t now);
