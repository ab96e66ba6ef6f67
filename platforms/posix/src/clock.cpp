#include <vyr/clock.h>
#include <vyr/lockstep.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>

namespace
{
constexpr int kMaxSources = 8;

uint64_t host_monotonic_us()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000ull;
}

// The real clock counts from the first time anyone asks. A test clock that ran ahead of it moves
// it on when it is switched off (g_real_ahead_us), so the platform's time never runs backwards.
const uint64_t g_start_us = host_monotonic_us();
std::atomic<uint64_t> g_real_ahead_us{0};

pthread_mutex_t g_sources_lock = PTHREAD_MUTEX_INITIALIZER;
const vyr_clock_event_source *g_sources[kMaxSources] {};

// Serialises advances so two tests threads cannot interleave event firing, and a model thread's
// firing on the real clock with a switch to the test clock (vyr_clock_fire_on_real()).
pthread_mutex_t g_advance_lock = PTHREAD_MUTEX_INITIALIZER;

// Tasks asleep on the test clock and the time each waits for (task 0: a free slot). A thread
// that is not a task is not listed: no test can name it.
constexpr int kMaxSleepers = 64;

constexpr size_t kSleeperName = 24;

struct Sleeper {
	vyr_task_t task;
	uint64_t wake_us;
	char name[kSleeperName];  // the task's name, for tests that know a queue by its name only
};

pthread_mutex_t g_sleepers_lock = PTHREAD_MUTEX_INITIALIZER;
Sleeper g_sleepers[kMaxSleepers] {};

// A sleeper on the test clock waits here between its looks at the clock; an advance wakes them
// all at once, so a sleep that the advance ended ends then, not at the sleeper's next look (a
// millisecond of real time later: a task that sleeps through a thousand short steps of a test
// would otherwise take a second of real time for them). Checking the clock under the lock and
// broadcasting under it after the move loses no wake-up.
pthread_mutex_t g_tick_lock = PTHREAD_MUTEX_INITIALIZER;

pthread_cond_t *tick_cond()
{
	static pthread_cond_t *const cond = [] {
		static pthread_cond_t c;
		pthread_condattr_t attr;
		pthread_condattr_init(&attr);
		pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
		pthread_cond_init(&c, &attr);
		pthread_condattr_destroy(&attr);
		return &c;
	}();
	return cond;
}

// Waits up to slice_us of real time, or until an advance has moved the test clock to deadline_us.
void test_clock_wait(uint64_t deadline_us, uint64_t slice_us)
{
	pthread_cond_t *const cond = tick_cond();
	timespec until{};
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_nsec += static_cast<long>(slice_us * 1000);
	until.tv_sec += until.tv_nsec / 1000000000;
	until.tv_nsec %= 1000000000;
	pthread_mutex_lock(&g_tick_lock);

	if (vyr_clock_us() < deadline_us) {
		pthread_cond_timedwait(cond, &g_tick_lock, &until);
	}

	pthread_mutex_unlock(&g_tick_lock);
}

void wake_test_clock_sleepers()
{
	pthread_cond_t *const cond = tick_cond();
	pthread_mutex_lock(&g_tick_lock);
	pthread_cond_broadcast(cond);
	pthread_mutex_unlock(&g_tick_lock);
}

// Marks the entry of a thread that is no task (a test's own thread): listed for
// vyr_test_clock_next_wake(nullptr) only, since no test can name it.
constexpr vyr_task_t kNoTask = -1;

// The slot taken (or -1 when every slot is taken).
int sleeper_enter(uint64_t wake_us)
{
	const vyr_task_t self = vyr_getpid() > 0 ? vyr_getpid() : kNoTask;
	int slot = -1;
	pthread_mutex_lock(&g_sleepers_lock);

	for (int i = 0; i < kMaxSleepers; i++) {
		if (g_sleepers[i].task == 0) {
			g_sleepers[i] = Sleeper{self, wake_us, {}};
			const char *name = self != kNoTask ? vyr_get_taskname() : nullptr;
			strncpy(g_sleepers[i].name, (name != nullptr) ? name : "", kSleeperName - 1);
			slot = i;
			break;
		}
	}

	pthread_mutex_unlock(&g_sleepers_lock);
	return slot;
}

void sleeper_leave(int slot)
{
	if (slot >= 0) {
		pthread_mutex_lock(&g_sleepers_lock);
		g_sleepers[slot] = Sleeper{};
		pthread_mutex_unlock(&g_sleepers_lock);
	}
}

uint64_t real_now()
{
	return host_monotonic_us() - g_start_us + g_real_ahead_us.load(std::memory_order_acquire);
}

} // namespace

std::atomic<bool> vyr::g_test_clock_on{false};
std::atomic<uint64_t> vyr::g_test_clock_now{0};
std::atomic<bool> vyr::g_plain_test_clock{false};

void vyr_clock_mode_changed(void)
{
	vyr::g_plain_test_clock.store(vyr::g_test_clock_on.load() && !vyr_lockstep_active(), std::memory_order_release);
}

uint64_t vyr_clock_read_us(void)
{
	if (vyr::g_test_clock_on.load(std::memory_order_acquire)) {
		const uint64_t now = vyr::g_test_clock_now.load(std::memory_order_acquire);

		if (vyr_lockstep_active()) {
			// A task spinning on the clock sees it stand still until its turn is back.
			const uint64_t seen = vyr_lockstep_clock_read(now);
			return seen != UINT64_MAX ? seen : vyr::g_test_clock_now.load(std::memory_order_acquire);
		}

		return now;
	}

	return real_now();
}

bool vyr_clock_is_test(void)
{
	return vyr::g_test_clock_on.load(std::memory_order_acquire);
}

void vyr_test_clock_enable(uint64_t start_us)
{
	// Waits for a model thread's firing on the real clock: from here on only advances fire.
	pthread_mutex_lock(&g_advance_lock);
	vyr::g_test_clock_now.store(start_us, std::memory_order_release);
	vyr::g_test_clock_on.store(true, std::memory_order_release);
	vyr_clock_mode_changed();
	pthread_mutex_unlock(&g_advance_lock);
}

bool vyr_clock_fire_on_real(void (*fire)(void *ctx, uint64_t now_us), void *ctx)
{
	pthread_mutex_lock(&g_advance_lock);
	const bool real = !vyr::g_test_clock_on.load(std::memory_order_acquire);

	if (real) {
		fire(ctx, real_now());
	}

	pthread_mutex_unlock(&g_advance_lock);
	return real;
}

void vyr_test_clock_disable(void)
{
	const uint64_t test_now = vyr::g_test_clock_now.load(std::memory_order_acquire);
	const uint64_t real = real_now();

	if (vyr::g_test_clock_on.load(std::memory_order_acquire) && test_now > real) {
		g_real_ahead_us.fetch_add(test_now - real, std::memory_order_acq_rel);
	}

	vyr::g_test_clock_on.store(false, std::memory_order_release);
	vyr_clock_mode_changed();
}

void vyr_test_clock_advance(uint64_t delta_us)
{
	pthread_mutex_lock(&g_advance_lock);
	const uint64_t target = vyr::g_test_clock_now.load() + delta_us;

	for (;;) {
		// Find the earliest event at or before the target.
		const vyr_clock_event_source *due = nullptr;
		uint64_t due_at = target;
		pthread_mutex_lock(&g_sources_lock);

		for (const vyr_clock_event_source *s : g_sources) {
			if (s) {
				const uint64_t t = s->next_event(s->ctx);

				if (t <= due_at && (due == nullptr || t < due_at)) {
					due = s;
					due_at = t;
				}
			}
		}

		pthread_mutex_unlock(&g_sources_lock);

		const uint64_t now = vyr::g_test_clock_now.load();

		if (due_at > now) {
			vyr::g_test_clock_now.store(due_at, std::memory_order_release);
		}

		if (!due) {
			break;
		}

		due->fire(due->ctx, vyr::g_test_clock_now.load());
	}

	wake_test_clock_sleepers();
	pthread_mutex_unlock(&g_advance_lock);
}

uint64_t vyr_test_clock_next_event(void)
{
	uint64_t next = UINT64_MAX;
	pthread_mutex_lock(&g_sources_lock);

	for (const vyr_clock_event_source *s : g_sources) {
		if (s) {
			const uint64_t t = s->next_event(s->ctx);
			next = t < next ? t : next;
		}
	}

	pthread_mutex_unlock(&g_sources_lock);
	return next;
}

uint64_t vyr_test_clock_wake_of(vyr_task_t task)
{
	uint64_t wake = 0;
	pthread_mutex_lock(&g_sleepers_lock);

	for (const Sleeper &s : g_sleepers) {
		if (task > 0 && s.task == task) {
			wake = s.wake_us;
			break;
		}
	}

	pthread_mutex_unlock(&g_sleepers_lock);
	return wake;
}

int vyr_clock_register_source(const vyr_clock_event_source *source)
{
	pthread_mutex_lock(&g_sources_lock);

	for (const vyr_clock_event_source *&s : g_sources) {
		if (!s) {
			s = source;
			pthread_mutex_unlock(&g_sources_lock);
			return 0;
		}
	}

	pthread_mutex_unlock(&g_sources_lock);
	return -ENOSPC;
}

void vyr_clock_unregister_source(const vyr_clock_event_source *source)
{
	pthread_mutex_lock(&g_sources_lock);

	for (const vyr_clock_event_source *&s : g_sources) {
		if (s == source) {
			s = nullptr;
		}
	}

	pthread_mutex_unlock(&g_sources_lock);
}

void vyr_sleep_until(uint64_t deadline_us)
{
	if (vyr_lockstep_active()) {
		vyr_lockstep_sleep_until(deadline_us);
		return;
	}

	for (;;) {
		const uint64_t now = vyr_clock_us();

		if (now >= deadline_us) {
			return;
		}

		// A task deleted while it sleeps ends here.
		vyr_task_cancel_point();

		// With the test clock, until a test's advance or else a millisecond of real time (a
		// deletion, a switch back to the real clock); with the real clock, at least every 100 ms
		// so a deletion is not held up for long.
		const bool test = vyr_clock_is_test();

		if (test) {
			// Listed only around the pause itself, so a deletion at the cancellation point
			// above leaves no entry behind.
			const int slot = sleeper_enter(deadline_us);
			test_clock_wait(deadline_us, 1000);
			sleeper_leave(slot);
			continue;
		}

		const uint64_t remaining = deadline_us - now;
		const uint64_t slice = remaining < 100000 ? remaining : 100000;
		timespec ts{};
		ts.tv_sec = static_cast<time_t>(slice / 1000000);
		ts.tv_nsec = static_cast<long>((slice % 1000000) * 1000);
		nanosleep(&ts, nullptr);
	}
}

uint64_t vyr_test_clock_next_wake(const char *task_name)
{
	uint64_t next = UINT64_MAX;
	pthread_mutex_lock(&g_sleepers_lock);

	for (const Sleeper &s : g_sleepers) {
		if (s.task != 0 && s.wake_us < next && (task_name == nullptr || strcmp(s.name, task_name) == 0)) {
			next = s.wake_us;
		}
	}

	pthread_mutex_unlock(&g_sleepers_lock);
	return next;
}

void vyr_usleep(uint64_t us)
{
	// A sum past the end of the clock means "longer than the clock can count": sleep for good
	// (still ending at a deletion) instead of wrapping to a deadline in the past.
	const uint64_t now = vyr_clock_us();
	vyr_sleep_until(us > UINT64_MAX - now ? UINT64_MAX : now + us);
}

void vyr_udelay(uint32_t us)
{
	// The host thread may sleep instead of spinning: what counts is that the time passes
	// without the caller giving up what it holds (the critical section).
	timespec ts{};
	ts.tv_sec = static_cast<time_t>(us / 1000000u);
	ts.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);

	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}
