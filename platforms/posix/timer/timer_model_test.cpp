/*
 * The TIM2 register model on its own: time is handed in, so every case is exact.
 */
#include "timer_model.hpp"

#include <vyr/tim.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

using vyr::TimerModel;

// Starts the counter at `t0` with the given prescaler and auto-reload (loaded by an update event).
void start(TimerModel &m, uint32_t psc, uint32_t arr, uint64_t t0)
{
	m.write(VYR_TIM_PSC, psc, t0);
	m.write(VYR_TIM_ARR, arr, t0);
	m.write(VYR_TIM_EGR, VYR_TIM_EGR_UG, t0);
	m.write(VYR_TIM_CR1, VYR_TIM_CR1_CEN, t0);
	m.write(VYR_TIM_SR, 0, t0);
}

TEST(TimerModel, CounterRunsAtTheClockDividedByThePrescalerAndWrapsAfterAutoReload)
{
	struct Case {
		const char *name;
		uint32_t psc;
		uint32_t arr;
		std::vector<uint64_t> at_us;     // read times, started at 1000
		std::vector<uint32_t> expected;
	};
	const Case cases[] = {
		{"1 MHz", 239, 0xffff, {1000, 1001, 1999, 60000}, {0, 1, 999, 59000}},
		{"1 MHz across the 16-bit wrap", 239, 0xffff, {60000, 66535, 66536, 67000}, {59000, 65535, 0, 464}},
		{"10 MHz", 23, 0xffffffff, {1000, 2000, 3500}, {0, 10000, 25000}},
		{"0.5 MHz", 479, 0xffff, {1000, 1001, 1002, 1003}, {0, 0, 1, 1}},
		{"period of 1000", 239, 999, {1500, 2000, 2999, 3001}, {500, 0, 999, 1}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TimerModel m;
		start(m, c.psc, c.arr, 1000);

		for (size_t i = 0; i < c.at_us.size(); i++) {
			EXPECT_EQ(m.read(VYR_TIM_CNT, c.at_us[i]), c.expected[i]) << "at " << c.at_us[i];
		}

		EXPECT_EQ(m.dropped_us(), 0u);
	}
}

TEST(TimerModel, StoppedCounterHoldsItsValue)
{
	TimerModel m;
	EXPECT_EQ(m.read(VYR_TIM_ARR, 0), 0xffffffffu) << "power-on auto-reload";
	start(m, 239, 0xffff, 0);
	m.write(VYR_TIM_CR1, 0, 300);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 5000), 300u);
	m.write(VYR_TIM_CR1, VYR_TIM_CR1_CEN, 6000);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 6100), 400u);
}

TEST(TimerModel, PrescalerTakesEffectAtTheNextUpdateEvent)
{
	TimerModel m;
	start(m, 239, 999, 0); // 1 MHz, overflow every 1000 us
	m.write(VYR_TIM_PSC, 23, 100);
	EXPECT_EQ(m.read(VYR_TIM_PSC, 100), 23u);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 500), 500u) << "still 1 MHz before the overflow";
	EXPECT_EQ(m.read(VYR_TIM_CNT, 1050), 500u) << "10 MHz from the overflow at 1000";

	// An update event loads it at once and restarts the counter.
	m.write(VYR_TIM_PSC, 239, 1060);
	m.write(VYR_TIM_EGR, VYR_TIM_EGR_UG, 1060);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 1060), 0u);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 1070), 10u);
}

TEST(TimerModel, UpdateEventSetsTheUpdateFlagUnlessRestricted)
{
	TimerModel m;
	start(m, 239, 0xffff, 0);
	m.write(VYR_TIM_EGR, VYR_TIM_EGR_UG, 10);
	EXPECT_EQ(m.read(VYR_TIM_SR, 10), VYR_TIM_SR_UIF);
	m.write(VYR_TIM_SR, 0, 10);
	m.write(VYR_TIM_CR1, VYR_TIM_CR1_CEN | VYR_TIM_CR1_URS, 10);
	m.write(VYR_TIM_EGR, VYR_TIM_EGR_UG, 20);
	EXPECT_EQ(m.read(VYR_TIM_SR, 20), 0u);
	// An overflow sets it regardless (the compare flags of the CCRs at 0 come with it).
	EXPECT_EQ(m.read(VYR_TIM_SR, 20 + 65535) & VYR_TIM_SR_UIF, 0u);
	EXPECT_EQ(m.read(VYR_TIM_SR, 20 + 65536) & VYR_TIM_SR_UIF, VYR_TIM_SR_UIF);
}

TEST(TimerModel, CompareMatchSetsItsFlagAndRaisesTheEnabledInterrupt)
{
	TimerModel m;
	start(m, 239, 0xffff, 0);
	m.write(VYR_TIM_CCR1, 1000, 0);
	m.write(VYR_TIM_CCR2, 3000, 0);

	// Flags are set whether or not the interrupt is enabled.
	EXPECT_FALSE(m.irq_pending(999));
	EXPECT_EQ(m.read(VYR_TIM_SR, 999), 0u);
	EXPECT_FALSE(m.irq_pending(1000));
	EXPECT_EQ(m.read(VYR_TIM_SR, 1000), VYR_TIM_SR_CC1IF);

	m.write(VYR_TIM_DIER, VYR_TIM_DIER_CC1IE, 1000);
	EXPECT_TRUE(m.irq_pending(1000));

	// Cleared by writing 0; writing 1 leaves a flag alone.
	m.write(VYR_TIM_SR, ~VYR_TIM_SR_CC1IF, 1000);
	EXPECT_FALSE(m.irq_pending(1000));
	EXPECT_EQ(m.read(VYR_TIM_SR, 3000), VYR_TIM_SR_CC2IF);
	m.write(VYR_TIM_SR, 0xffffffff, 3000);
	EXPECT_EQ(m.read(VYR_TIM_SR, 3000), VYR_TIM_SR_CC2IF);

	// Next interrupt: channel 1 again after one full period.
	EXPECT_EQ(m.next_irq_us(), 1000u + 65536);
	m.write(VYR_TIM_DIER, VYR_TIM_DIER_CC1IE | VYR_TIM_DIER_CC2IE, 3000);
	EXPECT_TRUE(m.irq_pending(3000));
	EXPECT_EQ(m.next_irq_us(), 3000u) << "pending now";
}

TEST(TimerModel, NextInterruptTimeFollowsThePrescaler)
{
	struct Case {
		const char *name;
		uint32_t psc;
		uint32_t ccr1;
		uint64_t expected_us; // started at 100
	};
	const Case cases[] = {
		{"1 MHz", 239, 250, 350},
		{"10 MHz", 23, 2505, 351},  // 250.5 us: the first whole microsecond at or after it
		{"0.5 MHz", 479, 3, 106},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TimerModel m;
		start(m, c.psc, 0xffff, 100);
		m.write(VYR_TIM_CCR1, c.ccr1, 100);
		m.write(VYR_TIM_DIER, VYR_TIM_DIER_CC1IE, 100);
		EXPECT_FALSE(m.irq_pending(100));
		EXPECT_EQ(m.next_irq_us(), c.expected_us);
		EXPECT_FALSE(m.irq_pending(c.expected_us - 1));
		EXPECT_TRUE(m.irq_pending(c.expected_us));
	}
}

TEST(TimerModel, CompareWrittenAfterTheCounterPassedItSinceTheLastReadCountsAsReached)
{
	TimerModel m;
	start(m, 239, 0xffff, 0);
	m.write(VYR_TIM_DIER, VYR_TIM_DIER_CC1IE, 0);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 1000), 1000u);

	// The writer aimed 50 us past its read and was held up for 100 us before writing.
	m.write(VYR_TIM_CCR1, 1050, 1100);
	EXPECT_TRUE(m.irq_pending(1100));
	m.write(VYR_TIM_SR, 0, 1100);

	// A value the counter passed before the last read is a normal compare: one wrap later.
	EXPECT_EQ(m.read(VYR_TIM_CNT, 1200), 1200u);
	m.write(VYR_TIM_CCR1, 1150, 1210);
	EXPECT_FALSE(m.irq_pending(1210));
	EXPECT_EQ(m.next_irq_us(), 1150u + 65536);
}

TEST(TimerModel, StallOfAFullPeriodBetweenReadsIsDroppedFromTheTimeBase)
{
	struct Case {
		const char *name;
		uint64_t second_read_us; // first read at 0
		uint32_t expected;
		uint64_t dropped_us;
	};
	const Case cases[] = {
		{"less than a period: nothing dropped", 65535, 65535, 0},
		{"a full period", 65536, 57344, 65536 - 57344},
		{"200 ms", 200000, 57344, 200000 - 57344},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TimerModel m;
		start(m, 239, 0xffff, 0);
		m.write(VYR_TIM_CCR1, 60000, 0);
		m.write(VYR_TIM_DIER, VYR_TIM_DIER_CC1IE, 0);
		EXPECT_EQ(m.read(VYR_TIM_CNT, 0), 0u);
		EXPECT_EQ(m.read(VYR_TIM_CNT, c.second_read_us), c.expected);
		EXPECT_EQ(m.dropped_us(), c.dropped_us);
		// The counter goes on from there at the normal rate.
		EXPECT_EQ(m.read(VYR_TIM_CNT, c.second_read_us + 10), (c.expected + 10) & 0xffff);

		if (c.dropped_us != 0) {
			// The compare at 60000 lies ahead of the shown counter again and comes on time in
			// the shifted time base.
			m.write(VYR_TIM_SR, 0, c.second_read_us + 10);
			EXPECT_EQ(m.next_irq_us(), c.dropped_us + 60000);
		}
	}
}

TEST(TimerModel, ClockGoingBackPausesTheCounterInsteadOfRunningItBackwards)
{
	// The platform switched from its real clock (at 20 ms) to a test clock starting at 0.
	TimerModel m;
	start(m, 239, 0xffff, 10000);
	m.write(VYR_TIM_CCR1, 12000, 10000);
	m.write(VYR_TIM_DIER, VYR_TIM_DIER_CC1IE, 10000);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 20000), 10000u);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 500), 10000u);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 1500), 11000u);
	EXPECT_FALSE(m.irq_pending(1500));
	EXPECT_EQ(m.next_irq_us(), 2500u) << "compare at 12000, 1000 counts ahead";
	EXPECT_TRUE(m.irq_pending(2500));
}

// The counter read of the common case gives what the full read gives, and declines where the
// full read has more to do (a stall to drop, the clock going back, a prescaler change pending):
// two models run the same accesses, one reading the counter the full way only.
TEST(TimerModel, SteadyCounterReadGivesTheFullReadsValueOrDeclines)
{
	enum class Op { read, write, irq };
	constexpr int kEither = -1;
	struct Step {
		const char *name;
		Op op;
		uint64_t at_us;
		uint32_t offset;  // write
		uint32_t value;   // write
		int steady;       // read: 1 when the steady read answers, 0 when it declines
	};
	const Step steps[] = {
		{"first read", Op::read, 1000, 0, 0, 1},
		{"compare ahead", Op::write, 1010, VYR_TIM_CCR1, 3000, 0},
		{"read before the match", Op::read, 3500, 0, 0, 1},
		{"match not yet due", Op::irq, 3999, 0, 0, 0},
		{"read past the match", Op::read, 4500, 0, 0, 1},
		{"match flagged at the next look", Op::irq, 4500, 0, 0, 0},
		{"flag cleared", Op::write, 4600, VYR_TIM_SR, 0, 0},
		{"read across the wrap", Op::read, 67000, 0, 0, 1},
		{"the match one wrap later", Op::irq, 69536, 0, 0, 0},
		{"a host stall of a period", Op::read, 140000, 0, 0, 0},
		{"after the stall", Op::read, 140100, 0, 0, 1},
		{"the clock goes back", Op::read, 5000, 0, 0, 0},
		{"counting again", Op::read, 5200, 0, 0, 1},
		{"prescaler change pending", Op::write, 5300, VYR_TIM_PSC, 119, 0},
		{"read with the change pending", Op::read, 5400, 0, 0, 0},
		{"read while the overflow may come", Op::read, 35400, 0, 0, kEither},
		{"read after the overflow may have come", Op::read, 65400, 0, 0, kEither},
		{"read after the overflow that loads it", Op::read, 95400, 0, 0, kEither},
		{"read at the new rate (2 MHz: the full way)", Op::read, 95500, 0, 0, 0},
		{"counter set", Op::write, 95590, VYR_TIM_CNT, 1000, 0},
		{"auto-reload lowered under it", Op::write, 95600, VYR_TIM_ARR, 10, 0},
		{"read above the auto-reload", Op::read, 95610, 0, 0, 0},
	};

	TimerModel full;
	TimerModel fast;

	for (TimerModel *m : {&full, &fast}) {
		start(*m, 239, 0xffff, 1000);
		m->write(VYR_TIM_DIER, VYR_TIM_DIER_CC1IE, 1000);
	}

	for (const Step &step : steps) {
		SCOPED_TRACE(step.name);

		switch (step.op) {
		case Op::read: {
				const uint32_t expected = full.read(VYR_TIM_CNT, step.at_us);
				const uint64_t steady = fast.read_counter_steady(step.at_us);
				if (step.steady != kEither) {
					EXPECT_EQ(steady != TimerModel::kNotSteady, step.steady == 1);
				}

				EXPECT_EQ(steady != TimerModel::kNotSteady ? static_cast<uint32_t>(steady) : fast.read(VYR_TIM_CNT, step.at_us),
					  expected);
				break;
			}

		case Op::write:
			full.write(step.offset, step.value, step.at_us);
			fast.write(step.offset, step.value, step.at_us);
			break;

		case Op::irq:
			EXPECT_EQ(fast.irq_pending(step.at_us), full.irq_pending(step.at_us));
			EXPECT_EQ(fast.next_irq_us(), full.next_irq_us());
			break;
		}

		EXPECT_EQ(fast.dropped_us(), full.dropped_us());
	}
}

// The compare write of the common case against the full write, on a long pseudo-random run of
// the high-resolution timer's accesses (counter reads, compare writes ahead of, at and behind the
// counter, flag clears) mixed with the cases that leave the common case (a host stall, the clock
// stepping back, an interrupt enable change, a compare value above the auto-reload, a
// prescaler change): every result and the next interrupt time must be the same.
TEST(TimerModel, SteadyCompareWriteDoesWhatTheFullWriteDoes)
{
	TimerModel full;
	TimerModel fast;

	for (TimerModel *m : {&full, &fast}) {
		start(*m, 239, 0xffff, 500);
		m->write(VYR_TIM_DIER, VYR_TIM_DIER_CC1IE, 500);
	}

	uint32_t seed = 12345;
	const auto next_random = [&seed](uint32_t range) {
		seed = seed * 1103515245u + 12345u;
		return (seed >> 8) % range;
	};

	uint64_t now = 500;
	int steady_writes = 0;
	int full_writes = 0;
	int flagged = 0;

	for (int i = 0; i < 20000; i++) {
		SCOPED_TRACE(::testing::Message() << "step " << i << " at " << now);
		const uint32_t op = next_random(100);

		if (op < 30) {
			now += next_random(200);
			const uint32_t expected = full.read(VYR_TIM_CNT, now);
			const uint64_t steady = fast.read_counter_steady(now);
			ASSERT_EQ(steady != TimerModel::kNotSteady ? static_cast<uint32_t>(steady) : fast.read(VYR_TIM_CNT, now), expected);

		} else if (op < 75) {
			// Mostly as the timer's reader writes it: a little ahead of the counter it read, and
			// sometimes already passed by the time of the write.
			now += next_random(op < 70 ? 100 : 70000);
			const uint32_t counter = static_cast<uint32_t>(full.read(VYR_TIM_CNT, now) & 0xffff);
			fast.read(VYR_TIM_CNT, now);
			const uint32_t kind = next_random(10);
			const uint32_t value = kind == 0 ? 0x12345u : (kind < 3 ? counter - next_random(100) : counter + next_random(5000)) & 0xffff;
			const uint32_t offset = VYR_TIM_CCR1 + 4 * (kind == 9 ? next_random(4) : 0);
			now += next_random(150);

			full.write(offset, value, now);
			const uint64_t full_next = full.next_irq_us();
			uint64_t fast_next = fast.write_compare_steady(offset, value, now);

			if (fast_next == TimerModel::kNotSteady) {
				fast.write(offset, value, now);
				fast_next = fast.next_irq_us();
				full_writes++;

			} else {
				steady_writes++;
			}

			ASSERT_EQ(fast_next, full_next);
			ASSERT_EQ(fast.read(offset, now), value);

		} else if (op < 90) {
			now += next_random(3000);
			const bool pending = full.irq_pending(now);
			ASSERT_EQ(fast.irq_pending(now), pending);
			ASSERT_EQ(fast.next_irq_us(), full.next_irq_us());
			flagged += pending ? 1 : 0;
			const uint32_t sr = full.read(VYR_TIM_SR, now);
			ASSERT_EQ(fast.read(VYR_TIM_SR, now), sr);
			full.write(VYR_TIM_SR, 0, now);
			fast.write(VYR_TIM_SR, 0, now);

		} else {
			// Out of the common case for a while, and back.
			uint32_t offset = VYR_TIM_DIER;
			uint32_t value = VYR_TIM_DIER_CC1IE | (next_random(2) ? VYR_TIM_DIER_CC2IE | VYR_TIM_DIER_UIE : 0);

			switch (next_random(5)) {
			case 0: now += 70000 + next_random(100000); break;      // a host stall
			case 1: now -= next_random(now < 2000 ? now : 2000); break;  // the clock steps back
			case 2: break;
			case 3: offset = VYR_TIM_PSC; value = next_random(2) ? 239 : 119; break;
			default: offset = VYR_TIM_EGR; value = VYR_TIM_EGR_UG; break;
			}

			full.write(offset, value, now);
			fast.write(offset, value, now);
		}

		ASSERT_EQ(fast.dropped_us(), full.dropped_us());
	}

	// The run went through both ways many times, and the interrupts came.
	EXPECT_GT(steady_writes, 3000);
	EXPECT_GT(full_writes, 100);
	EXPECT_GT(flagged, 100);
}

TEST(BasicTimerModel, SixteenBitCounterOverflowsEveryPeriodWithItsUpdateInterrupt)
{
	TimerModel m(TimerModel::kTim7);
	EXPECT_EQ(m.read(VYR_TIM_ARR, 0), 0xffffu) << "power-on auto-reload of a 16-bit timer";
	m.write(VYR_TIM_ARR, 0x1ffff, 0);
	EXPECT_EQ(m.read(VYR_TIM_ARR, 0), 0xffffu) << "the register has 16 bits";
	m.write(VYR_TIM_PSC, 239, 0);
	m.write(VYR_TIM_CR1, VYR_TIM_CR1_URS, 0);
	m.write(VYR_TIM_EGR, VYR_TIM_EGR_UG, 0);
	m.write(VYR_TIM_DIER, VYR_TIM_DIER_UIE | VYR_TIM_DIER_CC1IE, 0);
	EXPECT_EQ(m.read(VYR_TIM_DIER, 0), VYR_TIM_DIER_UIE) << "no compare channels";
	m.write(VYR_TIM_CR1, VYR_TIM_CR1_CEN, 0);

	EXPECT_FALSE(m.irq_pending(65535));
	EXPECT_EQ(m.next_irq_us(), 65536u);
	EXPECT_TRUE(m.irq_pending(65536));
	EXPECT_EQ(m.read(VYR_TIM_SR, 65536), VYR_TIM_SR_UIF) << "only the update flag exists";
	EXPECT_EQ(m.read(VYR_TIM_CNT, 65600), 64u);
	m.write(VYR_TIM_SR, 0, 65600);
	EXPECT_EQ(m.next_irq_us(), 2u * 65536);
	m.write(VYR_TIM_CNT, 0x10005, 70000);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 70000), 5u);
}

TEST(BasicTimerModel, SecondOverflowWaitsForTheFirstOnesInterruptInsteadOfGettingLost)
{
	TimerModel m(TimerModel::kTim7);
	m.write(VYR_TIM_PSC, 239, 0);
	m.write(VYR_TIM_EGR, VYR_TIM_EGR_UG, 0);
	m.write(VYR_TIM_SR, 0, 0);
	m.write(VYR_TIM_DIER, VYR_TIM_DIER_UIE, 0);
	m.write(VYR_TIM_CR1, VYR_TIM_CR1_CEN, 0);

	// The host stalled the handler from the overflow at 65536 on: counter and flag show the
	// first overflow, and the counter stops one step before the second one.
	EXPECT_EQ(m.read(VYR_TIM_CNT, 100000), 100000u - 65536);
	EXPECT_EQ(m.read(VYR_TIM_CNT, 200000), 0xffffu);
	EXPECT_EQ(m.read(VYR_TIM_SR, 200000), VYR_TIM_SR_UIF);
	EXPECT_EQ(m.dropped_us(), 200000u - 2 * 65536);

	// The handler runs at last: counting goes on from there, the second overflow comes next.
	m.write(VYR_TIM_SR, 0, 200000);
	EXPECT_EQ(m.read(VYR_TIM_SR, 200000), 0u);
	EXPECT_TRUE(m.irq_pending(200001));
	EXPECT_EQ(m.read(VYR_TIM_CNT, 200010), 9u);

	// Served on time, nothing is held: a TIM2-style reader rule does not apply either.
	m.write(VYR_TIM_SR, 0, 200010);
	const uint64_t dropped = m.dropped_us();
	EXPECT_EQ(m.read(VYR_TIM_CNT, 200010 + 65536), 9u);
	EXPECT_EQ(m.dropped_us(), dropped);
}

TEST(TimerModelDeathTest, RefusesModesItDoesNotModel)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case {
		const char *name;
		uint32_t offset;
		uint32_t value;
	};
	const Case cases[] = {
		{"down-counting", VYR_TIM_CR1, VYR_TIM_CR1_CEN | VYR_TIM_CR1_DIR},
		{"auto-reload preload", VYR_TIM_CR1, VYR_TIM_CR1_ARPE},
		{"external clock", VYR_TIM_SMCR, 7},
		{"compare preload", VYR_TIM_CCMR1, VYR_TIM_CCMR1_OC1PE},
		{"DMA burst register", VYR_TIM_DMAR, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TimerModel m;
		EXPECT_DEATH(m.write(c.offset, c.value, 0), "TIM2 model: ");
	}

	// A basic timer has no compare, capture or slave registers.
	for (const uint32_t offset : {VYR_TIM_CCR1, VYR_TIM_CCMR1, VYR_TIM_SMCR, VYR_TIM_CCER}) {
		TimerModel m(TimerModel::kTim7);
		EXPECT_DEATH(m.read(offset, 0), "TIM7 model: read of a register this timer does not have");
	}
}

} // namespace
