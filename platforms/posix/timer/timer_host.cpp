/*
 * Host glue of the TIM2 model: feeds it the platform clock and delivers its interrupt.
 *
 * The model's interrupt is delivered by a ModelPump (vyr/model_pump.h): on the real clock by a
 * timer thread that register writes wake early, on the test clock at each compare match inside
 * vyr_test_clock_advance(). Which of the two delivers is decided by the clock in use at the time.
 *
 * Lock order: the critical section (taken by the timer code around register access), then the
 * test clock's source lock, then g_lock. The handler always runs with g_lock released.
 */
#include "timer_model.hpp"

#include <vyr/clock.h>
#include <vyr/host_mutex.h>
#include <vyr/irq.h>
#include <vyr/lockstep.h>
#include <vyr/model_pump.h>
#include <vyr/tim.h>

#include <stdio.h>
#include <stdlib.h>

namespace
{

// Cheap when free: the high-resolution timer reads the counter at kilohertz rates.
vyr::HostMutex g_lock;

// The stepper's advance takes g_lock (next_event_us, fire): marked for the lockstep clock while
// held. On the lockstep clock a register access reads the clock before it takes g_lock, so a task
// spinning on the counter can wait for the advance at that read; on the real clock it reads it
// under g_lock, so that the model sees the readers' times in order (a time older than one it saw
// would count as the host clock stepping back).
void lock_model()
{
	g_lock.lock();
	vyr_lockstep_model_lock(true);
}

void unlock_model()
{
	vyr_lockstep_model_lock(false);
	g_lock.unlock();
}

// Takes g_lock; the clock's time for the access (see above).
uint64_t lock_model_at_now()
{
	if (vyr_lockstep_active()) {
		const uint64_t now = vyr_clock_us();
		lock_model();
		return now;
	}

	lock_model();
	return vyr_clock_us();
}

vyr::TimerModel g_model;           // all below guarded by g_lock
bool g_clock_on = false;
void (*g_isr)(void *) = nullptr;
void *g_isr_arg = nullptr;
bool g_irq_on = false;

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
	return g_irq_on && g_isr != nullptr;
}

uint64_t next_event_us(void *)
{
	lock_model();
	uint64_t next = UINT64_MAX;

	if (irq_live()) {
		g_model.irq_pending(vyr_clock_us());
		next = g_model.next_irq_us();
	}

	unlock_model();
	return next;
}

void fire(void *, uint64_t now_us)
{
	lock_model();
	const bool pending = irq_live() && g_model.irq_pending(now_us);
	void (*isr)(void *) = g_isr;
	void *arg = g_isr_arg;
	unlock_model();

	if (pending) {
		vyr_run_as_interrupt(isr, arg);
	}
}

vyr::ModelPump &pump()
{
	static vyr::ModelPump p({next_event_us, fire, nullptr, "tim2"});
	return p;
}

// The operations table.
__attribute__((noinline)) uint32_t getreg_locked_access(uint32_t offset)
{
	const uint64_t now = lock_model_at_now();
	check_clock_on();
	const uint32_t v = g_model.read(offset, now);
	unlock_model();
	return v;
}

// After a counter read of the common case that found a thread asleep on g_lock or missed the
// common case: wakes the thread, then the full access for a miss.
__attribute__((noinline)) uint32_t getreg_counter_after(uint64_t counter, bool waiter)
{
	if (waiter) {
		g_lock.wake_waiter();
	}

	if (counter == vyr::TimerModel::kNotSteady) {
		return getreg_locked_access(VYR_TIM_CNT);
	}

	return static_cast<uint32_t>(counter);
}

// The counter read of the common case (TimerModel::read_counter_steady) at now_us, else the full
// access. The clock is read before the lock, also on the real clock, as a time older than one the
// model has seen sends the read to the full access (which reads it under the lock). No clock read
// happens inside the lock, so the lock needs no mark for the lockstep clock here. Every way out
// other than the common one is a tail call: the high-resolution timer reads the counter at
// kilohertz rates, and the common case then needs no stack frame of its own.
inline uint32_t getreg_counter_at(uint64_t now_us)
{
	if (!g_lock.try_lock()) {
		return getreg_locked_access(VYR_TIM_CNT);
	}

	const uint64_t counter = g_model.read_counter_steady(now_us);
	const bool waiter = g_lock.release();

	if (__builtin_expect(waiter || counter == vyr::TimerModel::kNotSteady, 0)) {
		return getreg_counter_after(counter, waiter);
	}

	return static_cast<uint32_t>(counter);
}

// The counter read when the clock is not the plain test clock: the clock's read is a call.
__attribute__((noinline)) uint32_t getreg_counter_read_clock()
{
	return getreg_counter_at(vyr_clock_us());
}

uint32_t op_getreg(void *, uint32_t offset)
{
	if (offset != VYR_TIM_CNT) {
		return getreg_locked_access(offset);
	}

	// vyr_clock_us()'s own inline case, the test clock as it stands; the rest is a call.
	if (!vyr::g_plain_test_clock.load(std::memory_order_acquire)) {
		return getreg_counter_read_clock();
	}

	return getreg_counter_at(vyr::g_test_clock_now.load(std::memory_order_acquire));
}

void op_putreg(void *, uint32_t offset, uint32_t value)
{
	const uint64_t now = lock_model_at_now();
	check_clock_on();
	// A compare write of the common case (the high-resolution timer's, once per callout that
	// comes first) gives the next interrupt itself; the rest the full way. Either brought the
	// flags up to now: the next interrupt follows from there.
	uint64_t next = g_model.write_compare_steady(offset, value, now);

	if (next == vyr::TimerModel::kNotSteady) {
		g_model.write(offset, value, now);
		next = g_model.next_irq_us();
	}

	next = irq_live() ? next : UINT64_MAX;

	unlock_model();
	// Wakes the timer thread only when the next interrupt moved before the time it sleeps for.
	pump().kick_if_before(next);
}

void op_clock_enable(void *)
{
	lock_model();
	g_clock_on = true;
	unlock_model();
}

void op_irq_attach(void *, void (*isr)(void *), void *arg)
{
	lock_model();
	g_isr = isr;
	g_isr_arg = arg;
	unlock_model();
}

void op_irq_enable(void *)
{
	lock_model();
	g_irq_on = true;
	unlock_model();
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
	lock_model();
	g_model.reset();
	g_clock_on = false;
	g_isr = nullptr;
	g_isr_arg = nullptr;
	g_irq_on = false;
	unlock_model();
}
