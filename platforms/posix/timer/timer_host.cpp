/*
 * Host glue of the TIM2 model: feeds it the platform clock and delivers its interrupt.
 *
 * The model's interrupt is delivered by a ModelPump (vyr/model_pump.h): on the real clock by a
 * timer thread that register writes wake early, on the test clock at each compare match inside
 * vyr_test_clock_advance(). Which of the two delivers is decided by the clock in use at the time.
 *
 * The model's lock is the interrupt mask (the critical section), as on the chip, where nothing
 * interrupts the high-resolution timer's register accesses made with interrupts masked: every
 * access to the model holds it, and the timer code already does around its counter reads, which
 * then take no lock of their own. The clock is read with the mask held too, so the model sees the
 * accesses' times in order. The pump's question for the time of the next interrupt takes no lock
 * at all: every access that can move that time publishes it (g_next_irq_us). So the mask is the
 * only lock of the model, and nothing is taken inside it here but the pump's own lock (a kick);
 * the test clock's advance asks the next event under its source lock without needing the mask,
 * and fires the interrupt with no lock of the clock's held but its advance lock, as before. On
 * the lockstep clock a clock read inside the mask may wait for an advance: lockstep lets go of
 * the mask meanwhile, as in any wait, and the model has not been touched yet at that point.
 */
#include "timer_model.hpp"

#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/lockstep.h>
#include <vyr/model_pump.h>
#include <vyr/tim.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace
{

vyr::TimerModel g_model;           // all below guarded by the interrupt mask
bool g_clock_on = false;
void (*g_isr)(void *) = nullptr;
void *g_isr_arg = nullptr;
bool g_irq_on = false;
bool g_irq_live = false;            // g_irq_on with a handler attached

// The time of the next interrupt as the last access left the model (UINT64_MAX: none), written
// with the mask held. A compare match that came due since counts as due now.
std::atomic<uint64_t> g_next_irq_us{UINT64_MAX};

[[noreturn]] void fault(const char *what)
{
	fprintf(stderr, "TIM2 model: %s\n", what);
	abort();
}

void check_clock_on()
{
	if (!g_clock_on) {
		fault("register access with the peripheral clock off (hrt_init() not called?)");
	}
}

bool irq_live()
{
	return g_irq_live;
}

void set_irq_live()
{
	g_irq_live = g_irq_on && g_isr != nullptr;
}

// After an access that may have moved the next interrupt (mask held; the model's flags brought
// up to the access's time, or unchanged since they last were).
uint64_t publish_next_irq(uint64_t next)
{
	next = irq_live() ? next : UINT64_MAX;
	g_next_irq_us.store(next, std::memory_order_release);
	return next;
}

uint64_t next_event_us(void *)
{
	return g_next_irq_us.load(std::memory_order_acquire);
}

void fire(void *, uint64_t now_us)
{
	const irqstate_t flags = vyr_enter_critical_section();
	const bool pending = irq_live() && g_model.irq_pending(now_us);
	publish_next_irq(g_model.next_irq_us());

	if (pending) {
		vyr_run_as_interrupt(g_isr, g_isr_arg);
	}

	vyr_leave_critical_section(flags);
}

// The pump once it is made (at its first use), for the inline look of a kick.
std::atomic<vyr::ModelPump *> g_pump{nullptr};

vyr::ModelPump &pump()
{
	static vyr::ModelPump p({next_event_us, fire, nullptr, "tim2"});
	g_pump.store(&p, std::memory_order_release);
	return p;
}

// The operations table.
// The table's signature, so that the counter read reaches it by a plain jump (GCC would otherwise
// clone it; clang, which builds the fuzzing targets, knows no such attribute and clones nothing).
#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noinline, noclone))
#endif
uint32_t getreg_full_access(void *, uint32_t offset)
{
	const irqstate_t flags = vyr_enter_critical_section();
	const uint64_t now = vyr_clock_us();
	check_clock_on();
	const uint32_t v = g_model.read(offset, now);
	publish_next_irq(g_model.next_irq_us());
	vyr_leave_critical_section(flags);
	return v;
}

// The counter read of the common case (TimerModel::read_counter_steady) at now_us, read with the
// mask held, else the full access. Every way out other than the common one is a tail call: the
// high-resolution timer reads the counter at kilohertz rates, and the common case then needs no
// stack frame of its own. The common case changes nothing that moves the next interrupt.
inline uint32_t getreg_counter_at(uint64_t now_us)
{
	const uint64_t counter = g_model.read_counter_steady(now_us);

	if (__builtin_expect(counter == vyr::TimerModel::kNotSteady, 0)) {
		return getreg_full_access(nullptr, VYR_TIM_CNT);
	}

	return static_cast<uint32_t>(counter);
}

// The counter read, mask held, when the clock is not the plain test clock: the clock's read is a
// call.
__attribute__((noinline)) uint32_t getreg_counter_read_clock()
{
	return getreg_counter_at(vyr_clock_us());
}

uint32_t op_getreg(void *ctx, uint32_t offset)
{
	// Outside the mask (no caller of the high-resolution timer's) the full access takes it.
	if (offset != VYR_TIM_CNT || vyr_irq_depth == 0) {
		return getreg_full_access(ctx, offset);
	}

	// vyr_clock_us()'s own inline case, the test clock as it stands; the rest is a call.
	if (!vyr::g_plain_test_clock.load(std::memory_order_acquire)) {
		return getreg_counter_read_clock();
	}

	return getreg_counter_at(vyr::g_test_clock_now.load(std::memory_order_acquire));
}

// Wakes the timer thread when the next interrupt moved before the time it sleeps for (out of
// line: the pump is made at its first use).
__attribute__((noinline)) void kick_pump_full(uint64_t next)
{
	pump().kick_if_before(next);
}

// The same, its common case inline: the thread sleeps until the next interrupt or earlier, or is
// parked on the test clock (the high-resolution timer's compare writes come at kilohertz rates).
inline void kick_pump(uint64_t next)
{
	const vyr::ModelPump *p = g_pump.load(std::memory_order_acquire);

	if (p != nullptr && !p->may_need_kick_before(next)) {
		return;
	}

	return kick_pump_full(next);
}

// A register write the full way, with the mask taken here.
__attribute__((noinline)) void putreg_full_access(uint32_t offset, uint32_t value)
{
	const irqstate_t flags = vyr_enter_critical_section();
	const uint64_t now = vyr_clock_us();
	check_clock_on();
	g_model.write(offset, value, now);
	const uint64_t next = publish_next_irq(g_model.next_irq_us());
	vyr_leave_critical_section(flags);
	kick_pump(next);
}

// A compare write of the common case at now_us, mask held (the high-resolution timer's, once per
// callout that comes first): it gives the next interrupt itself, the flags brought up to now. The
// rest goes the full way. Every way out is a tail call, so the common case needs no stack frame.
inline void putreg_at(uint32_t offset, uint32_t value, uint64_t now_us)
{
	const uint64_t next = g_model.write_compare_steady(offset, value, now_us);

	if (__builtin_expect(next == vyr::TimerModel::kNotSteady, 0)) {
		return putreg_full_access(offset, value);
	}

	// The pump's kick takes only its own lock, which is never held while taking the mask.
	return kick_pump(publish_next_irq(next));
}

// The same when the clock is not the plain test clock: the clock's read is a call.
__attribute__((noinline)) void putreg_read_clock(uint32_t offset, uint32_t value)
{
	putreg_at(offset, value, vyr_clock_us());
}

void op_putreg(void *, uint32_t offset, uint32_t value)
{
	// Outside the mask (no caller of the high-resolution timer's) the full access takes it. The
	// common case needs the clock on: it follows from a start of the counter, and only the reset
	// turns the clock off, which leaves no common case.
	if (vyr_irq_depth == 0) {
		return putreg_full_access(offset, value);
	}

	// vyr_clock_us()'s own inline case, the test clock as it stands; the rest is a call.
	if (!vyr::g_plain_test_clock.load(std::memory_order_acquire)) {
		return putreg_read_clock(offset, value);
	}

	putreg_at(offset, value, vyr::g_test_clock_now.load(std::memory_order_acquire));
}

void op_clock_enable(void *)
{
	const irqstate_t flags = vyr_enter_critical_section();
	g_clock_on = true;
	vyr_leave_critical_section(flags);
}

void op_irq_attach(void *, void (*isr)(void *), void *arg)
{
	const irqstate_t flags = vyr_enter_critical_section();
	g_isr = isr;
	g_isr_arg = arg;
	set_irq_live();
	publish_next_irq(g_model.next_irq_us());
	vyr_leave_critical_section(flags);
}

void op_irq_enable(void *)
{
	const irqstate_t flags = vyr_enter_critical_section();
	g_irq_on = true;
	set_irq_live();
	// The flags up to now first: the next interrupt follows from there.
	g_model.irq_pending(vyr_clock_us());
	publish_next_irq(g_model.next_irq_us());
	vyr_leave_critical_section(flags);
	pump().start();
	pump().kick();
}

const vyr_tim_ops g_tim2_ops{nullptr, op_getreg, op_putreg, op_clock_enable, op_irq_attach, op_irq_enable};

} // namespace

const vyr_tim_ops *vyr_tim2(void)
{
	return &g_tim2_ops;
}

void vyr_tim2_reset(void)
{
	if (vyr_in_interrupt() || vyr_in_critical_section()) {
		fault("vyr_tim2_reset() called from an interrupt or a critical section");
	}

	pump().stop();
	const irqstate_t flags = vyr_enter_critical_section();
	g_model.reset();
	g_clock_on = false;
	g_isr = nullptr;
	g_isr_arg = nullptr;
	g_irq_on = false;
	set_irq_live();
	publish_next_irq(UINT64_MAX);
	vyr_leave_critical_section(flags);
}
