/*
 * The operating system's high-priority kernel work queue.
 *
 * One kernel thread ("hpwork") runs short jobs queued by the system: a job runs once, after a
 * delay counted in system ticks. The board's operating system offers this queue to the platform
 * code for work that must not run in the caller's context (the reboot worker); it exists from
 * the start, independent of the application's work queues.
 *
 * A vyr_kwork record belongs to its owner, lives as long as it may be queued, and is queued at
 * most once: queueing it again replaces the pending run. Jobs run one after another in the
 * order of their due times (jobs due at the same time in the order they were queued), in the
 * hpwork task, never in the caller's context. Delays run on the
 * platform clock (with the test clock: when a test has advanced the clock that far).
 *
 * Callable from any task or thread; not from an emulated interrupt handler.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Length of a system tick. */
#define VYR_USEC_PER_TICK 1000u

struct vyr_kwork {
	void (*worker)(void *arg);
	void *arg;
	uint64_t due_us;
	bool queued;
	struct vyr_kwork *next;
};

/* Queues worker(arg) to run delay_ticks ticks from now (0: as soon as possible). Starts the
 * kernel thread on first use. 0, -EINVAL (null work or worker), or the task creation error. */
int vyr_kwork_queue(struct vyr_kwork *work, void (*worker)(void *arg), void *arg, uint32_t delay_ticks);

/* Takes a pending run off the queue (a run in progress goes on). 0, or -ENOENT when not queued. */
int vyr_kwork_cancel(struct vyr_kwork *work);
