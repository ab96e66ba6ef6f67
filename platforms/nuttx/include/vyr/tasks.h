/*
 * Tasks of the board's OS: id, name, priority, stack, state and their own stdin, stdout and
 * stderr. Every dedicated task of the application is created through vyr_task_spawn_cmd.
 * Results are ids, 0 or negated errnos.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int vyr_task_t;
typedef int (*vyr_main_t)(int argc, char *argv[]);

/* Scheduling policies and the priority range of the OS. */
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_OTHER 0
#define SCHED_PRIORITY_MAX 255
#define SCHED_PRIORITY_MIN 1
#define SCHED_PRIORITY_DEFAULT 100
#define SCHED_DEFAULT SCHED_FIFO

#define VYR_TASK_NAME_MAX 24
#define VYR_TASK_MAX 64
#define VYR_TASK_ARGV_MAX 32
#define VYR_TASK_ARGS_SIZE 1024
#define VYR_TASK_EXIT_DELETED (-1)

vyr_task_t vyr_task_spawn_cmd(const char *name, int scheduler, int priority, int stack_size,
			      vyr_main_t entry, char *const argv[]);
/* Like vyr_task_spawn_cmd with the new task's streams duplicated from stdio_fds (-1: the caller's). */
vyr_task_t vyr_task_spawn_stdio(const char *name, int scheduler, int priority, int stack_size,
				vyr_main_t entry, char *const argv[], const int stdio_fds[3]);
/* id 0 deletes the calling task (no return). */
int vyr_task_delete(vyr_task_t id);
void vyr_task_cancel_point(void);
void vyr_task_cancel_defer(void);
void vyr_task_cancel_restore(void);
/* deadline_us on the platform clock; UINT64_MAX waits without limit. */
int vyr_task_wait(vyr_task_t id, int *exit_status, uint64_t deadline_us);
const char *vyr_get_taskname(void);
int vyr_task_set_name(const char *name);
vyr_task_t vyr_getpid(void);
/* Callable from an interrupt handler. */
int vyr_task_get_priority(vyr_task_t id);
int vyr_task_set_priority(vyr_task_t id, int priority);

enum vyr_task_state_t {
	VYR_TASK_RUNNING = 0,
	VYR_TASK_DELETING = 1,
	VYR_TASK_EXITED = 2,
};

/* A snapshot of one live task. */
struct vyr_task_info {
	vyr_task_t id;
	char name[VYR_TASK_NAME_MAX + 1];
	int priority;
	int stack_size;          /* the task's stack */
	vyr_task_state_t state;
	uint64_t cpu_time_us;
	int stack_used;          /* high-water mark of that stack */
	int fd_count;
};

/* Number of live tasks (may exceed max: only max were copied), or -EINVAL. */
int vyr_task_list(vyr_task_info *out, int max);
