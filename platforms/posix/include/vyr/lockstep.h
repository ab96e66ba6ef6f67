/*
 * The lockstep clock of the host stand-in: the whole application on the test clock, with time
 * moved on only while every task waits, and one task running at a time.
 *
 * When it is on, tasks take turns: a task runs only while it has the turn, and gives it on when
 * it waits (semaphores, mutexes, condition variables, sleeps) or ends. A task that is woken (by
 * a post, an unlock, a signal, a model's interrupt, its deadline) or that is new waits for the
 * turn in a queue, highest priority first, then in the order the tasks became ready; the turn
 * goes straight from the task that waits to the head of that queue. When nobody has the turn and
 * nobody waits for it, a host thread (the runner) lets go the sleepers and timed waits due now,
 * one at a time, or else advances the test clock to the earlier of the next hardware model event
 * (timers, the world's steps) and the earliest deadline of a waiting task, firing what is due
 * there (by one multiple of VYR_LOCKSTEP_STEP_US at most when nothing is due, or for a task
 * spinning on the clock, below). So time stands still while anything computes; which task runs
 * next never depends on the host's scheduler; tasks and the world see the same times and the same
 * order in every run, and a run is as fast as the host can compute it (vyr_lockstep_set_speed()
 * paces it to the host's time instead).
 *
 * The runner also runs the work of tasks that wait for work (vyr_sem_wait_serve: the work-queue
 * threads), standing in for them when their turn comes, while their own threads stay asleep: a
 * hand-over between work queues, and from the clock's advance to them, is then a call in one
 * host thread instead of a wake-up of another thread by the host's scheduler. Work that waits (on
 * the books or for the outside) keeps its runner there as the task's own thread would be kept,
 * and another runner takes the clock meanwhile. Such work runs on the runner's stack, so the task
 * list shows the stack use of the queue thread itself, and its processor time is the task's.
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
 * up, the runner moves the clock on by one advance, with no other task running, and gives the
 * turn back. A task that keeps running without waiting or reading the clock (a host call that
 * blocks) would stop time for good: after VYR_LOCKSTEP_STALL_US of real time, when its thread
 * is then blocked on the host (neither running, nor waiting for a processor or the disk), the
 * runner takes the turn from it, counts a stall and goes on; that task runs on beside the others
 * until it next waits. A task that computes, or waits for the processor on a busy host, keeps the
 * turn however long it takes.
 *
 * Lockstep is chosen once, before any task or timer exists (the application's --lockstep);
 * vyr_lockstep_stop() is for tests that have ended every thread that waited.
 */
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include <vyr/tasks.h>

/* The longest single advance when nothing is due, and the advance for a task that spins on the
 * clock. */
#define VYR_LOCKSTEP_STEP_US 250u

/* Real time the stepper waits for the turn to come free before it takes it from a blocked task. */
#define VYR_LOCKSTEP_STALL_US 2000000u

/* Switches to the test clock at start_us and starts the stepper. 0 or -EBUSY when already on.
 * The calling thread holds time still, as a running task would, until it calls
 * vyr_lockstep_release() (once): the application starts its first task before that, so the
 * start-up takes no lockstep time however long the host needs for it. */
int vyr_lockstep_start(uint64_t start_us);
void vyr_lockstep_release(void);

/* Stops the runners and goes back to the real clock (tests). */
void vyr_lockstep_stop(void);

/* Paces lockstep time: at most `factor` times as fast as the host's time (1: real time), 0 (the
 * default): as fast as the host computes it. A host too slow for the pace slows the vehicle's
 * time down instead of making it catch up later. Any thread, any time. */
void vyr_lockstep_set_speed(double factor);

namespace vyr
{
extern std::atomic<bool> g_lockstep_on;
}

/* True while lockstep is on. Inline: the clock and the waits ask at every call. */
inline bool vyr_lockstep_active(void)
{
	return vyr::g_lockstep_on.load(std::memory_order_acquire);
}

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

/* Host models: a lock that the runner's advance may take (a model's or a timer's, held while a
 * driver's register access reads the clock) is marked while held, so that a task spinning on the
 * clock inside it does not wait there for the advance. Any thread; cheap (a thread-local count,
 * inline: models take their locks at every register access). */
extern __thread int vyr_lockstep_model_locks;

inline void vyr_lockstep_model_lock(bool taken)
{
	vyr_lockstep_model_locks += taken ? 1 : -1;
}

struct vyr_sem_t;
struct vyr_mutex_t;
struct vyr_cond_t;

int vyr_lockstep_sem_wait(vyr_sem_t *sem, uint64_t deadline_us);
/* vyr_sem_wait_serve on the lockstep clock: the active runner takes the counts and runs serve,
 * standing in for the calling task; its own thread stays parked until serve returns false. */
int vyr_lockstep_sem_wait_serve(vyr_sem_t *sem, bool (*serve)(void *), void *ctx);
int vyr_lockstep_sem_trywait(vyr_sem_t *sem);
int vyr_lockstep_sem_post(vyr_sem_t *sem);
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
