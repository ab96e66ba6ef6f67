/*
 * The host's tasks (the calls: vyr/tasks.h).
 *
 * A task is a POSIX thread with a task record in one process-wide table.
 *
 * Host rules:
 * - Priorities (SCHED_PRIORITY_MIN..SCHED_PRIORITY_MAX) are recorded and shown. They are applied
 *   to the host scheduler only after vyr_tasks_use_host_priorities() (the firmware on the host's
 *   clock) and where the host allows it; nothing may rely on preemption.
 * - The recorded stack size is the board's; the thread gets at least that much real stack and
 *   never less than VYR_TASK_HOST_STACK_MIN, because host code and the sanitizers need far more.
 *   The platform maps that stack itself, under an inaccessible guard page, and fills it with a
 *   pattern, so the task list can tell how deep the task has used it (its high-water mark).
 * - Each task counts its own open descriptors, as each has its own descriptor table on the
 *   board: its standard streams and what it opened with vyr_open (vyr/fs.h).
 * - There is one environment for the whole process; a task has no environment of its own.
 * - Ids are > 0, unique and handed out in increasing order, so an id is not reused until about
 *   2^31 further tasks have been created.
 * - Threads that were not created here (the process's main thread, test threads) are not tasks:
 *   vyr_getpid() gives 0 and vyr_get_taskname() gives "unknown" there.
 */
#pragma once

/* The scheduling policies SCHED_FIFO, SCHED_RR and SCHED_OTHER are the host's. */
#include <sched.h>

/* Real stack a task thread gets at least. */
#define VYR_TASK_HOST_STACK_MIN (256 * 1024)

/*
 * Real-time priorities on the host, for the firmware on the host's clock: called once before the
 * first task. From then on a task created with SCHED_FIFO or SCHED_RR runs at a real-time
 * priority of the host where the host allows it (root, CAP_SYS_NICE or an rtprio limit), in the
 * order of the tasks' priorities and below the stand-in's threads that stand for hardware
 * (VYR_HOST_HARDWARE_PRIORITY); a priority set later is applied at once. Busy processes of
 * normal priority then cannot take the processor from the firmware for longer than its own tasks
 * leave it, as nothing takes a board's processor from its tasks. Where the host refuses, tasks
 * run at its normal priority, as without the call.
 */
void vyr_tasks_use_host_priorities(void);

/* Host real-time priority (1..99) of the stand-in's threads that stand for hardware beside the
 * processor: the chip models' clocks, the serial lines' wires. Above every task's. */
#define VYR_HOST_HARDWARE_PRIORITY 50

/*
 * Raises the calling thread (one of the stand-in's own, not a task) to VYR_HOST_HARDWARE_PRIORITY
 * when the tasks run at real-time priorities (vyr_tasks_use_host_priorities and a host that
 * allows it); otherwise leaves it as it is. Returns 1 when it raised it, else 0.
 */
int vyr_host_thread_realtime(void);

/*
 * Platform internals (the lockstep clock's runner, vyr/lockstep.h): the calling thread, which is
 * no task, stands in for live task id until vyr_task_stand_in_end(): vyr_getpid(),
 * vyr_get_taskname() and the standard streams are the task's, the processor time the thread uses
 * meanwhile counts as the task's (vyr_task_list), and a cancellation point does nothing (the
 * task's own thread ends the task). 0, -ESRCH (no live task id) or -ECANCELED (the task is
 * marked for deletion: its own thread must go on). Stand-ins do not nest.
 */
int vyr_task_stand_in_begin(vyr_task_t id);
void vyr_task_stand_in_end(void);
