/*
 * Counting semaphores, mutexes and condition variables of the platform.
 *
 * Firmware code uses these calls only, never the host's threads library, so the stand-in can
 * check misuse the chip would punish (unlocking a mutex one does not hold aborts) and honour the
 * test clock in timed waits. All return 0 or a negated errno.
 *
 * vyr_sem_post may be called from an interrupt handler (an emulated one on the host); the waits
 * may not.
 */
#pragma once

#include <stdint.h>

/* The objects themselves (vyr_sem_t, vyr_mutex_t, vyr_cond_t) and the initializers of static ones
 * (VYR_MUTEX_INITIALIZER, VYR_COND_INITIALIZER) are each backend's own. */
#include <vyr_backend/sem.h>

int vyr_sem_init(vyr_sem_t *sem, int value);
int vyr_sem_destroy(vyr_sem_t *sem);
/* Waits until the count is positive, then decrements it. */
int vyr_sem_wait(vyr_sem_t *sem);
/* -EAGAIN when the count is 0. */
int vyr_sem_trywait(vyr_sem_t *sem);
/* Waits like vyr_sem_wait for a task that waits for work and does the same with each count (a
 * work queue's thread). Meanwhile the platform may take the counts itself and call serve(ctx) for
 * each, on a thread of its own that stands in for the calling task (vyr_getpid(), its name and
 * its streams are the task's): on the lockstep clock, one host thread so runs the work of many
 * tasks in turn, without a switch of host threads for each. serve returns true to go on so, false
 * when the calling task's own thread must go on: the call then returns 0 without a count of its
 * own. Without lockstep (and on the board, where each task waits on its own thread) this is
 * vyr_sem_wait. */
int vyr_sem_wait_serve(vyr_sem_t *sem, bool (*serve)(void *ctx), void *ctx);
/* Like wait, but gives up with -ETIMEDOUT when the platform clock reaches deadline_us. */
int vyr_sem_wait_until(vyr_sem_t *sem, uint64_t deadline_us);
int vyr_sem_post(vyr_sem_t *sem);
int vyr_sem_getvalue(vyr_sem_t *sem, int *value);

int vyr_mutex_init(vyr_mutex_t *m);
int vyr_mutex_destroy(vyr_mutex_t *m);
int vyr_mutex_lock(vyr_mutex_t *m);
/* -EBUSY when another thread holds it. */
int vyr_mutex_trylock(vyr_mutex_t *m);
/* Unlocking a mutex the caller does not hold is a fault: the host stand-in aborts. */
int vyr_mutex_unlock(vyr_mutex_t *m);

int vyr_cond_init(vyr_cond_t *c);
int vyr_cond_destroy(vyr_cond_t *c);
int vyr_cond_wait(vyr_cond_t *c, vyr_mutex_t *m);
/* -ETIMEDOUT when the platform clock reaches deadline_us first. */
int vyr_cond_wait_until(vyr_cond_t *c, vyr_mutex_t *m, uint64_t deadline_us);
int vyr_cond_signal(vyr_cond_t *c);
int vyr_cond_broadcast(vyr_cond_t *c);
