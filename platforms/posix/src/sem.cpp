#include <vyr/sem.h>
#include <vyr/clock.h>
#include <vyr/lockstep.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace
{
// Converts a deadline of the platform clock into a host CLOCK_MONOTONIC time for the condition
// wait. With the test clock the wait is cut into 1 ms slices of real time and the deadline is
// checked against the test clock after each. A wait longer than kMaxHostWaitUs (a deadline of
// UINT64_MAX means "no limit") is cut to that: the nanosecond sum below cannot wrap, and the
// caller simply looks again when the slice ends.
constexpr uint64_t kMaxHostWaitUs = 24ull * 3600 * 1000000; // one day

uint64_t host_wait_us(uint64_t wait_us)
{
	if (vyr_clock_is_test() && wait_us > 1000) {
		wait_us = 1000;
	}

	return wait_us > kMaxHostWaitUs ? kMaxHostWaitUs : wait_us;
}

// The same as a span of host time (the semaphores' timed sleep).
timespec host_wait(uint64_t wait_us)
{
	wait_us = host_wait_us(wait_us);
	timespec ts{};
	ts.tv_sec = static_cast<time_t>(wait_us / 1000000);
	ts.tv_nsec = static_cast<long>((wait_us % 1000000) * 1000);
	return ts;
}

timespec host_deadline(uint64_t deadline_us)
{
	const uint64_t now = vyr_clock_us();
	const uint64_t wait_us = host_wait_us(deadline_us > now ? deadline_us - now : 0);
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + wait_us * 1000ull;
	ts.tv_sec += static_cast<time_t>(ns / 1000000000ull);
	ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
	return ts;
}

int init_cond(pthread_cond_t *cond)
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	const int r = pthread_cond_init(cond, &attr);
	pthread_condattr_destroy(&attr);
	return -r;
}

int timed_cond_wait(pthread_cond_t *cond, pthread_mutex_t *lock, uint64_t deadline_us)
{
	if (vyr_clock_us() >= deadline_us) {
		return -ETIMEDOUT;
	}

	// The deadline is on the monotonic clock, whatever clock the condition was made with: one
	// made by the static initialiser measures a plain timed wait by the calendar clock, to which a
	// monotonic time is long past, so every wait would end at once and its caller would spin.
	const timespec ts = host_deadline(deadline_us);
	const int r = pthread_cond_clockwait(cond, lock, CLOCK_MONOTONIC, &ts);

	if (r == ETIMEDOUT && vyr_clock_us() < deadline_us) {
		return 0; // a test-clock slice ended; the caller looks again
	}

	return -r;
}
} // namespace

int vyr_sem_init(vyr_sem_t *sem, int value)
{
	if (!sem || value < 0) {
		return -EINVAL;
	}

	sem->value.store(value, std::memory_order_relaxed);
	sem->sleepers.store(0, std::memory_order_relaxed);
	return 0;
}

int vyr_sem_destroy(vyr_sem_t *sem)
{
	return sem ? 0 : -EINVAL;
}

namespace
{
bool take_count(vyr_sem_t *sem)
{
	int value = sem->value.load(std::memory_order_relaxed);

	while (value > 0) {
		if (sem->value.compare_exchange_weak(value, value - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
			return true;
		}
	}

	return false;
}

// Sleeps while the count is still `seen` (at most `timeout`, none for null). The sleeper is
// counted first, so a post after the count was read either sees it and wakes it, or came before
// the read (and the kernel then finds the count changed and does not sleep).
void sleep_on_count(vyr_sem_t *sem, const timespec *timeout)
{
	sem->sleepers.fetch_add(1, std::memory_order_seq_cst);
	const int seen = sem->value.load(std::memory_order_seq_cst);

	if (seen <= 0) {
		syscall(SYS_futex, reinterpret_cast<int *>(&sem->value), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
	}

	sem->sleepers.fetch_sub(1, std::memory_order_relaxed);
}
} // namespace

int vyr_sem_wait(vyr_sem_t *sem)
{
	if (vyr_lockstep_active()) {
		return vyr_lockstep_sem_wait(sem, UINT64_MAX);
	}

	while (!take_count(sem)) {
		sleep_on_count(sem, nullptr);
	}

	return 0;
}

int vyr_sem_wait_serve(vyr_sem_t *sem, bool (*serve)(void *ctx), void *ctx)
{
	if (vyr_lockstep_active()) {
		return vyr_lockstep_sem_wait_serve(sem, serve, ctx);
	}

	return vyr_sem_wait(sem);
}

int vyr_sem_trywait(vyr_sem_t *sem)
{
	if (vyr_lockstep_active()) {
		return vyr_lockstep_sem_trywait(sem);
	}

	return take_count(sem) ? 0 : -EAGAIN;
}

int vyr_sem_wait_until(vyr_sem_t *sem, uint64_t deadline_us)
{
	if (vyr_lockstep_active()) {
		return vyr_lockstep_sem_wait(sem, deadline_us);
	}

	while (!take_count(sem)) {
		const uint64_t now = vyr_clock_us();

		if (now >= deadline_us) {
			return -ETIMEDOUT;
		}

		const timespec slice = host_wait(deadline_us - now);
		sleep_on_count(sem, &slice);
	}

	return 0;
}

int vyr_sem_post(vyr_sem_t *sem)
{
	if (vyr_lockstep_active()) {
		return vyr_lockstep_sem_post(sem);
	}

	sem->value.fetch_add(1, std::memory_order_seq_cst);

	if (sem->sleepers.load(std::memory_order_seq_cst) > 0) {
		syscall(SYS_futex, reinterpret_cast<int *>(&sem->value), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
	}

	return 0;
}

int vyr_sem_getvalue(vyr_sem_t *sem, int *value)
{
	*value = sem->value.load(std::memory_order_acquire);
	return 0;
}

int vyr_mutex_init(vyr_mutex_t *m)
{
	// Error-checking mutex: unlocking one that the caller does not hold is reported, not ignored.
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
	const int r = pthread_mutex_init(&m->lock, &attr);
	pthread_mutexattr_destroy(&attr);
	return -r;
}

int vyr_mutex_destroy(vyr_mutex_t *m)
{
	return -pthread_mutex_destroy(&m->lock);
}

// A task holding a mutex is not deleted until it let go of it: ending with the lock held would
// hang every later user. The deferral count is the owner thread's, taken on a successful lock
// and given back by the unlock (which the owner alone may do).
int vyr_mutex_lock(vyr_mutex_t *m)
{
	const int r = vyr_lockstep_active() ? -vyr_lockstep_mutex_lock(m) : pthread_mutex_lock(&m->lock);

	if (r == EDEADLK) {
		fprintf(stderr, "mutex locked twice by one thread\n");
		abort();
	}

	if (r == 0) {
		vyr_task_cancel_defer();
	}

	return -r;
}

int vyr_mutex_trylock(vyr_mutex_t *m)
{
	const int r = pthread_mutex_trylock(&m->lock);

	if (r == 0) {
		if (vyr_lockstep_active()) {
			vyr_lockstep_host_mutex_trylocked(&m->lock);
		}

		vyr_task_cancel_defer();
	}

	return -r;
}

int vyr_mutex_unlock(vyr_mutex_t *m)
{
	const int r = pthread_mutex_unlock(&m->lock);

	if (r != 0) {
		fprintf(stderr, "mutex unlocked by a thread that does not hold it\n");
		abort();
	}

	if (vyr_lockstep_active()) {
		vyr_lockstep_mutex_unlocked(m);
	}

	vyr_task_cancel_restore();
	return 0;
}

int vyr_cond_init(vyr_cond_t *c)
{
	return init_cond(&c->cond);
}

int vyr_cond_destroy(vyr_cond_t *c)
{
	return -pthread_cond_destroy(&c->cond);
}

int vyr_cond_wait(vyr_cond_t *c, vyr_mutex_t *m)
{
	if (vyr_lockstep_active()) {
		return vyr_lockstep_cond_wait(c, m, UINT64_MAX);
	}

	return -pthread_cond_wait(&c->cond, &m->lock);
}

int vyr_cond_wait_until(vyr_cond_t *c, vyr_mutex_t *m, uint64_t deadline_us)
{
	if (vyr_lockstep_active()) {
		return vyr_lockstep_cond_wait(c, m, deadline_us);
	}

	// Spurious wake-ups are allowed for condition variables, so one slice is enough.
	return timed_cond_wait(&c->cond, &m->lock, deadline_us);
}

int vyr_cond_signal(vyr_cond_t *c)
{
	if (vyr_lockstep_active()) {
		return vyr_lockstep_cond_wake(c, false);
	}

	return -pthread_cond_signal(&c->cond);
}

int vyr_cond_broadcast(vyr_cond_t *c)
{
	if (vyr_lockstep_active()) {
		return vyr_lockstep_cond_wake(c, true);
	}

	return -pthread_cond_broadcast(&c->cond);
}
