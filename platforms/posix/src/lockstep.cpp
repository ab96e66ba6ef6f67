#include <vyr/lockstep.h>

#include <vyr/clock.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

namespace
{
enum class Kind : uint8_t { Sem, Mutex, Cond, Sleep };

// A thread parked on the stepper's books. It lives in the parked thread's frame, and is only
// touched under g_lock; the waker takes it off the list before the parked thread may return.
struct Waiter {
	Kind kind;
	const void *object;    // the semaphore, mutex or condition (null for a sleep)
	uint64_t deadline_us;  // UINT64_MAX: none
	vyr_task_t task;       // 0: not a task (does not count as running)
	pthread_cond_t *park;  // the thread's own condition, waited on with g_lock
	bool woken;
	bool timed_out;
	Waiter *prev;
	Waiter *next;
};

// Held for a few list operations at a time by every thread of the process: it spins a little
// before it sleeps.
pthread_mutex_t g_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_cond_t g_idle;       // signalled when the last running task parks
Waiter *g_head = nullptr;    // parked threads, oldest first
Waiter *g_tail = nullptr;
std::atomic<int> g_running{0}; // tasks created under lockstep that are not parked (g_lock)
bool g_stepper_asleep = false;   // the stepper waits on g_idle (it spins first)
std::atomic<int> g_mutex_waiters{0}; // threads parked on a mutex: an unlock need not look else
std::atomic<bool> g_active{false};
bool g_stop = false;
pthread_t g_stepper{};
vyr_lockstep_stats g_stats{};

struct Parker {
	pthread_cond_t cond;

	Parker() { pthread_cond_init(&cond, nullptr); }
	~Parker() { pthread_cond_destroy(&cond); }
};

thread_local Parker t_parker;

// A task that reads the clock this often without waiting is taken to be spinning until a time
// passes (a driver polling a register with a time-out, a busy delay): it then counts as
// waiting, as the processor's time would go on meanwhile on the board, for one advance of the
// clock; the stepper counts it running again right after that advance, so a spin lets time go
// on by the same steps in every run. Far more reads than any computation between two waits.
constexpr uint32_t kSpinReads = 20000;
thread_local uint32_t t_clock_reads = 0;
thread_local bool t_spinning = false;
thread_local uint64_t t_spin_advance = 0;  // g_advances when the spin was counted
int g_spinners = 0;                        // spinning tasks the next advance counts again
std::atomic<uint64_t> g_advances{0};

// A spinning task that waits or ends is counted running again first, unless an advance did
// that already (g_lock held).
void end_spin_locked()
{
	t_clock_reads = 0;

	if (t_spinning) {
		t_spinning = false;

		if (g_advances.load() == t_spin_advance) {
			g_spinners--;
			g_running++;
		}
	}
}

constexpr uint64_t kIdleSpinUs = 100;

uint64_t host_now_us()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000ull;
}

timespec host_deadline_after(uint64_t wait_us)
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	const uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + wait_us * 1000ull;
	ts.tv_sec += static_cast<time_t>(ns / 1000000000ull);
	ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
	return ts;
}

void running_down_locked()
{
	if (--g_running == 0 && g_stepper_asleep) {
		pthread_cond_signal(&g_idle);
	}
}

// Takes w off the list and lets its thread go; a task counts as running from here on, before
// its thread has even woken, so the stepper cannot see an idle moment in between.
void wake_locked(Waiter *w, bool timed_out)
{
	(w->prev ? w->prev->next : g_head) = w->next;
	(w->next ? w->next->prev : g_tail) = w->prev;
	w->prev = w->next = nullptr;
	w->woken = true;
	w->timed_out = timed_out;

	if (w->task > 0) {
		g_running++;
	}

	pthread_cond_signal(w->park);
}

// Wakes the oldest waiter (or all) on an object; the number woken.
int wake_object_locked(Kind kind, const void *object, bool all)
{
	int woken = 0;

	for (Waiter *w = g_head; w != nullptr;) {
		Waiter *const next = w->next;

		if (w->kind == kind && w->object == object) {
			wake_locked(w, false);
			woken++;

			if (!all) {
				break;
			}
		}

		w = next;
	}

	return woken;
}

void enlist_locked(Waiter &w, Kind kind, const void *object, uint64_t deadline_us)
{
	w = Waiter{kind, object, deadline_us, vyr_getpid(), &t_parker.cond, false, false, g_tail, nullptr};
	end_spin_locked();

	(g_tail ? g_tail->next : g_head) = &w;
	g_tail = &w;

	if (w.task > 0) {
		running_down_locked();
	}
}

// Waits (g_lock held) until a waker or the stepper took w off the list; true on its deadline.
bool park_locked(Waiter &w)
{
	while (!w.woken) {
		pthread_cond_wait(w.park, &g_lock);
	}

	return w.timed_out;
}

bool park_locked(Kind kind, const void *object, uint64_t deadline_us)
{
	Waiter w;
	enlist_locked(w, kind, object, deadline_us);
	return park_locked(w);
}

// The waiter due first at now_us: earliest deadline, then lowest task id, so that tasks due
// at one time are let go in the same order in every run.
Waiter *first_due_locked(uint64_t now_us)
{
	Waiter *best = nullptr;

	for (Waiter *w = g_head; w != nullptr; w = w->next) {
		if (w->deadline_us <= now_us &&
		    (best == nullptr || w->deadline_us < best->deadline_us ||
		     (w->deadline_us == best->deadline_us && w->task < best->task))) {
			best = w;
		}
	}

	return best;
}

uint64_t earliest_deadline_locked()
{
	uint64_t t = UINT64_MAX;

	for (const Waiter *w = g_head; w != nullptr; w = w->next) {
		t = w->deadline_us < t ? w->deadline_us : t;
	}

	return t;
}

// Waits for no running task; false when the stall time ran out first (or a stop came).
bool wait_idle_locked()
{
	const uint64_t start = host_now_us();

	// Most runs a step starts end within microseconds: a host thread's sleep and wake-up cost
	// more than that, so the stepper looks on for a while before it sleeps.
	if (g_running.load() > 0) {
		pthread_mutex_unlock(&g_lock);

		for (unsigned i = 0; g_running.load(std::memory_order_acquire) > 0; i++) {
			if ((i & 63u) == 63u) {
				if (host_now_us() - start >= kIdleSpinUs) {
					break;
				}

				sched_yield();
			}
		}

		pthread_mutex_lock(&g_lock);
	}

	while (g_running > 0 && !g_stop) {
		const uint64_t waited = host_now_us() - start;

		if (waited >= VYR_LOCKSTEP_STALL_US) {
			return false;
		}

		const timespec ts = host_deadline_after(VYR_LOCKSTEP_STALL_US - waited);
		g_stepper_asleep = true;
		pthread_cond_timedwait(&g_idle, &g_lock, &ts);
		g_stepper_asleep = false;
	}

	return !g_stop;
}

void *stepper_main(void *)
{
	pthread_mutex_lock(&g_lock);

	while (!g_stop) {
		if (!wait_idle_locked()) {
			if (g_stop) {
				break;
			}

			g_stats.stalls++;
		}

		const uint64_t now = vyr_clock_us();

		// Sleepers and timed waits due now go one at a time, each run to its next wait.
		Waiter *due = first_due_locked(now);

		if (due != nullptr) {
			wake_locked(due, true);
			continue;
		}

		const uint64_t step_end = (now / VYR_LOCKSTEP_STEP_US + 1) * VYR_LOCKSTEP_STEP_US;
		const uint64_t deadline = earliest_deadline_locked();
		uint64_t target = deadline < step_end ? deadline : step_end;
		pthread_mutex_unlock(&g_lock);

		// A model event stops the advance at its time; one due already fires at an advance by 0.
		const uint64_t event = vyr_test_clock_next_event();
		target = event < target ? event : target;
		vyr_test_clock_advance(target > now ? target - now : 0);

		// On the one processor, a thread that is runnable but not on the books (one that got
		// input from outside, a host model's thread) gets its turn between two advances.
		sched_yield();

		pthread_mutex_lock(&g_lock);
		g_stats.advances++;
		g_advances.store(g_stats.advances);
		g_running += g_spinners;
		g_spinners = 0;
	}

	pthread_mutex_unlock(&g_lock);
	return nullptr;
}

struct Lock {
	Lock() { pthread_mutex_lock(&g_lock); }
	~Lock() { pthread_mutex_unlock(&g_lock); }
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;
};

// Takes the host mutex without blocking; EDEADLK when the caller holds it already (the mutex
// checks errors), ETIMEDOUT while another thread does.
int try_host_mutex(pthread_mutex_t *m)
{
	static const timespec kPast{0, 0};
	return pthread_mutex_timedlock(m, &kPast);
}

// Locks the host mutex of m, parking while another thread holds it. g_lock held.
int lock_host_mutex_locked(vyr_mutex_t *m)
{
	int r = try_host_mutex(&m->lock);

	if (r != ETIMEDOUT && r != EBUSY) {
		return r;
	}

	// Counted before the second try: an unlock after that try sees the count and wakes us (the
	// count and the mutex are ordered by sequentially consistent operations on both sides).
	g_mutex_waiters.fetch_add(1);

	for (;;) {
		r = try_host_mutex(&m->lock);

		if (r != ETIMEDOUT && r != EBUSY) {
			break;
		}

		park_locked(Kind::Mutex, m, UINT64_MAX);
	}

	g_mutex_waiters.fetch_sub(1);
	return r;
}

cpu_set_t g_saved_cpus;
bool g_pinned = false;

void pin_to_one_cpu()
{
	g_pinned = sched_getaffinity(0, sizeof(g_saved_cpus), &g_saved_cpus) == 0;
	const int cpu = sched_getcpu();

	if (!g_pinned || cpu < 0) {
		g_pinned = false;
		return;
	}

	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	g_pinned = sched_setaffinity(0, sizeof(one), &one) == 0;
}

void unpin()
{
	if (g_pinned) {
		sched_setaffinity(0, sizeof(g_saved_cpus), &g_saved_cpus);
		g_pinned = false;
	}
}

} // namespace

int vyr_lockstep_start(uint64_t start_us)
{
	Lock lock;

	if (g_active.load()) {
		return -EBUSY;
	}

	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&g_idle, &attr);
	pthread_condattr_destroy(&attr);

	// One processor for the whole process: only one task runs at a time anyway, and a hand-over
	// between threads on one processor is far cheaper than a wake-up on another one.
	pin_to_one_cpu();
	vyr_test_clock_enable(start_us);
	g_stats = vyr_lockstep_stats{};
	g_advances.store(0);
	g_spinners = 0;
	// The starting thread holds time until it lets go (vyr_lockstep_release).
	g_running = 1;
	g_stop = false;
	g_active.store(true);

	if (pthread_create(&g_stepper, nullptr, stepper_main, nullptr) != 0) {
		fprintf(stderr, "lockstep: cannot start the stepper\n");
		abort();
	}

	pthread_setname_np(g_stepper, "lockstep");
	return 0;
}

void vyr_lockstep_stop(void)
{
	// A task that has just been waited for may still be on its way out; let it leave the
	// books first (a second at most).
	for (int i = 0; i < 1000 && g_active.load() && g_running.load() > 0; i++) {
		const timespec ms{0, 1000000};
		nanosleep(&ms, nullptr);
	}

	{
		Lock lock;

		if (!g_active.load()) {
			return;
		}

		g_stop = true;
		pthread_cond_signal(&g_idle);
	}

	pthread_join(g_stepper, nullptr);
	unpin();
	Lock lock;
	g_active.store(false);
	vyr_test_clock_disable();
	pthread_cond_destroy(&g_idle);
}

void vyr_lockstep_release(void)
{
	Lock lock;
	running_down_locked();
}

bool vyr_lockstep_active(void)
{
	return g_active.load(std::memory_order_acquire);
}

void vyr_lockstep_get_stats(vyr_lockstep_stats *out)
{
	Lock lock;
	*out = g_stats;
	out->running = g_running;
}

void vyr_lockstep_task_created(void)
{
	Lock lock;
	g_running++;
}

void vyr_lockstep_task_ended(void)
{
	Lock lock;
	end_spin_locked();
	running_down_locked();
}

void vyr_lockstep_outside_wait_begin(void)
{
	if (vyr_lockstep_active() && vyr_getpid() > 0) {
		Lock lock;
		end_spin_locked();
		running_down_locked();
	}
}

void vyr_lockstep_clock_read(uint64_t now_us)
{
	if (t_spinning) {
		// Counted running again by the stepper once it has moved the clock on.
		if (g_advances.load() != t_spin_advance) {
			t_spinning = false;
			t_clock_reads = 0;
		}

		return;
	}

	if (++t_clock_reads >= kSpinReads && vyr_getpid() > 0) {
		Lock lock;
		t_clock_reads = 0;
		t_spinning = true;
		t_spin_advance = g_advances.load();
		g_spinners++;
		running_down_locked();
	}
}

void vyr_lockstep_outside_wait_end(void)
{
	if (vyr_lockstep_active() && vyr_getpid() > 0) {
		Lock lock;
		g_running++;
	}
}

int vyr_lockstep_sem_wait(vyr_sem_t *sem, uint64_t deadline_us)
{
	Lock lock;
	int ret = 0;

	while (sem->value <= 0) {
		if (deadline_us != UINT64_MAX && vyr_clock_us() >= deadline_us) {
			ret = -ETIMEDOUT;
			break;
		}

		park_locked(Kind::Sem, sem, deadline_us);
	}

	if (sem->value > 0) {
		sem->value--;
		ret = 0;
	}

	return ret;
}

int vyr_lockstep_sem_trywait(vyr_sem_t *sem)
{
	Lock lock;

	if (sem->value <= 0) {
		return -EAGAIN;
	}

	sem->value--;
	return 0;
}

int vyr_lockstep_sem_post(vyr_sem_t *sem)
{
	Lock lock;
	sem->value++;
	wake_object_locked(Kind::Sem, sem, false);
	return 0;
}

int vyr_lockstep_sem_getvalue(vyr_sem_t *sem, int *value)
{
	Lock lock;
	*value = sem->value;
	return 0;
}

int vyr_lockstep_mutex_lock(vyr_mutex_t *m)
{
	Lock lock;
	return -lock_host_mutex_locked(m);
}

void vyr_lockstep_mutex_unlocked(vyr_mutex_t *m)
{
	std::atomic_thread_fence(std::memory_order_seq_cst);

	// All of them: the first may be a host thread that is not on the books, and a task behind
	// it must count as running from the unlock on.
	if (g_mutex_waiters.load() > 0) {
		Lock lock;
		wake_object_locked(Kind::Mutex, m, true);
	}
}

int vyr_lockstep_cond_wait(vyr_cond_t *c, vyr_mutex_t *m, uint64_t deadline_us)
{
	Lock lock;

	if (deadline_us != UINT64_MAX && vyr_clock_us() >= deadline_us) {
		return -ETIMEDOUT;
	}

	// Enlisted before the mutex goes, so a signal given under it cannot be missed.
	Waiter w;
	enlist_locked(w, Kind::Cond, c, deadline_us);
	pthread_mutex_unlock(&m->lock);
	wake_object_locked(Kind::Mutex, m, true);
	const bool timed_out = park_locked(w);
	const int r = lock_host_mutex_locked(m);

	if (r != 0) {
		return -r;
	}

	return timed_out ? -ETIMEDOUT : 0;
}

int vyr_lockstep_cond_wake(vyr_cond_t *c, bool all)
{
	Lock lock;
	wake_object_locked(Kind::Cond, c, all);
	return 0;
}

void vyr_lockstep_sleep_until(uint64_t deadline_us)
{
	while (vyr_clock_us() < deadline_us) {
		// A task deleted while it sleeps ends here.
		vyr_task_cancel_point();
		Lock lock;

		if (vyr_clock_us() < deadline_us) {
			park_locked(Kind::Sleep, nullptr, deadline_us);
		}
	}
}
