/*
 * Host glue of the TIM2 model: feeds it the platform clock and delivers its interrupt.
 *
 * Real clock: a timer thread sleeps (host CLOCK_MONOTONIC) until the model's next interrupt and
 * runs the attached handler as an interrupt. Register writes that bring the next interrupt
 * forward wake it early. It asks for a real-time host priority, so that a busy host delays the
 * timer interrupt as little as it can; without the permission it runs at normal priority.
 *
 * Test clock: the model is an event source of the test clock, so vyr_test_clock_advance() stops
 * at each compare match and runs the handler in the advancing thread, and the timer thread stays
 * parked. Which of the two delivers is decided by the clock in use at the time.
 *
 * Lock order: the critical section (taken by the timer code around register access), then the
 * test clock's source lock, then g_lock. The handler always runs with g_lock released.
 */
#include "timer_model.hpp"

#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/tim.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace
{
// While the test clock is in use the timer thread looks again after this much real time, so a
// switch back to the real clock without a reset still gets the interrupt going again.
constexpr uint64_t kTestModeRecheckUs = 50000;
// Real-time priority of the timer thread: above every normal thread, below the host's own
// real-time work.
constexpr int kTimerThreadPriority = 50;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

vyr::TimerModel g_model;           // all below guarded by g_lock
bool g_clock_on = false;
void (*g_isr)(void *) = nullptr;
void *g_isr_arg = nullptr;
bool g_irq_on = false;
bool g_thread_started = false;
bool g_thread_stop = false;
uint64_t g_thread_wake_us = UINT64_MAX; // platform time the parked thread waits for
pthread_t g_thread;
bool g_source_registered = false;

void init_once()
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&g_wake, &attr);
	pthread_condattr_destroy(&attr);
}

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

// Wakes the timer thread when the next interrupt moved before the time it sleeps for.
void wake_thread_if_earlier(uint64_t now_us)
{
	if (!g_thread_started || !irq_live()) {
		return;
	}

	g_model.irq_pending(now_us);

	if (g_model.next_irq_us() < g_thread_wake_us) {
		pthread_cond_signal(&g_wake);
	}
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

void *timer_thread(void *)
{
	pthread_mutex_lock(&g_lock);

	while (!g_thread_stop) {
		if (vyr_clock_is_test()) {
			g_thread_wake_us = UINT64_MAX;
			const timespec ts = host_deadline_after(kTestModeRecheckUs);
			pthread_cond_timedwait(&g_wake, &g_lock, &ts);
			continue;
		}

		const uint64_t now = vyr_clock_us();

		if (irq_live() && g_model.irq_pending(now)) {
			void (*isr)(void *) = g_isr;
			void *arg = g_isr_arg;
			g_thread_wake_us = UINT64_MAX;
			pthread_mutex_unlock(&g_lock);
			vyr_run_as_interrupt(isr, arg);
			pthread_mutex_lock(&g_lock);
			continue;
		}

		g_thread_wake_us = irq_live() ? g_model.next_irq_us() : UINT64_MAX;

		if (g_thread_wake_us == UINT64_MAX) {
			pthread_cond_wait(&g_wake, &g_lock);

		} else {
			const timespec ts = host_deadline_after(g_thread_wake_us > now ? g_thread_wake_us - now : 0);
			pthread_cond_timedwait(&g_wake, &g_lock, &ts);
		}

		g_thread_wake_us = UINT64_MAX;
	}

	pthread_mutex_unlock(&g_lock);
	return nullptr;
}

void start_thread_locked()
{
	if (g_thread_started) {
		return;
	}

	g_thread_stop = false;
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
	pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
	sched_param param{};
	param.sched_priority = kTimerThreadPriority;
	pthread_attr_setschedparam(&attr, &param);
	int r = pthread_create(&g_thread, &attr, timer_thread, nullptr);
	pthread_attr_destroy(&attr);

	if (r == EPERM || r == EINVAL) {
		// No permission for a real-time priority: run as a normal thread.
		r = pthread_create(&g_thread, nullptr, timer_thread, nullptr);
	}

	if (r != 0) {
		fault("cannot start the timer thread");
	}

	pthread_setname_np(g_thread, "tim2");
	g_thread_started = true;
}

// Test clock event source.
uint64_t source_next_event(void *)
{
	if (!vyr_clock_is_test()) {
		return UINT64_MAX;
	}

	pthread_mutex_lock(&g_lock);
	uint64_t next = UINT64_MAX;

	if (irq_live()) {
		g_model.irq_pending(vyr_clock_us());
		next = g_model.next_irq_us();
	}

	pthread_mutex_unlock(&g_lock);
	return next;
}

void source_fire(void *, uint64_t now_us)
{
	pthread_mutex_lock(&g_lock);
	const bool pending = irq_live() && g_model.irq_pending(now_us);
	void (*isr)(void *) = g_isr;
	void *arg = g_isr_arg;
	pthread_mutex_unlock(&g_lock);

	if (pending) {
		vyr_run_as_interrupt(isr, arg);
	}
}

const vyr_clock_event_source g_source{source_next_event, source_fire, nullptr};

// The operations table.
uint32_t op_getreg(void *, uint32_t offset)
{
	pthread_mutex_lock(&g_lock);
	check_clock_on();
	const uint32_t v = g_model.read(offset, vyr_clock_us());
	pthread_mutex_unlock(&g_lock);
	return v;
}

void op_putreg(void *, uint32_t offset, uint32_t value)
{
	pthread_mutex_lock(&g_lock);
	check_clock_on();
	const uint64_t now = vyr_clock_us();
	g_model.write(offset, value, now);
	wake_thread_if_earlier(now);
	pthread_mutex_unlock(&g_lock);
}

void op_clock_enable(void *)
{
	pthread_mutex_lock(&g_lock);
	g_clock_on = true;
	pthread_mutex_unlock(&g_lock);
}

void op_irq_attach(void *, void (*isr)(void *), void *arg)
{
	pthread_mutex_lock(&g_lock);
	g_isr = isr;
	g_isr_arg = arg;
	pthread_mutex_unlock(&g_lock);
}

void op_irq_enable(void *)
{
	pthread_once(&g_once, init_once);
	pthread_mutex_lock(&g_lock);
	g_irq_on = true;
	start_thread_locked();
	const bool need_source = !g_source_registered;
	g_source_registered = true;
	pthread_cond_signal(&g_wake);
	pthread_mutex_unlock(&g_lock);

	// Outside g_lock: the clock takes its source lock before calling into the model.
	if (need_source && vyr_clock_register_source(&g_source) != 0) {
		fault("no room among the test clock's event sources");
	}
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

	pthread_once(&g_once, init_once);
	pthread_mutex_lock(&g_lock);
	const bool joined = g_thread_started;
	g_thread_stop = true;
	pthread_cond_signal(&g_wake);
	pthread_mutex_unlock(&g_lock);

	if (joined) {
		pthread_join(g_thread, nullptr);
	}

	vyr_clock_unregister_source(&g_source);

	pthread_mutex_lock(&g_lock);
	g_source_registered = false;
	g_thread_started = false;
	g_thread_stop = false;
	g_model.reset();
	g_clock_on = false;
	g_isr = nullptr;
	g_isr_arg = nullptr;
	g_irq_on = false;
	g_thread_wake_us = UINT64_MAX;
	pthread_mutex_unlock(&g_lock);
}
