#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>

#include <gtest/gtest.h>
#include <support/wait_for.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(CriticalSection, ExcludesOtherThreadsAndNests)
{
	long counter = 0;
	std::vector<std::thread> threads;

	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 20000; i++) {
				vyr::IrqGuard outer;
				vyr::IrqGuard inner; // nesting must not deadlock
				// read-modify-write split in two so a missing exclusion loses increments
				long v = counter;
				counter = v + 1;
			}
		});
	}

	for (auto &t : threads) { t.join(); }

	EXPECT_EQ(counter, 80000);
	EXPECT_FALSE(vyr_in_critical_section());
}

TEST(CriticalSection, InterruptFlagOnlyInsideEmulatedHandler)
{
	EXPECT_FALSE(vyr_in_interrupt());
	bool seen_in_irq = false;
	bool seen_critical = false;
	struct Ctx { bool *irq; bool *crit; } ctx{&seen_in_irq, &seen_critical};
	vyr_run_as_interrupt([](void *p) {
		auto *c = static_cast<Ctx *>(p);
		*c->irq = vyr_in_interrupt();
		*c->crit = vyr_in_critical_section();
	}, &ctx);
	EXPECT_TRUE(seen_in_irq);
	EXPECT_TRUE(seen_critical);
	EXPECT_FALSE(vyr_in_interrupt());
}

// A leave that does not match the enter would lose the interrupt mask on the chip: it aborts.
// The nested out-of-order leave is checked where assertions are on (the test build); the rest in
// every build.
TEST(CriticalSectionDeathTest, MismatchedLeaveAborts)
{
	const struct {
		const char *name;
		void (*misuse)();
		const char *message;
	} cases[] = {
		{"leave without enter", [] { vyr_leave_critical_section(0); }, "leave without enter"},
		{"outer leave before the inner one", [] {
			 const irqstate_t outer = vyr_enter_critical_section();
			 vyr_enter_critical_section();
			 vyr_leave_critical_section(outer);
		 }, "leave out of order"},
		// The optimised build's outermost leave takes one off the depth before it looks: its
		// report tells the same misuse.
		{"leave without enter, as the outermost leave finds it", [] {
			 vyr_irq_depth -= 1;
			 vyr_irq_misuse_after_leave();
		 }, "leave without enter"},
		{"outer leave before the inner one, as the outermost leave finds it", [] {
			 vyr_enter_critical_section();
			 vyr_enter_critical_section();
			 vyr_irq_depth -= 1;
			 vyr_irq_misuse_after_leave();
		 }, "leave out of order"},
#ifndef NDEBUG
		{"a middle leave before the innermost one", [] {
			 vyr_enter_critical_section();
			 const irqstate_t inner = vyr_enter_critical_section();
			 vyr_enter_critical_section();
			 vyr_leave_critical_section(inner);
		 }, "leave out of order"},
#endif
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_DEATH(c.misuse(), c.message);
	}

	EXPECT_FALSE(vyr_in_critical_section());
}

TEST(TestClock, TheNextEventIsTheEarliestOneTheSourcesReport)
{
	vyr_test_clock_enable(1000);
	EXPECT_EQ(vyr_test_clock_next_event(), UINT64_MAX) << "no source";

	struct Model {
		uint64_t next;
		int fired;
	};
	Model late{5000, 0};
	Model early{3000, 0};
	const vyr_clock_event_source late_source{
		[](void *ctx) { return static_cast<Model *>(ctx)->next; },
		[](void *ctx, uint64_t) { static_cast<Model *>(ctx)->fired++; static_cast<Model *>(ctx)->next = UINT64_MAX; }, &late};
	const vyr_clock_event_source early_source{late_source.next_event, late_source.fire, &early};
	ASSERT_EQ(vyr_clock_register_source(&late_source), 0);
	ASSERT_EQ(vyr_clock_register_source(&early_source), 0);
	EXPECT_EQ(vyr_test_clock_next_event(), 3000u);

	// Advanced to it and no further: only that one fires, and the other is next.
	vyr_test_clock_advance(vyr_test_clock_next_event() - vyr_clock_us());
	EXPECT_EQ(vyr_clock_us(), 3000u);
	EXPECT_EQ(early.fired, 1);
	EXPECT_EQ(late.fired, 0);
	EXPECT_EQ(vyr_test_clock_next_event(), 5000u);

	vyr_clock_unregister_source(&late_source);
	vyr_clock_unregister_source(&early_source);
	EXPECT_EQ(vyr_test_clock_next_event(), UINT64_MAX);
}

TEST(TestClock, ATaskAsleepOnItShowsTheTimeItWaitsFor)
{
	vyr_test_clock_enable(1000);
	static std::atomic<int> s_woken{0};
	s_woken = 0;
	const vyr_task_t id = vyr_task_spawn_cmd("sleeper", SCHED_DEFAULT, 100, 4096, [](int, char **) {
		vyr_usleep(5000);
		s_woken = 1;
		vyr_sleep_until(9000);
		s_woken = 2;
		return 0;
	}, nullptr);
	ASSERT_GT(id, 0);

	ASSERT_TRUE(vyr_test::wait_for([&] { return vyr_test_clock_wake_of(id) == 6000; }));
	EXPECT_EQ(vyr_test_clock_wake_of(vyr_getpid()), 0u) << "this thread is no task asleep";
	EXPECT_EQ(vyr_test_clock_wake_of(0), 0u);
	EXPECT_EQ(s_woken, 0);

	// Only as far as that wake: the task goes on to its next sleep.
	vyr_test_clock_advance(vyr_test_clock_wake_of(id) - vyr_clock_us());
	ASSERT_TRUE(vyr_test::wait_for([&] { return vyr_test_clock_wake_of(id) == 9000; }));
	EXPECT_EQ(s_woken, 1);

	vyr_test_clock_advance(3000);
	ASSERT_TRUE(vyr_test::wait_for([] { return s_woken == 2; }));
	EXPECT_EQ(vyr_test_clock_wake_of(id), 0u) << "awake";
	int status = -1;
	ASSERT_EQ(vyr_task_wait(id, &status, UINT64_MAX), 0);
	EXPECT_EQ(status, 0);
}

TEST(TestClock, AThreadThatIsNoTaskAsleepOnItIsSeenByTheNextWakeOfAnyThread)
{
	vyr_test_clock_enable(1000);
	std::atomic<bool> woken{false};
	std::thread sleeper([&] {
		vyr_usleep(4000);
		woken = true;
	});
	ASSERT_TRUE(vyr_test::wait_for([] { return vyr_test_clock_next_wake(nullptr) == 5000; }));
	EXPECT_EQ(vyr_test_clock_next_wake("sleeper"), UINT64_MAX) << "no task of that name sleeps";
	EXPECT_FALSE(woken.load());
	vyr_test_clock_advance(vyr_test_clock_next_wake(nullptr) - vyr_clock_us());
	sleeper.join();
	EXPECT_TRUE(woken.load());
	EXPECT_EQ(vyr_test_clock_next_wake(nullptr), UINT64_MAX);
	vyr_test_clock_disable();
}

TEST(Semaphore, CountsAndTimesOutOnTheTestClock)
{
	vyr_test_clock_enable(1000);
	vyr_sem_t sem;
	ASSERT_EQ(vyr_sem_init(&sem, 1), 0);
	EXPECT_EQ(vyr_sem_trywait(&sem), 0);
	EXPECT_EQ(vyr_sem_trywait(&sem), -EAGAIN);

	std::atomic<int> result{1};
	std::thread waiter([&] { result = vyr_sem_wait_until(&sem, 6000); });
	// The waiter cannot time out before the test clock reaches its deadline.
	vyr_test_clock_advance(4000);
	EXPECT_EQ(result.load(), 1);
	vyr_test_clock_advance(1000);
	waiter.join();
	EXPECT_EQ(result.load(), -ETIMEDOUT);

	std::thread poster([&] { vyr_sem_post(&sem); });
	EXPECT_EQ(vyr_sem_wait_until(&sem, UINT64_MAX), 0);
	poster.join();
	vyr_sem_destroy(&sem);
	vyr_test_clock_disable();
}

TEST(TestClock, SwitchingBackAfterItRanAheadNeverTurnsTheTimeBack)
{
	vyr_test_clock_disable(); // from the real clock, whatever the tests before left
	const uint64_t real = vyr_clock_us();
	vyr_test_clock_enable(real);
	vyr_test_clock_advance(3'600'000'000ull); // an hour in no time
	vyr_test_clock_disable();
	const uint64_t after = vyr_clock_us();
	EXPECT_GE(after, real + 3'600'000'000ull);
	EXPECT_LT(after, real + 3'610'000'000ull) << "the real clock goes on from there";

	// A test clock behind the real one leaves the real clock where it is.
	vyr_test_clock_enable(0);
	vyr_test_clock_disable();
	EXPECT_GE(vyr_clock_us(), after);
	EXPECT_LT(vyr_clock_us(), after + 10'000'000ull);
}

TEST(Mutex, TrylockReportsBusy)
{
	vyr_mutex_t m;
	ASSERT_EQ(vyr_mutex_init(&m), 0);
	ASSERT_EQ(vyr_mutex_lock(&m), 0);
	int r = 0;
	std::thread other([&] { r = vyr_mutex_trylock(&m); });
	other.join();
	EXPECT_EQ(r, -EBUSY);
	vyr_mutex_unlock(&m);
	vyr_mutex_destroy(&m);
}

TEST(MutexDeathTest, UnlockByNonOwnerAborts)
{
	vyr_mutex_t m;
	ASSERT_EQ(vyr_mutex_init(&m), 0);
	EXPECT_DEATH(vyr_mutex_unlock(&m), "does not hold");
}

TEST(Sleep, DeletedTaskEndsInsideItsSleep)
{
	// Sleep lengths that run past the end of the clock must still sleep, not return at once.
	static const uint64_t kLengths[] = {60ull * 1000 * 1000, UINT64_MAX - 1, UINT64_MAX};
	static std::atomic<uint64_t> s_length{0};
	static std::atomic<bool> s_woke{false};
	static vyr_sem_t s_started;
	ASSERT_EQ(vyr_sem_init(&s_started, 0), 0);

	for (const uint64_t length : kLengths) {
		SCOPED_TRACE(length);
		s_length = length;
		s_woke = false;
		const vyr_task_t id = vyr_task_spawn_cmd("sleeper", SCHED_DEFAULT, 100, 4096, [](int, char **) {
			vyr_sem_post(&s_started);
			vyr_usleep(s_length.load());
			s_woke = true;
			return 0;
		}, nullptr);
		ASSERT_GT(id, 0);
		// Deleted once it is on its way into the sleep, so the sleep is where it has to end.
		ASSERT_EQ(vyr_sem_wait_until(&s_started, vyr_clock_us() + 5ull * 1000 * 1000), 0);
		ASSERT_EQ(vyr_task_delete(id), 0);

		int status = 0;
		// Far less than the minute the task wanted to sleep.
		ASSERT_EQ(vyr_task_wait(id, &status, vyr_clock_us() + 5ull * 1000 * 1000), 0);
		EXPECT_EQ(status, VYR_TASK_EXIT_DELETED);
		EXPECT_FALSE(s_woke.load());
	}

	vyr_sem_destroy(&s_started);
}

TEST(Semaphore, WaitWithoutLimitOnTheRealClockTakesALaterPost)
{
	vyr_sem_t sem;
	ASSERT_EQ(vyr_sem_init(&sem, 0), 0);
	std::atomic<bool> waiting{false};
	std::atomic<int> result{1};
	std::thread waiter([&] {
		waiting = true;
		result = vyr_sem_wait_until(&sem, UINT64_MAX);
	});

	while (!waiting.load()) {
		std::this_thread::yield();
	}

	EXPECT_EQ(vyr_sem_post(&sem), 0);
	waiter.join();
	EXPECT_EQ(result.load(), 0);
	int value = -1;
	vyr_sem_getvalue(&sem, &value);
	EXPECT_EQ(value, 0) << "the waiter took the post";
	vyr_sem_destroy(&sem);
}

// A condition made by the static initialiser, waited on with a deadline on the host's clock: the
// wait sleeps until the deadline instead of returning at once and leaving its caller to spin (a
// spinning waiter at a real-time priority keeps a task on the same processor from ever running).
TEST(Condition, AStaticOneSleepsUntilItsDeadlineOnTheRealClock)
{
	static vyr_mutex_t lock = VYR_MUTEX_INITIALIZER;
	static vyr_cond_t cond = VYR_COND_INITIALIZER;
	const uint64_t start = vyr_clock_us();
	const uint64_t deadline = start + 200000;
	int waits = 0;
	int ret = 0;

	vyr_mutex_lock(&lock);

	do {
		ret = vyr_cond_wait_until(&cond, &lock, deadline);
		waits++;
	} while (ret == 0 && waits < 1000);

	vyr_mutex_unlock(&lock);

	EXPECT_EQ(ret, -ETIMEDOUT);
	EXPECT_GE(vyr_clock_us(), deadline);
	// Nobody signals it: one wait, or a few if the host wakes it spuriously.
	EXPECT_LE(waits, 5);
}
