/*
 * Tasks: id, name, logical priority, stack size, state, a private copy of the argument vector and
 * their own stdin, stdout and stderr (see vyr/print.h). All dedicated tasks of the application are
 * created through vyr_task_spawn_cmd, so they all get the same treatment. On the board they are
 * the OS's tasks; on the host each is a POSIX thread with a task record in one process-wide table
 * (vyr_backend/tasks.h says what the host keeps and does differently).
 *
 * All functions may be called from any thread except an interrupt handler (the priority calls
 * excepted).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int vyr_task_t;
typedef int (*vyr_main_t)(int argc, char *argv[]);

#define SCHED_PRIORITY_MAX 255
#define SCHED_PRIORITY_MIN 1
#define SCHED_PRIORITY_DEFAULT 100
#define SCHED_DEFAULT SCHED_FIFO

/* Longest task name kept; longer names are cut to this many characters. */
#define VYR_TASK_NAME_MAX 24
/* Most tasks that can exist at once (live ones plus ended ones kept for vyr_task_wait). */
#define VYR_TASK_MAX 64
/* Argument vector limits of a task: entries including argv[0] (the task name), and bytes of
 * all argument texts including their terminating zeros. */
#define VYR_TASK_ARGV_MAX 32
#define VYR_TASK_ARGS_SIZE 1024
/* Exit status of a task that was ended by vyr_task_delete. */
#define VYR_TASK_EXIT_DELETED (-1)

/*
 * Creates a task running entry(argc, argv) with argv[0] = name followed by the entries of argv
 * (which may be null; it ends at its first null entry). The name and the arguments are copied
 * into the task record, so the caller's may go away at once. The task's stdin, stdout and stderr
 * are duplicates of the caller's current ones (vyr/print.h), closed when the task ends.
 *
 * scheduler: SCHED_FIFO (the policy every caller uses), SCHED_RR or SCHED_OTHER.
 * priority: SCHED_PRIORITY_MIN..SCHED_PRIORITY_MAX. stack_size: > 0 bytes.
 * The name is cut to VYR_TASK_NAME_MAX characters.
 *
 * The table lock (standing for the scheduler lock) is held from before the thread is created
 * until its record is complete, so the task's entry never runs before that.
 *
 * Returns the task id (> 0) or:
 *   -EINVAL  null name or entry, unknown scheduler, priority or stack size out of range
 *   -E2BIG   more than VYR_TASK_ARGV_MAX arguments or VYR_TASK_ARGS_SIZE bytes of them
 *   -EAGAIN  VYR_TASK_MAX tasks exist, or the host refused another thread
 *   -EMFILE  (or another negated errno) the stdio descriptors could not be duplicated
 */
vyr_task_t vyr_task_spawn_cmd(const char *name, int scheduler, int priority, int stack_size,
			      vyr_main_t entry, char *const argv[]);

/*
 * Like vyr_task_spawn_cmd, but the new task's stdin, stdout and stderr are duplicates of
 * stdio_fds[0..2] (host descriptors: terminal, pipe, pseudo-terminal, file). An entry of -1
 * takes the caller's own stream instead; a null stdio_fds takes all three from the caller.
 * The caller keeps its descriptors and may close them right after the call.
 * Extra error: -EBADF when a given descriptor is not open.
 */
vyr_task_t vyr_task_spawn_stdio(const char *name, int scheduler, int priority, int stack_size,
				vyr_main_t entry, char *const argv[], const int stdio_fds[3]);

/*
 * Deletes a task. id 0 means the calling task.
 *
 * - The calling task: its record is closed (stdio closed, state exited with status
 *   VYR_TASK_EXIT_DELETED) and its thread ends here; the call does not return.
 * - Another task: a host thread cannot be killed safely (it may hold locks or be inside the C
 *   library), so the task is marked for deletion (state VYR_TASK_DELETING, returns 0 at once)
 *   and ends itself at its next cancellation point (vyr_task_cancel_point(), which the print
 *   and stdin calls also pass). A task that never passes one keeps running until it returns.
 *   Deleting a task already marked returns 0 again.
 * In both cases the task's destructors are not run and locks it holds stay held, as on the
 * board; deletion is a last resort for tasks that do not react to a stop request.
 *
 * Returns 0, or -ESRCH when no live task has this id (never created, already ended, or id 0
 * from a thread that is not a task).
 */
int vyr_task_delete(vyr_task_t id);

/*
 * Ends the calling task when it has been marked for deletion, otherwise returns at once.
 * Does nothing in a thread that is not a task. The print and stdin calls (vyr/print.h) pass
 * through here; a long-running loop that prints nothing can call it itself.
 */
void vyr_task_cancel_point(void);

/*
 * Defers the deletion of the calling task: while the calling thread's defer count is above 0,
 * vyr_task_cancel_point does nothing, and a task marked meanwhile ends at its first
 * cancellation point after vyr_task_cancel_restore brought the count back to 0. The calls nest.
 * vyr_mutex_lock / vyr_mutex_unlock (and a successful trylock) take and give back one count
 * themselves, so a task never ends while it holds a platform mutex (a print inside a locked
 * section would otherwise end it with the lock held); code using a semaphore as a lock brackets
 * the locked section with these calls. Harmless in a thread that is not a task.
 */
void vyr_task_cancel_defer(void);
void vyr_task_cancel_restore(void);

/*
 * Waits until task id has ended and stores its exit status (the entry's return value, or
 * VYR_TASK_EXIT_DELETED) in *exit_status when that is not null. deadline_us is a time of the
 * platform clock (vyr/clock.h); UINT64_MAX waits without limit.
 *
 * An ended task's record is kept until its table slot is needed for a new task (the oldest
 * ended record goes first), so a wait shortly after the end still finds it.
 * Returns 0, -ETIMEDOUT, -ESRCH (unknown id, or its record already reused) or -EDEADLK (the
 * calling task waits for itself).
 */
int vyr_task_wait(vyr_task_t id, int *exit_status, uint64_t deadline_us);

/* Name of the calling task, valid while the task lives; "unknown" in a thread that is not a task. */
const char *vyr_get_taskname(void);

/* Renames the calling task (cut to VYR_TASK_NAME_MAX characters), as a task does that takes on a
 * role after it started. 0, -EINVAL for a null name, -ESRCH in a thread that is not a task. */
int vyr_task_set_name(const char *name);

/* Id of the calling task; 0 in a thread that is not a task. */
vyr_task_t vyr_getpid(void);

/*
 * The recorded priority of live task id, or -ESRCH. A new priority is recorded and shown (task
 * list, top) like the one given at creation, and applied to the host scheduler as that one is
 * (vyr_tasks_use_host_priorities). set returns 0,
 * -EINVAL (out of SCHED_PRIORITY_MIN..SCHED_PRIORITY_MAX) or -ESRCH.
 * Unlike the other calls here, these two take no lock and may run in an emulated interrupt handler.
 */
int vyr_task_get_priority(vyr_task_t id);
int vyr_task_set_priority(vyr_task_t id, int priority);

enum vyr_task_state_t {
	VYR_TASK_RUNNING = 0,   /* created and not ended (the host does not tell running from waiting) */
	VYR_TASK_DELETING = 1,  /* marked by vyr_task_delete, not yet at a cancellation point */
	VYR_TASK_EXITED = 2,    /* ended; never reported by vyr_task_list */
};

/* A snapshot of one live task. */
struct vyr_task_info {
	vyr_task_t id;
	char name[VYR_TASK_NAME_MAX + 1];
	int priority;
	int stack_size;          /* as requested at creation */
	/* Bytes of stack the task really has: stack_size on the board, more on the host
	 * (vyr_backend/tasks.h). Here it fills the padding before cpu_time_us, so it costs the
	 * board's copies of the task list no memory. */
	int host_stack_size;
	vyr_task_state_t state;
	uint64_t cpu_time_us;    /* processor time the task's thread has used so far */
	int stack_used;          /* bytes of that stack used so far: its high-water mark */
	int fd_count;            /* open descriptors: its standard streams and those it opened */
};

/*
 * Copies a snapshot of the live tasks (running or being deleted), in table order, into
 * out[0..max-1] under the table lock. Allocates nothing; reads the unused part of each copied
 * task's stack to find its high-water mark (some microseconds per task).
 * Returns the number of live tasks, which may exceed max (only max were copied), or -EINVAL
 * when out is null and max > 0.
 */
int vyr_task_list(vyr_task_info *out, int max);

/* The backend's own: the scheduling policies, and on the host what the stand-in adds. */
#include <vyr_backend/tasks.h>
