/*
 * The timer core against a simulated TIM2 whose counter the test sets by hand: time moves only
 * when a test moves it, compare matches raise the interrupt exactly (or as late as a test asks),
 * so callout times, the 16-bit wrap and the latency histogram can be checked to the microsecond.
 */
#include "hrt_timer.h"

#include <vyr/irq.h>
#include <vyr/tim.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

class SimTimer
{
public:
	SimTimer() : _ops{this, getreg, putreg, clock_enable, irq_attach, irq_enable} {}

	const vyr_tim_ops *ops() const { return &_ops; }

	void reset()
	{
		*_regs = {};
		_now = 0;
		_origin = 0;
		_late_next_us = 0;
		_raise_on_sr_read = 0;
		isr_runs = 0;
		_clock_on = false;
		_irq_on = false;
	}

	hrt_abstime now() const { return _now; }
	uint32_t reg(uint32_t offset) const { return _regs[offset / 4]; }

	/* Moves time without running the timer (no compare match is seen). */
	void jump_to(hrt_abstime t) { _now = t; }

	/* The next compare interrupt comes late_us after its match. */
	void delay_next_interrupt(hrt_abstime late_us) { _late_next_us = late_us; }

	/* Flags that appear right after the handler read the status register. */
	void raise_after_status_read(uint32_t flags) { _raise_on_sr_read = flags; }

	/* Runs the timer up to t: at each compare-1 match the flag is set and the interrupt runs. */
	void run_until(hrt_abstime t)
	{
		for (;;) {
			const uint64_t period = uint64_t(reg(VYR_TIM_ARR)) + 1;
			const uint64_t ccr = reg(VYR_TIM_CCR1);
			uint64_t d = (ccr + period - counter()) % period;
			const hrt_abstime match = _now + (d == 0 ? period : d);

			if (match > t) {
				break;
			}

			_now = match + _late_next_us;
			_late_next_us = 0;
			_regs[VYR_TIM_SR / 4] |= VYR_TIM_SR_CC1IF;

			if (reg(VYR_TIM_DIER) & VYR_TIM_DIER_CC1IE) {
				fire();
			}
		}

		if (t > _now) {
			_now = t;
		}
	}

	/* Runs the interrupt handler now, whatever the flags say. */
	void fire()
	{
		ASSERT_TRUE(_irq_on);
		isr_runs++;
		vyr_run_as_interrupt(_isr, _isr_arg);
	}

	void set_status(uint32_t flags) { _regs[VYR_TIM_SR / 4] |= flags; }

	int isr_runs{0};

private:
	uint32_t counter() const
	{
		const uint64_t period = uint64_t(reg(VYR_TIM_ARR)) + 1;
		return static_cast<uint32_t>((_now - _origin) % period);
	}

	static uint32_t getreg(void *ctx, uint32_t offset)
	{
		auto *self = static_cast<SimTimer *>(ctx);
		EXPECT_TRUE(self->_clock_on);

		if (offset == VYR_TIM_CNT) {
			return self->counter();
		}

		const uint32_t v = self->_regs[offset / 4];

		if (offset == VYR_TIM_SR) {
			self->_regs[offset / 4] |= self->_raise_on_sr_read;
			self->_raise_on_sr_read = 0;
		}

		return v;
	}

	static void putreg(void *ctx, uint32_t offset, uint32_t value)
	{
		auto *self = static_cast<SimTimer *>(ctx);
		EXPECT_TRUE(self->_clock_on);

		if (offset == VYR_TIM_SR) {
			self->_regs[offset / 4] &= value;

		} else if (offset == VYR_TIM_EGR) {
			if (value & VYR_TIM_EGR_UG) {
				self->_origin = self->_now;
			}

		} else {
			self->_regs[offset / 4] = value;
		}
	}

	static void clock_enable(void *ctx) { static_cast<SimTimer *>(ctx)->_clock_on = true; }

	static void irq_attach(void *ctx, void (*isr)(void *), void *arg)
	{
		auto *self = static_cast<SimTimer *>(ctx);
		self->_isr = isr;
		self->_isr_arg = arg;
	}

	static void irq_enable(void *ctx) { static_cast<SimTimer *>(ctx)->_irq_on = true; }

	vyr_tim_ops _ops;
	uint32_t _regs[0x50 / 4] {};
	hrt_abstime _now{0};
	hrt_abstime _origin{0};
	hrt_abstime _late_next_us{0};
	uint32_t _raise_on_sr_read{0};
	bool _clock_on{false};
	bool _irq_on{false};
	void (*_isr)(void *) {nullptr};
	void *_isr_arg{nullptr};
};

// The timer core keeps a pointer to its timer, so the simulation lives as long as the program.
SimTimer g_sim;

struct Fired {
	int tag;
	hrt_abstime at;
	int isr;
};

class Recorder
{
public:
	static constexpr int kMax = 64;
	struct Probe {
		Recorder *rec;
		int tag;
		hrt_call *self{nullptr};      // the entry, for callouts that act on it
		hrt_abstime rearm_delay{0};   // re-arm `self` this far ahead (0: no)
		hrt_abstime rearm_period{0};  // ... as a periodic entry (0: one-shot)
		bool cancel_self{false};
	};

	static void callout(void *arg)
	{
		auto *p = static_cast<Probe *>(arg);
		Recorder &r = *p->rec;
		EXPECT_TRUE(vyr_in_interrupt());

		if (r.n < kMax) {
			r.ev[r.n++] = Fired{p->tag, hrt_absolute_time(), g_sim.isr_runs};
		}

		if (p->rearm_delay != 0 && p->rearm_period != 0) {
			hrt_call_every(p->self, p->rearm_delay, p->rearm_period, callout, p);

		} else if (p->rearm_delay != 0) {
			hrt_call_after(p->self, p->rearm_delay, callout, p);
		}

		if (p->cancel_self) {
			hrt_cancel(p->self);
		}
	}

	std::vector<int> tags() const
	{
		std::vector<int> t;

		for (int i = 0; i < n; i++) { t.push_back(ev[i].tag); }

		return t;
	}

	std::vector<hrt_abstime> times() const
	{
		std::vector<hrt_abstime> t;

		for (int i = 0; i < n; i++) { t.push_back(ev[i].at); }

		return t;
	}

	Fired ev[kMax] {};
	int n{0};
};

class HrtSim : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset(); // the host TIM2 model must not deliver into the core meanwhile
		g_sim.reset();
		hrt_init_timer(g_sim.ops());
		zero_latency();
	}

	static void zero_latency()
	{
		vyr::IrqGuard g;

		for (uint32_t &c : latency_counters) { c = 0; }
	}

	Recorder rec;
};

TEST_F(HrtSim, InitProgramsTheTimerForA16BitMicrosecondCount)
{
	EXPECT_EQ(g_sim.reg(VYR_TIM_PSC), 239u);
	EXPECT_EQ(g_sim.reg(VYR_TIM_ARR), 0xffffu);
	EXPECT_EQ(g_sim.reg(VYR_TIM_CCR1), 1000u);
	EXPECT_EQ(g_sim.reg(VYR_TIM_DIER), VYR_TIM_DIER_CC1IE);
	EXPECT_EQ(g_sim.reg(VYR_TIM_CR1), VYR_TIM_CR1_CEN);
	EXPECT_EQ(hrt_absolute_time(), 0u);
}

TEST_F(HrtSim, CalloutsFireInDeadlineOrder)
{
	struct Case {
		const char *name;
		std::vector<hrt_abstime> deadlines; // scheduled in this order; tag = index
		std::vector<int> order;
	};
	const Case cases[] = {
		{"ascending", {2000, 3000, 4000}, {0, 1, 2}},
		{"descending", {4000, 3000, 2000}, {2, 1, 0}},
		{"new earlier head", {3000, 9000, 1500, 6000}, {2, 0, 3, 1}},
		{"closer together than the minimum interval", {2010, 2000, 2030}, {1, 0, 2}},
		{"beyond the maximum interval", {180000, 60000, 120000}, {1, 2, 0}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		Recorder r;
		hrt_call calls[8] {};
		Recorder::Probe probes[8] {};

		for (size_t i = 0; i < c.deadlines.size(); i++) {
			probes[i] = {&r, int(i)};
			hrt_call_at(&calls[i], c.deadlines[i], Recorder::callout, &probes[i]);
		}

		g_sim.run_until(200000);
		EXPECT_EQ(r.tags(), c.order);

		for (int i = 0; i < r.n; i++) {
			const hrt_abstime due = c.deadlines[r.ev[i].tag];
			// Never early; later only by the 50 us minimum between interrupts.
			EXPECT_GE(r.ev[i].at, due);
			EXPECT_LE(r.ev[i].at, due + 50);
		}
	}
}

TEST_F(HrtSim, EqualDeadlinesFireInSchedulingOrder)
{
	hrt_call calls[5] {};
	Recorder::Probe probes[5] {};
	// Tags 1..3 share one deadline; 0 is due before and 4 after them, scheduled in between.
	const hrt_abstime due[] = {5000, 5000, 3000, 7000, 5000};
	const int tag[] = {1, 2, 0, 4, 3};

	for (int i = 0; i < 5; i++) {
		probes[i] = {&rec, tag[i]};
		hrt_call_at(&calls[i], due[i], Recorder::callout, &probes[i]);
	}

	g_sim.run_until(10000);
	EXPECT_EQ(rec.tags(), (std::vector<int>{0, 1, 2, 3, 4}));
	// The three with the same deadline ran in one interrupt.
	EXPECT_EQ(rec.ev[1].isr, rec.ev[3].isr);
}

TEST_F(HrtSim, PeriodicCalloutKeepsItsPhaseAndCatchesUpAfterALateInterrupt)
{
	g_sim.run_until(10000);
	hrt_call call{};
	Recorder::Probe probe{&rec, 1};
	hrt_call_every(&call, 0, 1000, Recorder::callout, &probe);

	g_sim.run_until(12500);
	// The interrupt due at 13000 comes 2500 us late: 13000, 14000 and 15000 are all due then.
	g_sim.delay_next_interrupt(2500);
	g_sim.run_until(17000);

	// First call 50 us after the due time 10000 (the minimum), then on the 1000 us grid.
	EXPECT_EQ(rec.times(), (std::vector<hrt_abstime>{10050, 11000, 12000, 15500, 15500, 15500, 16000, 17000}));
	EXPECT_EQ(rec.ev[3].isr, rec.ev[5].isr);
	EXPECT_NE(rec.ev[2].isr, rec.ev[3].isr);
	EXPECT_FALSE(hrt_called(&call));
	EXPECT_EQ(call.deadline, 18000u);
	hrt_cancel(&call);
}

TEST_F(HrtSim, CancelUnqueuesTheEntry)
{
	struct Case {
		const char *name;
		hrt_abstime period;
		hrt_abstime cancel_at; // time of the cancel
		int expected_calls;
	};
	const Case cases[] = {
		{"one-shot before it is due", 0, 1500, 0},
		{"one-shot after it fired", 0, 2500, 1},
		{"periodic after two calls", 1000, 3500, 2},
		{"never armed", 0, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		Recorder r;
		hrt_call call{};
		hrt_call other{};
		Recorder::Probe probe{&r, 1};
		Recorder::Probe other_probe{&r, 2};
		hrt_call_at(&other, 6000, Recorder::callout, &other_probe);

		if (c.cancel_at != 0) {
			if (c.period) {
				hrt_call_every(&call, 2000 - g_sim.now(), c.period, Recorder::callout, &probe);

			} else {
				hrt_call_at(&call, 2000, Recorder::callout, &probe);
			}

			g_sim.run_until(c.cancel_at);
		}

		hrt_cancel(&call);
		EXPECT_TRUE(hrt_called(&call));
		EXPECT_EQ(call.period, 0u);
		g_sim.run_until(20000);

		int calls = 0;

		for (int i = 0; i < r.n; i++) { calls += r.ev[i].tag == 1; }

		EXPECT_EQ(calls, c.expected_calls);
		// The other entry in the queue is untouched.
		ASSERT_GE(r.n, 1);
		EXPECT_EQ(r.ev[r.n - 1].tag, 2);
		EXPECT_EQ(r.ev[r.n - 1].at, 6000u);
	}
}

TEST_F(HrtSim, PeriodicCalloutCancellingItselfStops)
{
	hrt_call call{};
	Recorder::Probe probe{&rec, 1, &call};
	probe.cancel_self = true;
	hrt_call_every(&call, 1000, 1000, Recorder::callout, &probe);
	g_sim.run_until(10000);
	EXPECT_EQ(rec.n, 1);
	EXPECT_TRUE(hrt_called(&call));
}

TEST_F(HrtSim, RearmingAnArmedEntryMovesIt)
{
	struct Case {
		const char *name;
		hrt_abstime first;
		hrt_abstime second;
	};
	const Case cases[] = {
		{"earlier", 5000, 2000},
		{"later", 2000, 8000},
		{"same time", 4000, 4000},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		Recorder r;
		hrt_call call{};
		hrt_call a{};
		hrt_call b{};
		Recorder::Probe p{&r, 1};
		Recorder::Probe pa{&r, 2};
		Recorder::Probe pb{&r, 3};
		hrt_call_at(&a, 3000, Recorder::callout, &pa);
		hrt_call_at(&call, c.first, Recorder::callout, &p);
		hrt_call_at(&b, 6000, Recorder::callout, &pb);
		hrt_call_at(&call, c.second, Recorder::callout, &p);
		g_sim.run_until(20000);

		ASSERT_EQ(r.n, 3);
		int mine = 0;

		for (int i = 0; i < r.n; i++) {
			if (r.ev[i].tag == 1) {
				mine++;
				EXPECT_EQ(r.ev[i].at, c.second);
			}
		}

		EXPECT_EQ(mine, 1);
	}
}

TEST_F(HrtSim, CalledReportsWhetherTheEntryIsQueued)
{
	hrt_call call{};
	EXPECT_TRUE(hrt_called(&call)) << "fresh zeroed entry";

	hrt_call_after(&call, 1000, nullptr, nullptr); // no callout: still fires and goes idle
	EXPECT_FALSE(hrt_called(&call)) << "armed one-shot";
	g_sim.run_until(1000);
	EXPECT_TRUE(hrt_called(&call)) << "one-shot fired";

	hrt_call_every(&call, 1000, 1000, nullptr, nullptr);
	g_sim.run_until(4000);
	EXPECT_FALSE(hrt_called(&call)) << "periodic after firing";
	hrt_cancel(&call);
	EXPECT_TRUE(hrt_called(&call)) << "cancelled";
}

TEST_F(HrtSim, CalloutDueWithinTheMinimumIntervalFiresFiftyMicrosecondsLater)
{
	struct Case {
		const char *name;
		int64_t offset; // due time relative to now
		hrt_abstime fires_after;
	};
	const Case cases[] = {
		{"in the past", -500, 50},
		{"now", 0, 50},
		{"in 49 us", 49, 50},
		{"in 50 us", 50, 50},
		{"in 51 us", 51, 51},
		{"in 400 us", 400, 400},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		g_sim.run_until(20000);
		Recorder r;
		hrt_call call{};
		Recorder::Probe p{&r, 1};
		const hrt_abstime now = g_sim.now();
		hrt_call_at(&call, hrt_abstime(int64_t(now) + c.offset), Recorder::callout, &p);

		EXPECT_EQ(r.n, 0) << "fired inside the scheduling call";
		EXPECT_EQ(g_sim.reg(VYR_TIM_CCR1), (now + c.fires_after) & 0xffff);
		g_sim.run_until(now + c.fires_after - 1);
		EXPECT_EQ(r.n, 0);
		g_sim.run_until(now + c.fires_after);
		ASSERT_EQ(r.n, 1);
		EXPECT_EQ(r.ev[0].at, now + c.fires_after);
	}
}

TEST_F(HrtSim, NextInterruptIsBetween50usAnd50msAhead)
{
	struct Case {
		const char *name;
		hrt_abstime head_in; // 0: empty queue
		hrt_abstime wake_in;
	};
	const Case cases[] = {
		{"empty queue", 0, 50000},
		{"head 1 s away", 1000000, 50000},
		{"head 30 ms away", 30000, 30000},
		{"head 10 us away", 10, 50},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		hrt_call call{};

		// Let the interrupt run once with the queue in the state under test.
		g_sim.run_until(1000); // the first interrupt (compare 1000 from init)
		const hrt_abstime now = g_sim.now();

		if (c.head_in) {
			hrt_call_at(&call, now + c.head_in, nullptr, nullptr);
		}

		g_sim.set_status(VYR_TIM_SR_CC1IF);
		g_sim.fire();
		EXPECT_EQ(g_sim.reg(VYR_TIM_CCR1), (now + c.wake_in) & 0xffff);
		hrt_cancel(&call);
	}

	// With nothing queued the interrupt keeps coming every 50 ms.
	SetUp();
	g_sim.run_until(1000);
	const int before = g_sim.isr_runs;
	g_sim.run_until(1000 + 1000000);
	EXPECT_EQ(g_sim.isr_runs - before, 20);
}

TEST_F(HrtSim, TimeStaysContinuousAcrossCounterWraps)
{
	struct Case {
		const char *name;
		hrt_abstime from;
		hrt_abstime to;
	};
	const Case cases[] = {
		{"just before and after the wrap", 65000, 66000},
		{"last count to zero", 65535, 65536},
		{"almost a full period", 1, 65536},
		{"second wrap", 131000, 131500},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();

		// Walk to `from` in steps below one period, as the interrupt guarantees.
		for (hrt_abstime t = 30000; t < c.from; t += 30000) {
			g_sim.jump_to(t);
			hrt_absolute_time();
		}

		g_sim.jump_to(c.from);
		const hrt_abstime t1 = hrt_absolute_time();
		g_sim.jump_to(c.to);
		const hrt_abstime t2 = hrt_absolute_time();
		EXPECT_EQ(t1, c.from);
		EXPECT_EQ(t2 - t1, c.to - c.from);
		// The base moved by exactly one period: the result is the true time.
		EXPECT_EQ(t2, c.to);
	}
}

TEST_F(HrtSim, LatencyHistogramCountsHowLateTheInterruptRan)
{
	struct Case {
		hrt_abstime late_us;
		unsigned bucket; // 8 = above 1000 us
	};
	const Case cases[] = {
		{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 2}, {6, 3}, {10, 3}, {11, 4}, {20, 4}, {21, 5},
		{50, 5}, {51, 6}, {100, 6}, {101, 7}, {1000, 7}, {1001, 8}, {40000, 8},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "late " << c.late_us);
		SetUp();
		g_sim.run_until(1000); // first interrupt, on time
		zero_latency();
		hrt_call call{};
		hrt_call_after(&call, 5000, nullptr, nullptr);
		g_sim.delay_next_interrupt(c.late_us);
		g_sim.run_until(6000 + c.late_us);

		vyr::IrqGuard g;

		for (unsigned i = 0; i <= latency_bucket_count; i++) {
			EXPECT_EQ(latency_counters[i], i == c.bucket ? 1u : 0u) << "bucket " << i;
		}
	}
}

TEST_F(HrtSim, InterruptWithoutCompareFlagOnlyClearsFlags)
{
	hrt_call call{};
	Recorder::Probe p{&rec, 1};
	hrt_call_at(&call, 500, Recorder::callout, &p);
	g_sim.jump_to(800);
	const uint32_t ccr = g_sim.reg(VYR_TIM_CCR1);

	g_sim.set_status(VYR_TIM_SR_UIF);
	g_sim.fire();
	EXPECT_EQ(rec.n, 0);
	EXPECT_EQ(g_sim.reg(VYR_TIM_SR), 0u);
	EXPECT_EQ(g_sim.reg(VYR_TIM_CCR1), ccr);
	EXPECT_EQ(latency_counters[latency_bucket_count], 0u);

	// A flag set between reading and clearing the status survives for the next interrupt.
	g_sim.set_status(VYR_TIM_SR_CC1IF);
	g_sim.raise_after_status_read(VYR_TIM_SR_CC2IF);
	g_sim.fire();
	EXPECT_EQ(rec.n, 1);
	EXPECT_EQ(g_sim.reg(VYR_TIM_SR), VYR_TIM_SR_CC2IF);
}

TEST_F(HrtSim, ElapsedTimeIsZeroForAFutureTime)
{
	g_sim.run_until(5000);
	struct Case {
		const char *name;
		hrt_abstime then;
		hrt_abstime expected;
	};
	const Case cases[] = {
		{"past", 4900, 100},
		{"start", 0, 5000},
		{"now", 5000, 0},
		{"one us ahead", 5001, 0},
		{"far ahead", 5000000000ull, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(hrt_elapsed_time(&c.then), c.expected);
	}

	volatile hrt_abstime stored = 0;
	hrt_store_absolute_time(&stored);
	EXPECT_EQ(stored, 5000u);
}

TEST_F(HrtSim, CalloutMayRearmItsOneShotEntry)
{
	hrt_call call{};
	Recorder::Probe p{&rec, 1, &call, 3000};
	hrt_call_at(&call, 2000, Recorder::callout, &p);
	g_sim.run_until(9000);
	EXPECT_EQ(rec.times(), (std::vector<hrt_abstime>{2000, 5000, 8000}));
	hrt_cancel(&call);
}

TEST_F(HrtSim, PeriodicCalloutThatRearmsItselfIsQueuedOnce)
{
	// Against the rules, but it must not corrupt the queue: the callout's own schedule wins.
	hrt_call call{};
	hrt_call other{};
	Recorder::Probe p{&rec, 1, &call, 3000, 1000};
	Recorder::Probe po{&rec, 2};
	hrt_call_every(&call, 1000, 1000, Recorder::callout, &p);
	hrt_call_at(&other, 2500, Recorder::callout, &po);
	g_sim.run_until(8000);
	EXPECT_EQ(rec.tags(), (std::vector<int>{1, 2, 1, 1}));
	EXPECT_EQ(rec.times(), (std::vector<hrt_abstime>{1000, 2500, 4000, 7000}));
	hrt_cancel(&call);
}

TEST_F(HrtSim, CalloutDueAtTimeZeroIsStillQueued)
{
	// Right after init the time is 0; the entry must not look idle while it is queued, or
	// re-arming it would link it twice.
	hrt_call call{};
	Recorder::Probe p{&rec, 1};
	hrt_call_after(&call, 0, Recorder::callout, &p);
	EXPECT_FALSE(hrt_called(&call));
	hrt_call_at(&call, 0, Recorder::callout, &p);
	g_sim.run_until(2000);
	EXPECT_EQ(rec.n, 1);
	EXPECT_TRUE(hrt_called(&call));
}

} // namespace
