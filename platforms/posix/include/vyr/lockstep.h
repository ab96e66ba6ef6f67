/*
 * The lockstep clock of the host stand-in: the whole application on the test clock, with time
 * moved on only while every task waits.
 *
 * When it is on, a host thread (the stepper) repeats: wait until no task runs, then advance the
 * test clock to the earliest of the next hardware model event (timers, the world's steps), the
 * earliest wake-up time of a waiting task and the next multiple of VYR_LOCKSTEP_STEP_US, and wake
 * what is due there. So time stands still while anything computes; tasks and the world see the
 * same times in every run, and a run is as fast as the host can compute it.
 *
 * "No task runs" is known because, while lockstep is on, every wait of the platform (semaphores,
 * mutexes, condition variables, sleeps) parks the task on the stepper's books: a post, unlock or
 * signal marks the woken task running again before it returns, so the count cannot touch zero
 * between the two. Waits on host descriptors (a terminal, a pipe, a pseudo-terminal) are input
 * from outside: the task counts as waiting during them (vyr_lockstep_outside_wait_begin/end).
 *
 * A task that polls the clock in a loop (a busy delay, a register polled with a time-out) waits
 * for time to pass as it would on the board: after many reads without a wait it counts as
 * waiting until it sees the clock move. A task that keeps running without waiting or reading
 * the clock (a host call that blocks) would stop time for good: after VYR_LOCKSTEP_STALL_US of
 * real time without an idle moment the stepper moves time on anyway and counts a stall.
 *
 * Lockstep is chosen once, before any task or timer exists (the application's --lockstep);
 * vyr_lockstep_stop() is for tests that have ended every thread that waited.
 */
#pragma once

#include <stdint.h>

/* Granularity of lockstep time: time stops at least at every multiple of this. */
#define VYR_LOCKSTEP_STEP_US 250u

/* Real time the stepper waits for an idle moment before it moves time on regardless. */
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
	uint64_t stalls;    /* moves made without an idle moment */
	int running;        /* tasks not waiting now */
};
void vyr_lockstep_get_stats(vyr_lockstep_stats *out);

/* Brackets a wait of a task on a host descriptor: the task counts as waiting in between. */
void vyr_lockstep_outside_wait_begin(void);
void vyr_lockstep_outside_wait_end(void);

/*
 * Platform internals: the task table reports a task created (by its creator, before the thread
 * exists) and ended (by the task's own thread, last thing); the waits of vyr/sem.h and
 * vyr/clock.h go through the calls below while lockstep is on.
 */
void vyr_lockstep_task_created(void);
void vyr_lockstep_task_ended(void);

/* Every read of the lockstep clock, with the value read: a task that reads it very often
 * without waiting spins on it (see the .cpp), and counts as waiting until the value moves. */
void vyr_lockstep_clock_read(uint64_t now_us);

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
int vyr_lockstep_cond_wait(vyr_cond_t *c, vyr_mutex_t *m, uint64_t deadline_us);
int vyr_lockstep_cond_wake(vyr_cond_t *c, bool all);
void vyr_lockstep_sleep_until(uint64_t deadline_us);
