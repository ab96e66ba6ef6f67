#include <vyr/lockstep.h>

#include <vyr/clock.h>
#include <vyr/irq.h>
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
// Sem, Mutex, Cond, Sleep: a platform wait. Start: the first turn of a new task. Back: a task
// back from a wait on a host descriptor, waiting for its turn.
enum class Kind : uint8_t { Sem, Mutex, Cond, Sleep, Start, Back };

// Who has the turn: a task's id, or one of these.
constexpr vyr_task_t kNobody = 0;
constexpr vyr_task_t kStepper = -1;  // while it moves the clock on and fires the models' events
constexpr vyr_task_t kStarter = -2;  // the thread that started lockstep, until its release

// A thread parked on the stepper's books, or a task waiting for its turn. It lives in the
// thread's frame (a Start entry in g_starts), and is only touched under g_lock.
struct Waiter {
	Kind kind;
	const void *object;    // the semaphore, mutex or condition (null for the rest)
	uint64_t deadline_us;  // UINT64_MAX: none
	vyr_task_t task;       // 0: a thread that is no task, which runs on as soon as it is woken
	int priority;          // the task's, when it waited
	pthread_cond_t *park;  // the thread's own condition, waited on with g_lock (g_start: Start)
	bool woken;
	bool timed_out;
	bool turn;             // the task has the turn
	Waiter *prev;
	Waiter *next;
};

// Held for a few list operations at a time by every thread of the process: it spins a little
// before it sleeps.
pthread_mutex_t g_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_cond_t g_idle;       // signalled when the turn comes free
pthread_cond_t g_start;      // broadcast when a new task gets its first turn
Waiter *g_head = nullptr;    // parked threads, oldest first
Waiter *g_tail = nullptr;
// Tasks woken and waiting for the turn: highest priority first, then in the order they were
// woken (next only).
Waiter *g_ready = nullptr;
std::atomic<vyr_task_t> g_turn{kNobody};
vyr_task_t g_spinner = kNobody;  // a task that gave its turn up to let time pass (below)
bool g_stepper_asleep = false;   // the stepper waits on g_idle (it spins first)
std::atomic<int> g_mutex_waiters{0}; // threads parked on a mutex: an unlock need not look else
std::atomic<bool> g_active{false};
bool g_stop = false;
pthread_t g_stepper{};
vyr_lockstep_stats g_stats{};

// The first turns of tasks created and not yet running (task 0: a free entry). The creator
// queues it, before the thread exists, so the new task's place in the order does not depend on
// when the host starts the thread.
Waiter g_starts[VYR_TASK_MAX] {};

struct Parker {
	pthread_cond_t cond;

	Parker()
	{
		pthread_condattr_t attr;
		pthread_condattr_init(&attr);
		pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
		pthread_cond_init(&cond, &attr);
		pthread_condattr_destroy(&attr);
	}
	~Parker() { pthread_cond_destroy(&cond); }
};

thread_local Parker t_parker;

// A task that reads the clock this often without waiting is taken to be spinning until a time
// passes (a driver polling a register with a time-out, a busy delay): it gives its turn up, as
// the processor's time would go on meanwhile on the board, the stepper moves the clock on by
// one advance without letting any other task run, and gives it the turn back. The spinning task
// waits for that, inside a critical section too (let go meanwhile, like a wait), but not inside
// a model's lock that the advance may need (vyr_lockstep_model_lock): there it reads the time
// it gave the turn up at, and waits at its next read outside. So a spin lets time go on by the
// same steps in every run. Far more reads than any computation between two waits.
constexpr uint32_t kSpinReads = 20000;
thread_local uint32_t t_clock_reads = 0;
thread_local bool t_spinning = false;
thread_local uint64_t t_spin_now = 0;
thread_local int t_model_locks = 0;
pthread_cond_t *g_spinner_park = nullptr;  // the spinning task's condition, for the turn back

// A wait for the turn back that takes this much real time is given up (a model's lock the advance
// needs, not marked as such): the task then spins on beside the advance, as if the clock stood.
constexpr uint64_t kSpinWaitUs = 1000000;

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

void give_turn_locked(Waiter *w)
{
	g_turn.store(w->task);
	w->turn = true;

	if (w->kind == Kind::Start) {
		pthread_cond_broadcast(&g_start);

	} else {
		pthread_cond_signal(w->park);
	}
}

// The task self stops running (it waits or ends): the turn goes straight to the first task
// waiting for it, or comes free for the stepper. Nothing when self does not have it (a task
// that lost it to a stall, a thread that is no task).
void pass_turn_locked(vyr_task_t self)
{
	if (self == kNobody || g_turn.load() != self) {
		return;
	}

	if (g_ready != nullptr) {
		Waiter *const w = g_ready;
		g_ready = w->next;
		w->next = nullptr;
		give_turn_locked(w);
		return;
	}

	g_turn.store(kNobody);

	if (g_stepper_asleep) {
		pthread_cond_signal(&g_idle);
	}
}

void make_ready_locked(Waiter *w)
{
	Waiter **p = &g_ready;

	while (*p != nullptr && (*p)->priority >= w->priority) {
		p = &(*p)->next;
	}

	w->prev = nullptr;
	w->next = *p;
	*p = w;
}

// A spinning task that waits or ends gives up its claim on the next advance's turn (self: its
// id, which an ending task no longer finds in its record).
void end_spin_locked(vyr_task_t self)
{
	t_clock_reads = 0;

	if (t_spinning) {
		t_spinning = false;

		if (self > 0 && g_spinner == self) {
			g_spinner = kNobody;
		}
	}
}

// Takes w off the list of parked threads; a task then waits for its turn (in the order of the
// ready queue), a thread that is no task goes on at once.
void wake_locked(Waiter *w, bool timed_out)
{
	(w->prev ? w->prev->next : g_head) = w->next;
	(w->next ? w->next->prev : g_tail) = w->prev;
	w->prev = w->next = nullptr;
	w->woken = true;
	w->timed_out = timed_out;

	if (w->task > 0) {
		make_ready_locked(w);

	} else {
		pthread_cond_signal(w->park);
	}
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

int own_priority(vyr_task_t self)
{
	const int p = self > 0 ? vyr_task_get_priority(self) : 0;
	return p < 0 ? 0 : p;
}

void enlist_locked(Waiter &w, Kind kind, const void *object, uint64_t deadline_us)
{
	const vyr_task_t self = vyr_getpid();
	w = Waiter{kind, object, deadline_us, self, own_priority(self), &t_parker.cond, false, false, false, g_tail, nullptr};
	end_spin_locked(self);

	(g_tail ? g_tail->next : g_head) = &w;
	g_tail = &w;
}

// Gives the turn on and waits (g_lock held) until w was woken and, for a task, has the turn
// again; true on its deadline. A task waiting inside a critical section lets go of it meanwhile,
// as the board's scheduler does, and takes it again once it has the turn.
bool park_locked(Waiter &w)
{
	const uint32_t irq_depth = vyr_irq_suspend();
	pass_turn_locked(w.task);

	while (!(w.task > 0 ? w.turn : w.woken)) {
		pthread_cond_wait(w.park, &g_lock);
	}

	if (irq_depth > 0) {
		// The critical section comes before g_lock in the lock order.
		pthread_mutex_unlock(&g_lock);
		vyr_irq_resume(irq_depth);
		pthread_mutex_lock(&g_lock);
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

// Waits for the turn to come free; false when the stall time ran out first (or a stop came).
bool wait_free_locked()
{
	const uint64_t start = host_now_us();

	// Most turns end within microseconds: a host thread's sleep and wake-up cost more than
	// that, so the stepper looks on for a while before it sleeps.
	if (g_turn.load() != kNobody) {
		pthread_mutex_unlock(&g_lock);

		for (unsigned i = 0; g_turn.load(std::memory_order_acquire) != kNobody; i++) {
			if ((i & 63u) == 63u) {
				if (host_now_us() - start >= kIdleSpinUs) {
					break;
				}

				sched_yield();
			}
		}

		pthread_mutex_lock(&g_lock);
	}

	while (g_turn.load() != kNobody && !g_stop) {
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

// The stepper runs alone: a task runs only when it has the turn, and time moves on only when
// nobody has it and no task waits for it. So what runs at one time runs in the same order in
// every run, whatever the host's scheduler does.
void *stepper_main(void *)
{
	pthread_mutex_lock(&g_lock);

	while (!g_stop) {
		if (!wait_free_locked()) {
			if (g_stop) {
				break;
			}

			// The task with the turn runs on off the books (its next wait puts it back on them).
			g_stats.stalls++;
			g_turn.store(kNobody);
		}

		// A spinning task waits for time to pass, not for the others: they run after it.
		if (g_spinner == kNobody && g_ready != nullptr) {
			Waiter *const w = g_ready;
			g_ready = w->next;
			w->next = nullptr;
			give_turn_locked(w);
			continue;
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
		g_turn.store(kStepper);
		pthread_mutex_unlock(&g_lock);

		// A model event stops the advance at its time; one due already fires at an advance by 0.
		// What its interrupts wake waits for the turn meanwhile.
		const uint64_t event = vyr_test_clock_next_event();
		target = event < target ? event : target;
		vyr_test_clock_advance(target > now ? target - now : 0);

		// On the one processor, a thread that is runnable but not on the books (one that got
		// input from outside, a host model's thread) gets its turn between two advances.
		sched_yield();

		pthread_mutex_lock(&g_lock);
		g_stats.advances++;
		// A spinning task has the turn back: it sees the new time at its next reading.
		g_turn.store(g_spinner);

		if (g_spinner != kNobody) {
			pthread_cond_signal(g_spinner_park);
		}

		g_spinner = kNobody;
	}

	pthread_mutex_unlock(&g_lock);
	return nullptr;
}

// The spinning task self waits (g_lock held) for the stepper to give its turn back after an
// advance; true when it has. A critical section is let go of meanwhile, as in a wait.
bool wait_spin_turn_locked(vyr_task_t self)
{
	const uint32_t irq_depth = vyr_irq_suspend();
	const timespec ts = host_deadline_after(kSpinWaitUs);

	while (g_turn.load() != self && g_spinner == self) {
		if (pthread_cond_timedwait(&t_parker.cond, &g_lock, &ts) == ETIMEDOUT) {
			break;
		}
	}

	if (irq_depth > 0) {
		pthread_mutex_unlock(&g_lock);
		vyr_irq_resume(irq_depth);
		pthread_mutex_lock(&g_lock);
	}

	return g_turn.load() == self;
}

// True while the thread holds g_lock through a Lock: a clock read there is the books' own.
thread_local bool t_locked = false;

struct Lock {
	Lock() { pthread_mutex_lock(&g_lock); t_locked = true; }
	~Lock() { t_locked = false; pthread_mutex_unlock(&g_lock); }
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

// Mutexes held now by threads that take no turns (the main thread waiting for the shell, a
// host reader writing into a device). Such a thread holds one only for a moment, whatever the
// tasks do: a task that finds one held waits for it with its turn kept, so the moment the host
// lets that thread run cannot change the order in which the tasks run (or let time move on).
constexpr int kOutsideHolds = 32;
const pthread_mutex_t *g_outside_holds[kOutsideHolds] {};
std::atomic<int> g_outside_hold_count{0};

void note_hold_locked(const pthread_mutex_t *m)
{
	if (vyr_getpid() > 0) {
		return;
	}

	for (const pthread_mutex_t *&slot : g_outside_holds) {
		if (slot == nullptr) {
			slot = m;
			g_outside_hold_count++;
			return;
		}
	}

	fprintf(stderr, "lockstep: more mutexes held outside the tasks than %d\n", kOutsideHolds);
	abort();
}

void drop_hold_locked(const pthread_mutex_t *m)
{
	for (const pthread_mutex_t *&slot : g_outside_holds) {
		if (slot == m) {
			slot = nullptr;
			g_outside_hold_count--;
			return;
		}
	}
}

bool held_outside_locked(const pthread_mutex_t *m)
{
	for (const pthread_mutex_t *slot : g_outside_holds) {
		if (slot == m) {
			return true;
		}
	}

	return false;
}

// Locks the host mutex of m, parking while a task holds it. g_lock held.
int lock_host_mutex_locked(pthread_mutex_t *m)
{
	int r = try_host_mutex(m);

	if (r != ETIMEDOUT && r != EBUSY) {
		if (r == 0) {
			note_hold_locked(m);
		}

		return r;
	}

	// Counted before the second try: an unlock after that try sees the count and wakes us (the
	// count and the mutex are ordered by sequentially consistent operations on both sides).
	g_mutex_waiters.fetch_add(1);

	for (;;) {
		r = try_host_mutex(m);

		if (r != ETIMEDOUT && r != EBUSY) {
			break;
		}

		const vyr_task_t self = vyr_getpid();

		if (self > 0 && g_turn.load() == self && held_outside_locked(m)) {
			pthread_mutex_unlock(&g_lock);
			r = pthread_mutex_lock(m);
			pthread_mutex_lock(&g_lock);
			break;
		}

		park_locked(Kind::Mutex, m, UINT64_MAX);
	}

	g_mutex_waiters.fetch_sub(1);

	if (r == 0) {
		note_hold_locked(m);
	}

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
	pthread_cond_init(&g_start, nullptr);

	// One processor for the whole process: only one task runs at a time anyway, and a hand-over
	// between threads on one processor is far cheaper than a wake-up on another one.
	pin_to_one_cpu();
	vyr_test_clock_enable(start_us);
	g_stats = vyr_lockstep_stats{};
	g_head = g_tail = g_ready = nullptr;
	g_spinner = kNobody;

	for (const pthread_mutex_t *&slot : g_outside_holds) {
		slot = nullptr;
	}

	g_outside_hold_count.store(0);

	for (Waiter &w : g_starts) {
		w = Waiter{};
	}

	// The starting thread holds time until it lets go (vyr_lockstep_release).
	g_turn.store(kStarter);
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
	for (int i = 0; i < 1000 && g_active.load() && g_turn.load() > 0; i++) {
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
	g_turn.store(kNobody);
	vyr_test_clock_disable();
	pthread_cond_destroy(&g_idle);
	pthread_cond_destroy(&g_start);
}

void vyr_lockstep_release(void)
{
	Lock lock;
	pass_turn_locked(kStarter);
}

bool vyr_lockstep_active(void)
{
	return g_active.load(std::memory_order_acquire);
}

void vyr_lockstep_get_stats(vyr_lockstep_stats *out)
{
	Lock lock;
	*out = g_stats;
	out->running = g_turn.load() > 0 ? 1 : 0;
}

void vyr_lockstep_task_created(vyr_task_t task, int priority)
{
	Lock lock;

	for (Waiter &w : g_starts) {
		if (w.task == kNobody) {
			w = Waiter{Kind::Start, nullptr, UINT64_MAX, task, priority, &g_start, true, false, false, nullptr, nullptr};
			make_ready_locked(&w);
			return;
		}
	}

	fprintf(stderr, "lockstep: more new tasks than the task table holds\n");
	abort();
}

void vyr_lockstep_task_not_started(vyr_task_t task)
{
	Lock lock;

	for (Waiter &w : g_starts) {
		if (w.kind == Kind::Start && w.task == task) {
			for (Waiter **p = &g_ready; *p != nullptr; p = &(*p)->next) {
				if (*p == &w) {
					*p = w.next;
					break;
				}
			}

			const bool had_turn = w.turn;
			w = Waiter{};

			if (had_turn) {
				pass_turn_locked(task);
			}

			return;
		}
	}
}

void vyr_lockstep_task_begin(vyr_task_t task)
{
	Lock lock;

	for (Waiter &w : g_starts) {
		if (w.kind == Kind::Start && w.task == task) {
			while (!w.turn) {
				pthread_cond_wait(&g_start, &g_lock);
			}

			w = Waiter{};
			return;
		}
	}
}

void vyr_lockstep_task_ended(vyr_task_t task)
{
	Lock lock;
	end_spin_locked(task);
	pass_turn_locked(task);
}

void vyr_lockstep_outside_wait_begin(void)
{
	const vyr_task_t self = vyr_getpid();

	if (vyr_lockstep_active() && self > 0) {
		Lock lock;
		end_spin_locked(self);
		pass_turn_locked(self);
	}
}

void vyr_lockstep_outside_wait_end(void)
{
	const vyr_task_t self = vyr_getpid();

	if (vyr_lockstep_active() && self > 0) {
		Lock lock;
		Waiter w{Kind::Back, nullptr, UINT64_MAX, self, own_priority(self), &t_parker.cond, true, false, false, nullptr, nullptr};
		make_ready_locked(&w);
		park_locked(w);
	}
}

uint64_t vyr_lockstep_clock_read(uint64_t now_us)
{
	if (t_spinning) {
		const vyr_task_t self = vyr_getpid();

		if (self > 0 && g_turn.load() != self && t_model_locks == 0 && !t_locked) {
			Lock lock;
			wait_spin_turn_locked(self);
		}

		if (self <= 0 || g_turn.load() != self) {
			return t_spin_now;
		}

		t_spinning = false;
		t_clock_reads = 0;
		return UINT64_MAX;
	}

	if (t_locked || ++t_clock_reads < kSpinReads) {
		return now_us;
	}

	t_clock_reads = 0;
	const vyr_task_t self = vyr_getpid();

	if (self <= 0) {
		return now_us;
	}

	Lock lock;

	if (g_turn.load() != self) {
		return now_us;
	}

	t_spinning = true;
	t_spin_now = now_us;
	g_spinner = self;
	g_spinner_park = &t_parker.cond;
	g_turn.store(kNobody);

	if (g_stepper_asleep) {
		pthread_cond_signal(&g_idle);
	}

	if (t_model_locks > 0 || !wait_spin_turn_locked(self)) {
		return now_us;
	}

	t_spinning = false;
	return UINT64_MAX;
}

void vyr_lockstep_model_lock(bool taken)
{
	t_model_locks += taken ? 1 : -1;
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

int vyr_lockstep_host_mutex_lock(pthread_mutex_t *m)
{
	Lock lock;
	return -lock_host_mutex_locked(m);
}

void vyr_lockstep_host_mutex_unlocked(pthread_mutex_t *m)
{
	std::atomic_thread_fence(std::memory_order_seq_cst);

	if (g_outside_hold_count.load() > 0 && vyr_getpid() <= 0) {
		Lock lock;
		drop_hold_locked(m);
	}

	// All of them, in the order they parked; the first to get its turn takes it, the others
	// park again.
	if (g_mutex_waiters.load() > 0) {
		Lock lock;
		wake_object_locked(Kind::Mutex, m, true);
	}
}

void vyr_lockstep_host_mutex_trylocked(pthread_mutex_t *m)
{
	if (vyr_getpid() <= 0) {
		Lock lock;
		note_hold_locked(m);
	}
}

int vyr_lockstep_mutex_lock(vyr_mutex_t *m)
{
	return vyr_lockstep_host_mutex_lock(&m->lock);
}

void vyr_lockstep_mutex_unlocked(vyr_mutex_t *m)
{
	vyr_lockstep_host_mutex_unlocked(&m->lock);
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
	drop_hold_locked(&m->lock);
	wake_object_locked(Kind::Mutex, &m->lock, true);
	const bool timed_out = park_locked(w);
	const int r = lock_host_mutex_locked(&m->lock);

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
