/*
 * The timer core on the host's TIM2 model: with the test clock (callouts run inside the clock
 * advance, at their exact times) and with the real clock (the model's timer thread).
 */
#include <drivers/drv_hrt.h>

#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/sem.h>
#include <vyr/tim.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include <vector>

namespace
{

uint32_t tim2(uint32_t offset)
{
	vyr::IrqGuard g;
	return vyr_tim2()->getreg(vyr_tim2()->ctx, offset);
}

class HrtTestClock : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
	}

	void TearDown() override
	{
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}
};

class HrtRealClock : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		hrt_init();
	}
};

struct Trace {
	static constexpr int kMax = 32;
	hrt_abstime at[kMax] {};
	uint64_t clock_at[kMax] {};
	bool in_irq[kMax] {};
	pthread_t thread[kMax] {};
	int n{0};

	static void callout(void *arg)
	{
		auto *t = static_cast<Trace *>(arg);

		if (t->n < kMax) {
			t->at[t->n] = hrt_absolute_time();
			t->clock_at[t->n] = vyr_clock_us();
			t->in_irq[t->n] = vyr_in_interrupt();
			t->thread[t->n] = pthread_self();
			t->n++;
		}
	}
};

TEST_F(HrtTestClock, InitProgramsTim2)
{
	EXPECT_EQ(tim2(VYR_TIM_PSC), 239u);
	EXPECT_EQ(tim2(VYR_TIM_ARR), 0xffffu);
	EXPECT_EQ(tim2(VYR_TIM_CCR1), 1000u);
	EXPECT_EQ(tim2(VYR_TIM_DIER), VYR_TIM_DIER_CC1IE);
	EXPECT_EQ(tim2(VYR_TIM_CR1), VYR_TIM_CR1_CEN);
	EXPECT_EQ(tim2(VYR_TIM_SMCR), 0u);
	EXPECT_EQ(tim2(VYR_TIM_CCER), 0u);
	EXPECT_EQ(hrt_absolute_time(), 0u);
}

TEST_F(HrtTestClock, TimeFollowsTheClockOverManyCounterWraps)
{
	{
		vyr::IrqGuard g;

		for (uint32_t &c : latency_counters) { c = 0; }
	}

	// One advance of 10 s: the compare interrupt runs at least every 50 ms inside it, which is
	// what keeps the 16-bit count from losing wraps.
	vyr_test_clock_advance(10000000);
	EXPECT_EQ(hrt_absolute_time(), 10000000u);

	vyr::IrqGuard g;
	uint32_t total = 0;

	for (uint32_t c : latency_counters) { total += c; }

	EXPECT_EQ(total, 200u) << "one interrupt at 1 ms, then one every 50 ms";
	EXPECT_EQ(latency_counters[0], total) << "the test clock delivers every interrupt on time";
}

TEST_F(HrtTestClock, CalloutsRunInsideTheAdvanceAtTheirDueTimes)
{
	vyr_test_clock_advance(5000);
	Trace periodic;
	Trace once;
	hrt_call every{};
	hrt_call after{};
	hrt_call_every(&every, 1000, 2500, Trace::callout, &periodic);
	hrt_call_after(&after, 3210, Trace::callout, &once);

	vyr_test_clock_advance(9000);

	ASSERT_EQ(periodic.n, 4);
	const hrt_abstime expected[] = {6000, 8500, 11000, 13500};

	for (int i = 0; i < periodic.n; i++) {
		EXPECT_EQ(periodic.at[i], expected[i]);
		EXPECT_EQ(periodic.clock_at[i], expected[i]);
		EXPECT_TRUE(periodic.in_irq[i]);
		EXPECT_TRUE(pthread_equal(periodic.thread[i], pthread_self()));
	}

	ASSERT_EQ(once.n, 1);
	EXPECT_EQ(once.at[0], 8210u);
	EXPECT_TRUE(hrt_called(&after));
	hrt_cancel(&every);
}

// The timer's model is guarded by the interrupt mask alone. While one thread advances the test
// clock (which asks the model for its next interrupt under the clock's source lock and fires
// the interrupt), a task reads the time and re-arms a callout with the mask held, and another
// joins and leaves the clock's sources with the mask held, as the timer's start-up does: no
// deadlock, every read inside the mask lies between the clock's values around it and never goes
// back, and the periodic callout runs once per period, never early. (It may run late: a compare
// written by another thread between the advance's question and its move of the clock is seen at
// the next event; lockstep never lets that happen, the one task that runs writes and waits.)
TEST_F(HrtTestClock, AdvancesFromAnotherThreadAgainstReadsAndSourceChangesInsideTheMask)
{
	struct Shared {
		std::atomic<bool> stop{false};
		std::atomic<bool> advancing_done{false};
		std::atomic<int> reads{0};
		std::atomic<int> bad_reads{0};
		std::atomic<int> source_changes{0};
		int periodic_calls{0};
		int early_calls{0};
	} shared;

	constexpr int kAdvances = 3000;
	constexpr uint64_t kStepUs = 777;
	constexpr hrt_abstime kPeriodUs = 1000;

	hrt_call every{};
	hrt_call_every(&every, kPeriodUs, kPeriodUs, [](void *arg) {
		auto *sh = static_cast<Shared *>(arg);
		const hrt_abstime now = hrt_absolute_time();
		sh->periodic_calls++;
		sh->early_calls += now < sh->periodic_calls * kPeriodUs ? 1 : 0;
	}, &shared);

	const auto reader = [](void *arg) -> void * {
		auto *sh = static_cast<Shared *>(arg);
		hrt_abstime last = 0;
		hrt_call call{};

		while (!sh->stop.load()) {
			vyr::IrqGuard g;
			const uint64_t before = vyr_clock_us();
			const hrt_abstime t = hrt_absolute_time();
			const uint64_t after = vyr_clock_us();
			hrt_call_after(&call, 300, nullptr, nullptr);
			sh->bad_reads += (t < before || t > after || t < last) ? 1 : 0;
			last = t;
			sh->reads++;
		}

		hrt_cancel(&call);
		return nullptr;
	};

	const auto source_changer = [](void *arg) -> void * {
		auto *sh = static_cast<Shared *>(arg);
		static const vyr_clock_event_source kQuiet{[](void *) { return UINT64_MAX; }, [](void *, uint64_t) {}, nullptr};

		while (!sh->stop.load()) {
			vyr::IrqGuard g;
			EXPECT_EQ(vyr_clock_register_source(&kQuiet), 0);
			vyr_clock_unregister_source(&kQuiet);
			sh->source_changes++;
		}

		return nullptr;
	};

	const auto advancer = [](void *arg) -> void * {
		auto *sh = static_cast<Shared *>(arg);

		// Only once the others are under way.
		while (sh->reads.load() < 100 || sh->source_changes.load() < 100) {
			sched_yield();
		}

		for (int i = 0; i < kAdvances; i++) {
			vyr_test_clock_advance(kStepUs);
		}

		sh->advancing_done.store(true);
		return nullptr;
	};

	pthread_t threads[3];
	ASSERT_EQ(pthread_create(&threads[0], nullptr, reader, &shared), 0);
	ASSERT_EQ(pthread_create(&threads[1], nullptr, source_changer, &shared), 0);
	ASSERT_EQ(pthread_create(&threads[2], nullptr, advancer, &shared), 0);

	// A deadlock would hold the advances for good: give up after 60 s of host time instead of
	// hanging the run.
	timespec start{};
	clock_gettime(CLOCK_MONOTONIC, &start);

	while (!shared.advancing_done.load()) {
		timespec now{};
		clock_gettime(CLOCK_MONOTONIC, &now);

		if (now.tv_sec - start.tv_sec > 60) {
			fprintf(stderr, "the advances stopped: %d reads, %d source changes\n", shared.reads.load(),
				shared.source_changes.load());
			abort();
		}

		sched_yield();
	}

	shared.stop.store(true);

	for (pthread_t t : threads) {
		pthread_join(t, nullptr);
	}

	// What came due at the last advance while a write was under way fires now.
	vyr_test_clock_advance(0);
	hrt_cancel(&every);

	const hrt_abstime end = kAdvances * kStepUs;
	EXPECT_EQ(hrt_absolute_time(), end);
	EXPECT_GT(shared.reads.load(), 100);
	EXPECT_GT(shared.source_changes.load(), 100);
	EXPECT_EQ(shared.bad_reads.load(), 0);
	EXPECT_EQ(shared.periodic_calls, static_cast<int>(end / kPeriodUs));
	EXPECT_EQ(shared.early_calls, 0);
}

TEST_F(HrtRealClock, CalloutFiresOnTime)
{
	struct Ctx {
		vyr_sem_t sem;
		hrt_abstime fired_at;
		bool in_irq;
	} ctx{};
	ASSERT_EQ(vyr_sem_init(&ctx.sem, 0), 0);

	// Long enough for the 16-bit counter to wrap twice on the way.
	constexpr hrt_abstime kDelay = 150000;
	const uint64_t clock0 = vyr_clock_us();
	const hrt_abstime t0 = hrt_absolute_time();
	hrt_call call{};
	hrt_call_after(&call, kDelay, [](void *arg) {
		auto *c = static_cast<Ctx *>(arg);
		c->fired_at = hrt_absolute_time();
		c->in_irq = vyr_in_interrupt();
		vyr_sem_post(&c->sem);
	}, &ctx);

	ASSERT_EQ(vyr_sem_wait_until(&ctx.sem, clock0 + 10000000), 0) << "callout did not fire within 10 s";
	const hrt_abstime t1 = hrt_absolute_time();
	const uint64_t clock1 = vyr_clock_us();

	EXPECT_TRUE(ctx.in_irq);
	EXPECT_GE(ctx.fired_at - t0, kDelay) << "fired early";
	EXPECT_TRUE(hrt_called(&call));
	// The timer never runs ahead of the platform clock (1 us for rounding); it could only fall
	// behind by host stalls longer than a counter period.
	EXPECT_LE(t1 - t0, clock1 - clock0 + 1);
	vyr_sem_destroy(&ctx.sem);
}

TEST_F(HrtRealClock, SwitchingToTheTestClockWithoutAResetKeepsTheTimerGoing)
{
	// Not the documented way (vyr_tim2_reset() first), but it must not stop the clock.
	ASSERT_FALSE(vyr_clock_is_test());
	vyr_test_clock_enable(0);
	hrt_init();
	Trace once;
	hrt_call call{};
	hrt_call_after(&call, 70000, Trace::callout, &once);
	vyr_test_clock_advance(100000);
	EXPECT_EQ(hrt_absolute_time(), 100000u);
	ASSERT_EQ(once.n, 1);
	EXPECT_EQ(once.at[0], 70000u);

	vyr_tim2_reset();
	vyr_test_clock_disable();
	hrt_init();
}

TEST(HrtDeathTest, ReadingTheTimeBeforeInitIsRefused)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH({
		vyr_tim2_reset();
		hrt_absolute_time();
	}, "peripheral clock off");
}

} // namespace
