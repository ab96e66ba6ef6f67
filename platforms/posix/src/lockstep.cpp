#include <vyr/lockstep.h>

#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>

#include <vyr/host_mutex.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace
{
// Sem, Mutex, Cond, Sleep: a platform wait. Start: the first turn of a new task. Back: a task
// back from a wait on a host descriptor, waiting for its turn.
enum class Kind : uint8_t { Sem, Mutex, Cond, Sleep, Start, Back };

// Who has the turn: a task's id, or one of these.
constexpr vyr_task_t kNobody = 0;
constexpr vyr_task_t kStepper = -1;  // while the runner moves the clock on and fires the models' events
constexpr vyr_task_t kStarter = -2;  // the thread that started lockstep, until its release

// A thread's place to sleep while it waits on the books: a futex word in static storage, handed
// out to a thread at its first wait and back at its end. A thread is woken by setting its word
// under g_lock and waking it in the kernel only once g_lock is let go of: on the one processor of
// lockstep, a thread woken while its waker still held g_lock would run only to block on g_lock
// again. A wake-up that comes late never touches freed memory; it wakes the word's next owner
// for nothing, which every wait here tolerates (each looks at its condition again).
// The word is kWordClear, kWordSet (woken) or kWordAsleep (its thread is in, or on its way
// into, the kernel's wait): only a thread that went to sleep in the kernel needs the system call
// that wakes it. Most hand-overs find the woken thread still on its way (on the one processor it
// was preempted before it slept), and a system call is dear next to the rest of a hand-over.
constexpr uint32_t kWordClear = 0;
constexpr uint32_t kWordSet = 1;
constexpr uint32_t kWordAsleep = 2;

struct Parker {
	std::atomic<uint32_t> word;
	Parker *next_free;
};

constexpr int kParkers = 1024;
Parker g_parkers[kParkers] {};
Parker *g_free_parkers = nullptr;
int g_parkers_used = 0;
vyr::HostMutex g_parkers_lock;

Parker *take_parker()
{
	g_parkers_lock.lock();
	Parker *p = g_free_parkers;

	if (p != nullptr) {
		g_free_parkers = p->next_free;

	} else if (g_parkers_used < kParkers) {
		p = &g_parkers[g_parkers_used++];
	}

	g_parkers_lock.unlock();

	if (p == nullptr) {
		fprintf(stderr, "lockstep: more threads waiting on the books than %d\n", kParkers);
		abort();
	}

	return p;
}

struct ParkerHandle {
	Parker *parker{nullptr};

	Parker *get()
	{
		if (parker == nullptr) {
			parker = take_parker();
		}

		return parker;
	}

	~ParkerHandle()
	{
		if (parker != nullptr) {
			g_parkers_lock.lock();
			parker->next_free = g_free_parkers;
			g_free_parkers = parker;
			g_parkers_lock.unlock();
		}
	}
};

thread_local ParkerHandle t_parker;

// Wake-ups made under g_lock, done once it is let go of (unlock_books()).
constexpr int kPendingWakes = 64;
thread_local Parker *t_wakes[kPendingWakes];
thread_local int t_wake_count = 0;

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout)
{
	return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

void flush_wakes()
{
	for (int i = 0; i < t_wake_count; i++) {
		futex(&t_wakes[i]->word, FUTEX_WAKE, 1, nullptr);
	}

	t_wake_count = 0;
}

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Wakes p's thread once g_lock is let go of (with a system call only when it sleeps in the
// kernel). g_lock held.
void wake_later(Parker *p)
{
	if (p->word.exchange(kWordSet, std::memory_order_acq_rel) != kWordAsleep) {
		return;
	}

	for (int i = 0; i < t_wake_count; i++) {
		if (t_wakes[i] == p) {
			return;
		}
	}

	if (t_wake_count == kPendingWakes) {
		flush_wakes();
	}

	t_wakes[t_wake_count++] = p;
}

void unlock_books()
{
	pthread_mutex_unlock(&g_lock);
	flush_wakes();
}

// Sleeps (g_lock let go of meanwhile) until p is woken, at most timeout_us of host time (none for
// UINT64_MAX); it may also come back for nothing. g_lock held before and after.
void sleep_locked(Parker *p, uint64_t timeout_us = UINT64_MAX)
{
	p->word.store(kWordClear, std::memory_order_relaxed);
	unlock_books();
	timespec ts{};

	if (timeout_us != UINT64_MAX) {
		ts.tv_sec = static_cast<time_t>(timeout_us / 1000000);
		ts.tv_nsec = static_cast<long>((timeout_us % 1000000) * 1000);
	}

	for (;;) {
		uint32_t word = kWordClear;

		// Says it goes to sleep; a waker that comes first has set the word and is not waited for.
		if (!p->word.compare_exchange_strong(word, kWordAsleep, std::memory_order_acq_rel) && word == kWordSet) {
			break;
		}

		if (futex(&p->word, FUTEX_WAIT, kWordAsleep, timeout_us != UINT64_MAX ? &ts : nullptr) != 0 && errno == ETIMEDOUT) {
			break;
		}

		if (p->word.load(std::memory_order_acquire) == kWordSet) {
			break;
		}
	}

	pthread_mutex_lock(&g_lock);
}

// A thread parked on the books, or a task waiting for its turn. It lives in the thread's frame
// (a Start entry in g_starts), and is only touched under g_lock.
struct Waiter {
	Kind kind;
	const void *object;    // the semaphore, mutex or condition (null for the rest)
	uint64_t deadline_us;  // UINT64_MAX: none
	vyr_task_t task;       // 0: a thread that is no task, which runs on as soon as it is woken
	int priority;          // the task's, when it waited
	Parker *park;          // the thread's own (Start: set by the new thread once it waits)
	bool woken;
	bool timed_out;
	bool turn;             // the task's own thread has the turn
	// A task waiting for work on a semaphore (vyr_lockstep_sem_wait_serve): when it gets the
	// turn, the runner takes the count and runs serve(serve_ctx) standing in for it, and the
	// task's own thread stays parked.
	bool (*serve)(void *);
	void *serve_ctx;
	Waiter *prev;
	Waiter *next;
	// On the list of parked threads with a deadline too (g_timed), in the order they are due.
	Waiter *timed_prev;
	Waiter *timed_next;
	pid_t tid = 0;         // the host's id of the thread that waits (0: not known yet)
};

// g_lock (above) is held for a few list operations at a time by every thread of the process.
Waiter *g_head = nullptr;    // parked threads, oldest first
Waiter *g_tail = nullptr;
// The parked threads with a deadline, the first due first: earliest deadline, then lowest task
// id, then oldest (the order in which they are let go at one time in every run). The runner
// looks for the first due at every turn; the list keeps that from walking every parked thread.
Waiter *g_timed = nullptr;
// Tasks woken and waiting for the turn: highest priority first, then in the order they were
// woken (next only).
Waiter *g_ready = nullptr;
std::atomic<vyr_task_t> g_turn{kNobody};
vyr_task_t g_spinner = kNobody;  // a task that gave its turn up to let time pass (below)
// The host's id of the thread that has the turn, when one of the tasks' own threads has it (0: the
// runner serves the task, or not known).
pid_t g_turn_tid = 0;
std::atomic<int> g_mutex_waiters{0}; // threads parked on a mutex: an unlock need not look else
bool g_stop = false;
vyr_lockstep_stats g_stats{};

// The first turns of tasks created and not yet running (task 0: a free entry). The creator
// queues it, before the thread exists, so the new task's place in the order does not depend on
// when the host starts the thread.
Waiter g_starts[VYR_TASK_MAX] {};

// The runners: host threads that are no task. One of them at a time, the active runner, moves
// the clock on when the turn is free and runs the work of the tasks that wait for work
// (vyr_lockstep_sem_wait_serve), standing in for them (vyr_task_stand_in_begin). So a hand-over
// between such tasks, and from the clock's advance to them, is a function call in one thread
// instead of a wake-up of another thread by the host's scheduler. Work that waits on the books
// or for the outside keeps its runner there like the task's own thread would be kept: before it
// waits, the active role goes to a spare runner (started when none is idle).
constexpr int kMaxRunners = VYR_TASK_MAX;

struct Runner {
	pthread_t thread;
	Parker *park;          // the runner's own
	bool idle;             // a spare, parked until it is made active
};

Runner g_runners[kMaxRunners] {};
int g_runner_count = 0;
Runner *g_active = nullptr;       // the active runner
bool g_active_asleep = false;     // it waits on its condition for something to do
// A serving task that has the turn, for the active runner (read without g_lock while it spins).
std::atomic<Waiter *> g_to_serve{nullptr};

thread_local Runner *t_runner = nullptr;  // the calling thread's runner record (null: no runner)
thread_local bool t_serving = false;      // the runner runs a task's work, standing in for it

// A task that reads the clock this often without waiting is taken to be spinning until a time
// passes (a driver polling a register with a time-out, a busy delay): it gives its turn up, as
// the processor's time would go on meanwhile on the board, the runner moves the clock on by one
// advance without letting any other task run, and gives it the turn back. The spinning task
// waits for that, inside a critical section too (let go meanwhile, like a wait), but not inside
// a model's lock that the advance may need (vyr_lockstep_model_lock): there it reads the time
// it gave the turn up at, and waits at its next read outside. (The active runner spinning in a
// task's work moves the clock on itself.) So a spin lets time go on by the same steps in every
// run. Far more reads than any computation between two waits.
constexpr uint32_t kSpinReads = 20000;
thread_local uint32_t t_clock_reads = 0;
thread_local bool t_spinning = false;
thread_local uint64_t t_spin_now = 0;
Parker *g_spinner_park = nullptr;  // the spinning task's, for the turn back
pid_t g_spinner_tid = 0;

// A wait for the turn back that takes this much real time is given up (a model's lock the advance
// needs, not marked as such): the task then spins on beside the advance, as if the clock stood.
constexpr uint64_t kSpinWaitUs = 1000000;

// Every thread that takes turns (the runners and the tasks) asks the host's scheduler for a short
// time slice. They run in short bursts and hand the turn on to one another through wake-ups, so
// the application runs as one chain of threads on its one processor. With the host's default
// slice (a few milliseconds), a thread woken on a processor shared with busy processes waits
// behind their slices at every hand-over, and the application gets a small part of its share; a
// short slice lets the woken thread be chosen at once. It asks for no more processor time: the
// host's fairness between threads is the same. A kernel without per-thread slices ignores it. For
// the same reason the runners never give the processor up by yielding, which on such a processor
// hands it to a busy process for a whole slice: host threads that are no task (a reader of a
// pseudo-terminal, a serial device model) get it from the host's scheduler when they wake, within
// a short slice of a lockstep thread.
constexpr uint64_t kHostSliceNs = 100000;

struct HostSchedAttr {
	uint32_t size;
	uint32_t sched_policy;
	uint64_t sched_flags;
	int32_t sched_nice;
	uint32_t sched_priority;
	uint64_t sched_runtime;  // for the normal policy: the slice asked for
	uint64_t sched_deadline;
	uint64_t sched_period;
};

// The calling thread asks for the short slice, keeping its policy (only the normal one has a slice
// to ask for) and its nice value.
void ask_short_host_slice()
{
	if (sched_getscheduler(0) != SCHED_OTHER) {
		return;
	}

	errno = 0;
	const int nice_value = getpriority(PRIO_PROCESS, 0);

	if (errno != 0) {
		return;
	}

	HostSchedAttr attr{};
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_OTHER;
	attr.sched_nice = nice_value;
	attr.sched_runtime = kHostSliceNs;
	(void)syscall(SYS_sched_setattr, 0, &attr, 0);
}

// Pacing (vyr_lockstep_set_speed): lockstep time runs at most `g_speed` times as fast as the
// host's, counted from an anchor. A runner ahead by more than kPaceSlackUs of host time waits
// (a few milliseconds at a time, not at every advance); one that fell behind by a moment (the
// host let it wait for the processor) catches up, and one behind by more than kPaceBehindUs moves
// the anchor instead: a host too slow for the pace slows the vehicle's time down.
double g_speed = 0.0;
uint64_t g_pace_host_us = 0;
uint64_t g_pace_clock_us = 0;
constexpr uint64_t kPaceSlackUs = 4000;
constexpr uint64_t kPaceBehindUs = 200000;

uint64_t host_now_us()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000ull;
}

// The calling thread's id on the host.
pid_t host_tid()
{
	static thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
	return tid;
}

// True when the host's thread tid of this process is running, waits for a processor or waits for
// the disk: it is not blocked on something outside (input, a lock). False when tid is 0 or gone.
bool host_runs(pid_t tid)
{
	if (tid <= 0) {
		return false;
	}

	char path[64];
	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
	const int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd < 0) {
		return false;
	}

	char stat[512];
	const ssize_t n = read(fd, stat, sizeof(stat) - 1);
	close(fd);

	if (n <= 0) {
		return false;
	}

	stat[n] = '\0';
	// "pid (name) state ...": the name may hold spaces and parentheses, the last ')' ends it.
	const char *const end = strrchr(stat, ')');
	const char state = end != nullptr && end[1] == ' ' ? end[2] : '?';
	return state == 'R' || state == 'D';
}

void wake_active_locked()
{
	if (g_active_asleep && g_active != nullptr) {
		wake_later(g_active->park);
	}
}

void give_turn_locked(Waiter *w)
{
	g_turn.store(w->task);
	g_turn_tid = w->serve != nullptr ? 0 : w->tid;

	if (w->kind == Kind::Start) {
		w->turn = true;

		if (w->park != nullptr) {
			wake_later(w->park);
		}

	} else if (w->serve != nullptr) {
		// Its own thread stays parked: the active runner serves it.
		g_to_serve.store(w);
		wake_active_locked();

	} else {
		w->turn = true;
		wake_later(w->park);
	}
}

// The task self stops running (it waits or ends): the turn goes straight to the first task
// waiting for it, or comes free for the active runner. Nothing when self does not have it (a
// task that lost it to a stall, a thread that is no task).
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
	wake_active_locked();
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

// True when a is let go of before b at one time (see g_timed).
bool due_before(const Waiter *a, const Waiter *b)
{
	return a->deadline_us < b->deadline_us || (a->deadline_us == b->deadline_us && a->task < b->task);
}

// On the lockstep clock a semaphore's sleepers count its threads parked on the books (its own
// wait does not count them there): a post that finds none need not look for one.
void count_sem_sleeper_locked(const Waiter *w, int change)
{
	if (w->kind == Kind::Sem) {
		static_cast<vyr_sem_t *>(const_cast<void *>(w->object))->sleepers.fetch_add(change, std::memory_order_relaxed);
	}
}

void enlist_waiter_locked(Waiter *w)
{
	count_sem_sleeper_locked(w, 1);
	w->prev = g_tail;
	w->next = nullptr;
	(g_tail ? g_tail->next : g_head) = w;
	g_tail = w;
	w->timed_prev = w->timed_next = nullptr;

	if (w->deadline_us == UINT64_MAX) {
		return;
	}

	// After every waiter due before it or at the same time and task (those parked earlier).
	Waiter *before = nullptr;

	for (Waiter *t = g_timed; t != nullptr && !due_before(w, t); t = t->timed_next) {
		before = t;
	}

	w->timed_prev = before;
	w->timed_next = before != nullptr ? before->timed_next : g_timed;

	if (w->timed_next != nullptr) {
		w->timed_next->timed_prev = w;
	}

	(before != nullptr ? before->timed_next : g_timed) = w;
}

// Takes w off the list of parked threads; a task then waits for its turn (in the order of the
// ready queue), a thread that is no task goes on at once.
void wake_locked(Waiter *w, bool timed_out)
{
	(w->prev ? w->prev->next : g_head) = w->next;
	(w->next ? w->next->prev : g_tail) = w->prev;
	w->prev = w->next = nullptr;
	count_sem_sleeper_locked(w, -1);

	if (w->deadline_us != UINT64_MAX) {
		(w->timed_prev ? w->timed_prev->timed_next : g_timed) = w->timed_next;

		if (w->timed_next != nullptr) {
			w->timed_next->timed_prev = w->timed_prev;
		}

		w->timed_prev = w->timed_next = nullptr;
	}

	w->woken = true;
	w->timed_out = timed_out;

	if (w->task > 0) {
		make_ready_locked(w);

	} else {
		wake_later(w->park);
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
	w = Waiter{kind, object, deadline_us, self, own_priority(self), t_parker.get(), false, false, false, nullptr, nullptr,
		   nullptr, nullptr};
	w.tid = host_tid();
	end_spin_locked(self);
	enlist_waiter_locked(&w);
}

void *runner_main(void *arg);

// The active runner is about to wait as the task it stands in for (on the books or for the
// outside): a spare takes over the active role meanwhile, so the clock and the other tasks'
// work go on. g_lock held.
void hand_active_role_on_locked()
{
	if (t_runner == nullptr || !t_serving || g_active != t_runner) {
		return;
	}

	Runner *spare = nullptr;

	for (int i = 0; i < g_runner_count; i++) {
		if (g_runners[i].idle) {
			spare = &g_runners[i];
			break;
		}
	}

	if (spare == nullptr) {
		if (g_runner_count == kMaxRunners) {
			fprintf(stderr, "lockstep: more runners waiting in tasks' work than %d\n", kMaxRunners);
			abort();
		}

		spare = &g_runners[g_runner_count++];
		*spare = Runner{};

		if (pthread_create(&spare->thread, nullptr, runner_main, spare) != 0) {
			fprintf(stderr, "lockstep: cannot start a runner\n");
			abort();
		}

		pthread_setname_np(spare->thread, "lockstep");
	}

	spare->idle = false;
	g_active = spare;
	g_active_asleep = false;

	if (spare->park != nullptr) {
		wake_later(spare->park);
	}
}

// Gives the turn on and waits (g_lock held) until w was woken and, for a task, has the turn
// again; true on its deadline. A task waiting inside a critical section lets go of it meanwhile,
// as the board's scheduler does, and takes it again once it has the turn.
bool park_locked(Waiter &w)
{
	const uint32_t irq_depth = vyr_irq_suspend();
	hand_active_role_on_locked();
	pass_turn_locked(w.task);

	while (!(w.task > 0 ? w.turn : w.woken)) {
		sleep_locked(w.park);
	}

	if (irq_depth > 0) {
		// The critical section comes before g_lock in the lock order.
		unlock_books();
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
	return g_timed != nullptr && g_timed->deadline_us <= now_us ? g_timed : nullptr;
}

uint64_t earliest_deadline_locked()
{
	return g_timed != nullptr ? g_timed->deadline_us : UINT64_MAX;
}

bool runner_has_work_locked()
{
	return g_to_serve.load() != nullptr || g_turn.load() == kNobody || g_stop || g_active != t_runner;
}

// The active runner waits for the turn to come free (or to be handed to a task it serves); false
// when the stall time ran out first.
bool wait_free_locked()
{
	uint64_t start = host_now_us();

	while (!runner_has_work_locked()) {
		const uint64_t waited = host_now_us() - start;

		if (waited >= VYR_LOCKSTEP_STALL_US) {
			if (!host_runs(g_turn_tid)) {
				return false;
			}

			// The task computes, or waits for the host's processor or disk on a busy host:
			// taking the turn from it would make the run depend on the host's load.
			start = host_now_us();
			continue;
		}

		g_active_asleep = true;
		sleep_locked(t_runner->park, VYR_LOCKSTEP_STALL_US - waited);
		g_active_asleep = false;
	}

	return true;
}

// Runs the work of the serving task w, which has the turn, standing in for it (g_lock held; let
// go of meanwhile). Takes its semaphore's count as its wait would, and runs serve again while
// counts come; then w waits again, or, when serve asks for it, its own thread gets the turn.
void serve_locked(Waiter *w)
{
	vyr_sem_t *const sem = static_cast<vyr_sem_t *>(const_cast<void *>(w->object));

	for (;;) {
		if (sem->value.load(std::memory_order_relaxed) <= 0) {
			// The count went to someone else: wait again.
			w->woken = false;
			enlist_waiter_locked(w);
			pass_turn_locked(w->task);
			return;
		}

		const int stand_in = vyr_task_stand_in_begin(w->task);

		if (stand_in != 0) {
			// Gone or to be deleted: its own thread goes on (and ends), with the count, as from an
			// ordinary wait.
			sem->value.fetch_sub(1, std::memory_order_relaxed);
			w->serve = nullptr;
			give_turn_locked(w);
			return;
		}

		sem->value.fetch_sub(1, std::memory_order_relaxed);
		t_serving = true;
		t_clock_reads = 0;
		unlock_books();
		const bool keep = w->serve(w->serve_ctx);
		pthread_mutex_lock(&g_lock);
		end_spin_locked(w->task);
		t_serving = false;
		vyr_task_stand_in_end();

		if (!keep) {
			// Its own thread returns from the wait, without a count.
			w->serve = nullptr;
			give_turn_locked(w);
			return;
		}
	}
}

bool pace_locked(uint64_t target_us);

// One advance of the clock (the turn free, nothing ready and nothing due): to the earliest of
// the earliest deadline of a waiting thread and the next model event, firing what is due there;
// not past the next step for a task that spins on the clock, nor when nothing at all is due. g_lock
// held, let go of during the advance; the turn is the stepper's meanwhile (the caller hands it on
// afterwards). False when the pacing let a task's turn come first.
bool advance_locked(uint64_t now, bool for_spin)
{
	const uint64_t step_end = (now / VYR_LOCKSTEP_STEP_US + 1) * VYR_LOCKSTEP_STEP_US;
	const bool step = for_spin || g_spinner != kNobody;
	uint64_t target = earliest_deadline_locked();
	g_turn.store(kStepper);
	unlock_books();

	// A model event stops the advance at its time; one due already fires at an advance by 0.
	// What its interrupts wake waits for the turn meanwhile.
	const uint64_t event = vyr_test_clock_next_event();
	target = event < target ? event : target;

	if (step || target == UINT64_MAX) {
		target = target < step_end ? target : step_end;
	}

	// A model with something to give at once says so with a time already past (a receiver with
	// bytes queued says 0): that is now. The pacing counts from now on and would otherwise take
	// the past time for its anchor and hold the clock for as long as it had run.
	target = target > now ? target : now;
	pthread_mutex_lock(&g_lock);

	if (!pace_locked(target)) {
		return false;
	}

	unlock_books();
	vyr_test_clock_advance(target - now);
	pthread_mutex_lock(&g_lock);
	g_stats.advances++;
	return true;
}

// Keeps lockstep time from running ahead of the host's (times the speed factor): waits until the
// host's time has come for target_us. A task back from a wait for the outside wakes it early:
// false then, and that task has its turn before time moves on. g_lock held.
bool pace_locked(uint64_t target_us)
{
	if (g_speed <= 0.0) {
		return true;
	}

	for (;;) {
		const uint64_t host = host_now_us();
		const uint64_t due = g_pace_host_us + static_cast<uint64_t>(static_cast<double>(target_us - g_pace_clock_us) / g_speed);

		if (due + kPaceBehindUs < host) {
			// Behind (a busy host): go on from here at the speed asked for, without catching up.
			g_pace_host_us = host;
			g_pace_clock_us = target_us;
			return true;
		}

		if (due <= host + kPaceSlackUs || g_stop) {
			return true;
		}

		g_active_asleep = true;
		sleep_locked(t_runner->park, due - host);
		g_active_asleep = false;

		if (g_ready != nullptr) {
			return false;
		}
	}
}

// Says which task kept the turn without waiting (a host call that blocks unmarked, or a wait the
// books do not know of): a stall makes a run depend on the host's timing, so it is worth a line.
void report_stall(vyr_task_t task)
{
	static vyr_task_info tasks[VYR_TASK_MAX];
	const char *name = task == kStarter ? "(start-up)" : "(unknown)";
	const int count = task > 0 ? vyr_task_list(tasks, VYR_TASK_MAX) : 0;

	for (int i = 0; i < count && i < VYR_TASK_MAX; i++) {
		if (tasks[i].id == task) {
			name = tasks[i].name;
		}
	}

	fprintf(stderr, "lockstep: task %d %s kept the turn for %u ms without waiting; time goes on\n", task, name,
		VYR_LOCKSTEP_STALL_US / 1000);
}

// The active runner: a task runs only when it has the turn, and time moves on only when nobody
// has it and no task waits for it. So what runs at one time runs in the same order in every
// run, whatever the host's scheduler does. A runner that is not active is a spare: it waits to
// be made active.
void *runner_main(void *arg)
{
	t_runner = static_cast<Runner *>(arg);
	ask_short_host_slice();
	pthread_mutex_lock(&g_lock);
	t_runner->park = t_parker.get();

	while (!g_stop) {
		if (g_active != t_runner) {
			t_runner->idle = true;
			sleep_locked(t_runner->park);
			continue;
		}

		if (Waiter *const w = g_to_serve.exchange(nullptr)) {
			serve_locked(w);
			continue;
		}

		if (g_turn.load() != kNobody) {
			if (!wait_free_locked()) {
				// The task with the turn runs on off the books (its next wait puts it back on them).
				const vyr_task_t stuck = g_turn.load();
				g_stats.stalls++;
				g_turn.store(kNobody);
				unlock_books();
				report_stall(stuck);
				pthread_mutex_lock(&g_lock);
			}

			continue;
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

		const bool advanced = advance_locked(now, false);

		// A spinning task has the turn back: it sees the new time at its next reading.
		if (advanced && g_spinner != kNobody) {
			g_turn.store(g_spinner);
			g_turn_tid = g_spinner_tid;
			wake_later(g_spinner_park);
			g_spinner = kNobody;

		} else {
			g_turn.store(kNobody);
		}
	}

	t_runner->idle = true;
	unlock_books();
	return nullptr;
}

// The spinning task self waits (g_lock held) for the runner to give its turn back after an
// advance; true when it has. A critical section is let go of meanwhile, as in a wait.
bool wait_spin_turn_locked(vyr_task_t self)
{
	const uint32_t irq_depth = vyr_irq_suspend();
	const uint64_t start = host_now_us();

	while (g_turn.load() != self && g_spinner == self) {
		const uint64_t waited = host_now_us() - start;

		if (waited >= kSpinWaitUs) {
			break;
		}

		sleep_locked(t_parker.get(), kSpinWaitUs - waited);
	}

	if (irq_depth > 0) {
		unlock_books();
		vyr_irq_resume(irq_depth);
		pthread_mutex_lock(&g_lock);
	}

	return g_turn.load() == self;
}

// True while the thread holds g_lock through a Lock: a clock read there is the books' own.
thread_local bool t_locked = false;

struct Lock {
	Lock() { pthread_mutex_lock(&g_lock); t_locked = true; }
	~Lock() { t_locked = false; unlock_books(); }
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
			unlock_books();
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

// The active runner, spinning in a task's work, moves the clock on itself by one advance (no
// other task runs meanwhile): the critical section is let go of as in a wait. False inside a
// model's lock, which the advance may need.
bool advance_in_spin()
{
	if (vyr_lockstep_model_locks > 0 || t_locked) {
		return false;
	}

	const uint32_t irq_depth = vyr_irq_suspend();
	const vyr_task_t self = vyr_getpid();
	pthread_mutex_lock(&g_lock);
	t_serving = false;  // the advance's interrupts are no task's work
	const uint64_t now = vyr_clock_us();

	// Waits due now are woken first, as the runner's loop would (the tasks among them run once
	// the work ends): an advance stops at the earliest deadline, so one left on the books would
	// hold the clock where it is at every later advance, and the spin would never end.
	while (Waiter *const due = first_due_locked(now)) {
		wake_locked(due, true);
	}

	const bool advanced = advance_locked(now, true);
	t_serving = true;
	g_turn.store(self);
	g_turn_tid = host_tid();
	unlock_books();
	vyr_irq_resume(irq_depth);
	return advanced;
}

} // namespace

std::atomic<bool> vyr::g_lockstep_on{false};
__thread int vyr_lockstep_model_locks = 0;

int vyr_lockstep_start(uint64_t start_us)
{
	Lock lock;

	if (vyr::g_lockstep_on.load()) {
		return -EBUSY;
	}

	// One processor for the whole process: only one task runs at a time anyway, and a hand-over
	// between threads on one processor is far cheaper than a wake-up on another one.
	pin_to_one_cpu();
	vyr_test_clock_enable(start_us);
	g_stats = vyr_lockstep_stats{};
	g_head = g_tail = g_ready = g_timed = nullptr;
	g_spinner = kNobody;
	g_to_serve.store(nullptr);
	g_active_asleep = false;
	g_pace_host_us = host_now_us();
	g_pace_clock_us = start_us;

	for (const pthread_mutex_t *&slot : g_outside_holds) {
		slot = nullptr;
	}

	g_outside_hold_count.store(0);

	for (Waiter &w : g_starts) {
		w = Waiter{};
	}

	// The starting thread holds time until it lets go (vyr_lockstep_release).
	g_turn.store(kStarter);
	g_turn_tid = host_tid();
	g_stop = false;
	vyr::g_lockstep_on.store(true);
	vyr_clock_mode_changed();

	g_runner_count = 1;
	g_runners[0] = Runner{};
	g_active = &g_runners[0];

	if (pthread_create(&g_runners[0].thread, nullptr, runner_main, &g_runners[0]) != 0) {
		fprintf(stderr, "lockstep: cannot start the runner\n");
		abort();
	}

	pthread_setname_np(g_runners[0].thread, "lockstep");
	return 0;
}

void vyr_lockstep_set_speed(double factor)
{
	Lock lock;
	g_speed = factor > 0.0 ? factor : 0.0;
	g_pace_host_us = host_now_us();
	g_pace_clock_us = vyr_clock_us();
}

void vyr_lockstep_stop(void)
{
	// A task that has just been waited for may still be on its way out; let it leave the
	// books first (a second at most).
	for (int i = 0; i < 1000 && vyr::g_lockstep_on.load() && g_turn.load() > 0; i++) {
		const timespec ms{0, 1000000};
		nanosleep(&ms, nullptr);
	}

	int runners = 0;

	{
		Lock lock;

		if (!vyr::g_lockstep_on.load()) {
			return;
		}

		g_stop = true;

		for (int i = 0; i < g_runner_count; i++) {
			if (g_runners[i].park != nullptr) {
				wake_later(g_runners[i].park);
			}
		}

		runners = g_runner_count;
	}

	for (int i = 0; i < runners; i++) {
		pthread_join(g_runners[i].thread, nullptr);
	}

	unpin();
	Lock lock;
	g_runner_count = 0;
	g_active = nullptr;
	g_speed = 0.0;
	vyr::g_lockstep_on.store(false);
	vyr_clock_mode_changed();
	g_turn.store(kNobody);
	vyr_test_clock_disable();
}

void vyr_lockstep_release(void)
{
	Lock lock;
	pass_turn_locked(kStarter);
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
			w = Waiter{Kind::Start, nullptr, UINT64_MAX, task, priority, nullptr, true, false, false, nullptr, nullptr, nullptr,
				   nullptr};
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
			ask_short_host_slice();
			w.park = t_parker.get();
			w.tid = host_tid();

			while (!w.turn) {
				sleep_locked(w.park);
			}

			// The turn may have come before this thread was known.
			g_turn_tid = w.tid;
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
		hand_active_role_on_locked();
		pass_turn_locked(self);
	}
}

void vyr_lockstep_outside_wait_end(void)
{
	const vyr_task_t self = vyr_getpid();

	if (vyr_lockstep_active() && self > 0) {
		Lock lock;
		Waiter w{Kind::Back, nullptr, UINT64_MAX, self, own_priority(self), t_parker.get(), true, false, false, nullptr, nullptr,
			 nullptr, nullptr};
		make_ready_locked(&w);
		// A runner that waits for its time to come sees the task first.
		wake_active_locked();
		park_locked(w);
	}
}

uint64_t vyr_lockstep_clock_read(uint64_t now_us)
{
	if (t_spinning) {
		const vyr_task_t self = vyr_getpid();

		if (self > 0 && g_turn.load() != self && vyr_lockstep_model_locks == 0 && !t_locked) {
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

	if (t_serving && t_runner != nullptr && g_active == t_runner) {
		return advance_in_spin() ? UINT64_MAX : now_us;
	}

	Lock lock;

	if (g_turn.load() != self) {
		return now_us;
	}

	t_spinning = true;
	t_spin_now = now_us;
	g_spinner = self;
	g_spinner_park = t_parker.get();
	g_spinner_tid = host_tid();
	g_turn.store(kNobody);
	wake_active_locked();

	if (vyr_lockstep_model_locks > 0 || !wait_spin_turn_locked(self)) {
		return now_us;
	}

	t_spinning = false;
	return UINT64_MAX;
}

int vyr_lockstep_sem_wait(vyr_sem_t *sem, uint64_t deadline_us)
{
	Lock lock;
	int ret = 0;

	while (sem->value.load(std::memory_order_relaxed) <= 0) {
		if (deadline_us != UINT64_MAX && vyr_clock_us() >= deadline_us) {
			ret = -ETIMEDOUT;
			break;
		}

		park_locked(Kind::Sem, sem, deadline_us);
	}

	if (sem->value.load(std::memory_order_relaxed) > 0) {
		sem->value.fetch_sub(1, std::memory_order_relaxed);
		ret = 0;
	}

	return ret;
}

int vyr_lockstep_sem_wait_serve(vyr_sem_t *sem, bool (*serve)(void *), void *ctx)
{
	// Only a task can be stood in for.
	if (vyr_getpid() <= 0) {
		return vyr_lockstep_sem_wait(sem, UINT64_MAX);
	}

	Lock lock;

	if (sem->value.load(std::memory_order_relaxed) > 0) {
		sem->value.fetch_sub(1, std::memory_order_relaxed);
		return 0;
	}

	Waiter w;
	enlist_locked(w, Kind::Sem, sem, UINT64_MAX);
	w.serve = serve;
	w.serve_ctx = ctx;
	// Back only when the runner hands the wait back to this thread (see serve_locked()).
	park_locked(w);
	return 0;
}

int vyr_lockstep_sem_trywait(vyr_sem_t *sem)
{
	Lock lock;

	if (sem->value.load(std::memory_order_relaxed) <= 0) {
		return -EAGAIN;
	}

	sem->value.fetch_sub(1, std::memory_order_relaxed);
	return 0;
}

int vyr_lockstep_sem_post(vyr_sem_t *sem)
{
	Lock lock;
	sem->value.fetch_add(1, std::memory_order_relaxed);

	if (sem->sleepers.load(std::memory_order_relaxed) > 0) {
		wake_object_locked(Kind::Sem, sem, false);
	}

	return 0;
}

int vyr_lockstep_host_mutex_lock(pthread_mutex_t *m)
{
	// A task that finds the mutex free takes it without the books: nobody is parked on a free
	// mutex, and a task's hold needs no note.
	if (vyr_getpid() > 0 && pthread_mutex_trylock(m) == 0) {
		return 0;
	}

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
