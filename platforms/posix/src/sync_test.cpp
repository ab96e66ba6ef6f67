#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>

#include <gtest/gtest.h>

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
	const vyr_task_t id = vyr_task_spawn_cmd("sleeper", SCHED_DEFAULT, 100, 4096, [](int, char **) {
		vyr_usleep(60ull * 1000 * 1000);
		return 0;
	}, nullptr);
	ASSERT_GT(id, 0);
	ASSERT_EQ(vyr_task_delete(id), 0);

	int status = 0;
	// Far less than the minute the task wanted to sleep.
	ASSERT_EQ(vyr_task_wait(id, &status, vyr_clock_us() + 5ull * 1000 * 1000), 0);
	EXPECT_EQ(status, VYR_TASK_EXIT_DELETED);
}
