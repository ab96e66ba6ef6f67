/*
 * The lockstep clock of the host stand-in: the whole application on the test clock, with time
 * moved on only while every task waits, and one task running at a time.
 *
 * When it is on, tasks take turns: a task runs only while it has the turn, and gives it on when
 * it waits (semaphores, mutexes, condition variables, sleeps) or ends. A task that is woken (by
 * a post, an unlock, a signal, a model's interrupt, its deadline) or that is new waits for the
 * turn in a queue, highest priority first, then in the order the tasks became ready; the turn
 * goes straight from the task that waits to the head of that queue. When nobody has the turn and
 * nobody waits for it, a host thread (the stepper) lets go the sleepers and timed waits due now,
 * one at a time, or else advances the test clock to the earliest of the next hardware model
 * event (timers, the world's steps), the earliest deadline of a waiting task and the next
 * multiple of VYR_LOCKSTEP_STEP_US, firing what is due there. So time stands still while
 * anything computes; which task runs next never depends on the host's scheduler; tasks and the
 * world see the same times and the same order in every run, and a run is as fast as the host
 * can compute it.
 *
 * Waits on host descriptors (a terminal, a pipe, a pseudo-terminal) are input from outside: the
 * task gives its turn up during them and queues for it again when the input came
 * (vyr_lockstep_outside_wait_begin/end). Threads that are no task (host models' threads, the
 * readers of host descriptors) take no turns: where they wake a task, they are outside input
 * too; a task that finds a platform mutex held by one waits for it keeping its turn (they hold
 * one only for a moment). A task that waits inside a critical section lets go of it while it
 * waits.
 *
 * A task that polls the clock in a loop (a busy delay, a register polled with a time-out) waits
 * for time to pass as it would on the board: after many reads without a wait it gives its turn
 * up, the stepper moves the clock on by one advance, with no other task running, and gives the
 * turn back. A task that keeps running without waiting or reading the clock (a host call that
 * blocks) would stop time for good: after VYR_LOCKSTEP_STALL_US of real time the stepper takes
 * the turn from it, counts a stall and goes on; that task runs on beside the others until it
 * next waits.
 *
 * Lockstep is chosen once, before any task or timer exists (the application's --lockstep);
 * vyr_lockstep_stop() is for tests that have ended every thread that waited.
 */
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <vyr/tasks.h>

/* Granularity of lockstep time: time stops at least at every multiple of this. */
#define VYR_LOCKSTEP_STEP_US 250u

/* Real time the stepper waits for the turn to come free before it takes it regardless. */
#define VYR_LOCKSTEP_STALL_US 2000000u

/* Switches to the test clock at start_us and starts the stepper. 0 or -EBUSY when already on.
 * The calling thread holds time still, as a running task would, until it calls
 * vyr_lockstep_release() (once): the application starts its first task before that, so the
 * start-up takes no lockstep time however long the host needs for it. */
int vyr_lockstep_start(uint64_t start_us);
void vyr_lockstep_release(void);

/* Stops the stepper and goes back to the real clock (tests). */
void vyr_lockstep_stop(void);

/* True while lockstep is on. */
bool vyr_lockstep_active(void);

/* Counters for status lines and tests. */
struct vyr_lockstep_stats {
	uint64_t advances;  /* times the clock was moved on */
	uint64_t stalls;    /* turns taken from a task that did not wait */
	int running;        /* 1 while a task has the turn */
};
void vyr_lockstep_get_stats(vyr_lockstep_stats *out);

/* Brackets a wait of a task on a host descriptor: the task counts as waiting in between. */
void vyr_lockstep_outside_wait_begin(void);
void vyr_lockstep_outside_wait_end(void);

/*
 * Platform internals: the task table reports a task created (by its creator, before the thread
 * exists: it queues the task's first turn), not started after all (its thread could not be
 * made), begun (by the new thread, first thing: it waits there for that turn) and ended (by the
 * task's own thread, last thing); the waits of vyr/sem.h and vyr/clock.h go through the calls
 * below while lockstep is on.
 */
void vyr_lockstep_task_created(vyr_task_t task, int priority);
void vyr_lockstep_task_not_started(vyr_task_t task);
void vyr_lockstep_task_begin(vyr_task_t task);
void vyr_lockstep_task_ended(vyr_task_t task);

/* Every read of the lockstep clock, with the value read: a task that reads it very often
 * without waiting spins on it (see above). Returns the time the caller is to see: now_us, the
 * time its spin began until the stepper gave the turn back, or UINT64_MAX for "read the clock
 * again" (the turn is back and the clock has moved meanwhile). */
uint64_t vyr_lockstep_clock_read(uint64_t now_us);

/* Host models: a lock that the stepper's advance may take (a model's or a timer's, held while a
 * driver's register access reads the clock) is marked while held, so that a task spinning on the
 * clock inside it does not wait there for the advance. Any thread; cheap (a thread-local count). */
void vyr_lockstep_model_lock(bool taken);

struct vyr_sem_t;
struct vyr_mutex_t;
struct vyr_cond_t;

int vyr_lockstep_sem_wait(vyr_sem_t *sem, uint64_t deadline_us);
int vyr_lockstep_sem_trywait(vyr_sem_t *sem);
int vyr_lockstep_sem_post(vyr_sem_t *sem);
int vyr_lockstep_sem_getvalue(vyr_sem_t *sem, int *value);
/* Locks m (the host mutex inside it), parking while another thread holds it. */
int vyr_lockstep_mutex_lock(vyr_mutex_t *m);
/* Wakes the threads parked on m after its host mutex was unlocked. */
void vyr_lockstep_mutex_unlocked(vyr_mutex_t *m);
/* The same for a host mutex that a model's interface holds across a task's waits (a bus lock):
 * 0 or a negated errno of the host mutex (-EDEADLK: the caller holds it already). */
int vyr_lockstep_host_mutex_lock(pthread_mutex_t *m);
void vyr_lockstep_host_mutex_unlocked(pthread_mutex_t *m);
/* After a successful try-lock of m: a thread that takes no turns holds it (see the .cpp). */
void vyr_lockstep_host_mutex_trylocked(pthread_mutex_t *m);
int vyr_lockstep_cond_wait(vyr_cond_t *c, vyr_mutex_t *m, uint64_t deadline_us);
int vyr_lockstep_cond_wake(vyr_cond_t *c, bool all);
void vyr_lockstep_sleep_until(uint64_t deadline_us);
