/*
 * High-resolution timer on TIM2.
 *
 * TIM2 counts at 1 MHz with an auto-reload of 0xFFFF, a free-running 16-bit counter that wraps
 * every 65.536 ms; the 64-bit time is the time of the last wrap (`base_time`) plus the counter.
 * A wrap is noticed when a read finds the counter below the previous read, so the time must be
 * read at least once per wrap: the compare interrupt is programmed at most 50 ms ahead and reads
 * the time every time it runs.
 *
 * Compare channel 1 wakes the interrupt for the earliest callout of a deadline-sorted queue. All
 * queue and time state is changed with interrupts masked (the critical section); there is no
 * other lock.
 */
#include <drivers/drv_hrt.h>

#include "hrt_timer.h"

#include <vyr/irq.h>
#include <vyr/tim.h>

namespace
{
constexpr uint32_t HRT_TIMER_CLOCK_HZ = VYR_TIM_CLOCK_HZ;
constexpr uint32_t HRT_COUNTER_HZ = 1000000;
constexpr uint32_t HRT_PRESCALER = HRT_TIMER_CLOCK_HZ / HRT_COUNTER_HZ - 1; // 239
constexpr uint32_t HRT_COUNTER_PERIOD = 0x10000;
constexpr uint32_t HRT_COUNTER_MAX = HRT_COUNTER_PERIOD - 1;
constexpr uint32_t HRT_INITIAL_COMPARE = 1000;

// The compare is never programmed closer than this: the interrupt then cannot be missed while
// the counter runs past a value that is being written.
constexpr hrt_abstime HRT_INTERVAL_MIN = 50;
// Nor further than this, so the time is read (and a wrap noticed) at least once per wrap.
constexpr hrt_abstime HRT_INTERVAL_MAX = 50000;

const vyr_tim_ops *g_timer = vyr_tim2();

hrt_abstime base_time = 0;      // time at the last counter wrap
uint32_t last_count = 0;        // counter at the previous read
hrt_call *callout_queue = nullptr;
uint16_t latency_baseline = 0;  // low 16 bits of the compare last programmed
uint16_t latency_actual = 0;    // counter on entry to the interrupt

uint32_t timer_read(uint32_t offset)
{
	return g_timer->getreg(g_timer->ctx, offset);
}

void timer_write(uint32_t offset, uint32_t value)
{
	g_timer->putreg(g_timer->ctx, offset, value);
}

// Queue helpers; callers hold the critical section.
void queue_remove(hrt_call *entry)
{
	for (hrt_call **p = &callout_queue; *p != nullptr; p = &(*p)->link) {
		if (*p == entry) {
			*p = entry->link;
			entry->link = nullptr;
			return;
		}
	}
}

// Programs the compare for the first callout; now: the time, read inside the caller's section.
void hrt_call_reschedule(hrt_abstime now)
{
	hrt_abstime deadline = now + HRT_INTERVAL_MAX;

	if (callout_queue != nullptr) {
		if (callout_queue->deadline <= now + HRT_INTERVAL_MIN) {
			deadline = now + HRT_INTERVAL_MIN;

		} else if (callout_queue->deadline < deadline) {
			deadline = callout_queue->deadline;
		}
	}

	latency_baseline = static_cast<uint16_t>(deadline & HRT_COUNTER_MAX);
	timer_write(VYR_TIM_CCR1, latency_baseline);
}

// Links the entry in deadline order; true when it became the first (the compare must move).
bool hrt_call_enter(hrt_call *entry)
{
	if (callout_queue == nullptr || entry->deadline < callout_queue->deadline) {
		entry->link = callout_queue;
		callout_queue = entry;
		return true;
	}

	// After the last entry due at or before this one: equal deadlines keep their order.
	hrt_call *prev = callout_queue;

	while (prev->link != nullptr && prev->link->deadline <= entry->deadline) {
		prev = prev->link;
	}

	entry->link = prev->link;
	prev->link = entry;
	return false;
}

// Arms the entry for calltime, or for delay from now when relative. One critical section, and one
// time read in it, serve the deadline and the compare.
void hrt_call_internal(hrt_call *entry, hrt_abstime when, bool relative, hrt_abstime interval,
		       hrt_callout callout, void *arg)
{
	const irqstate_t flags = vyr_enter_critical_section();
	const hrt_abstime now = hrt_absolute_time();
	const hrt_abstime deadline = relative ? now + when : when;

	// Re-arming an armed entry moves it instead of linking it twice.
	if (entry->deadline != 0) {
		queue_remove(entry);
	}

	// A deadline of 0 marks an idle entry, so a due time of 0 (only possible at the very start)
	// is stored as 1; it is overdue either way.
	entry->deadline = deadline != 0 ? deadline : 1;
	entry->period = interval;
	entry->callout = callout;
	entry->arg = arg;

	if (hrt_call_enter(entry)) {
		hrt_call_reschedule(now);
	}

	vyr_leave_critical_section(flags);
}

void hrt_latency_update()
{
	const uint16_t latency = static_cast<uint16_t>(latency_actual - latency_baseline);

	for (uint16_t i = 0; i < latency_bucket_count; i++) {
		if (latency <= latency_buckets[i]) {
			latency_counters[i]++;
			return;
		}
	}

	latency_counters[latency_bucket_count]++;
}

void hrt_call_invoke()
{
	for (;;) {
		const hrt_abstime now = hrt_absolute_time();
		hrt_call *call = callout_queue;

		if (call == nullptr || call->deadline > now) {
			break;
		}

		callout_queue = call->link;
		call->link = nullptr;

		const hrt_abstime deadline = call->deadline;
		call->deadline = 0;

		if (call->callout != nullptr) {
			call->callout(call->arg);
		}

		// Periodic: next due time from the previous one, so the phase does not drift with the
		// interrupt latency. Skipped when the callout cancelled the entry (period 0) or, against
		// the rules, armed it again itself (deadline set): inserting it a second time would
		// corrupt the queue.
		if (call->period != 0 && call->deadline == 0) {
			call->deadline = deadline + call->period;

			if (hrt_call_enter(call)) {
				hrt_call_reschedule(hrt_absolute_time());
			}
		}
	}
}

void hrt_tim_isr(void *)
{
	latency_actual = static_cast<uint16_t>(timer_read(VYR_TIM_CNT));

	// Clear exactly the flags that were read (status flags clear when written with 0).
	const uint32_t status = timer_read(VYR_TIM_SR);
	timer_write(VYR_TIM_SR, ~status);

	if (status & VYR_TIM_SR_CC1IF) {
		hrt_latency_update();
		hrt_call_invoke();
		hrt_call_reschedule(hrt_absolute_time());
	}
}

} // namespace

const uint16_t latency_bucket_count = LATENCY_BUCKET_COUNT;
const uint16_t latency_buckets[LATENCY_BUCKET_COUNT] = {1, 2, 5, 10, 20, 50, 100, 1000};
uint32_t latency_counters[LATENCY_BUCKET_COUNT + 1];

hrt_abstime hrt_absolute_time(void)
{
	const irqstate_t flags = vyr_enter_critical_section();
	const uint32_t count = timer_read(VYR_TIM_CNT);

	if (count < last_count) {
		base_time += HRT_COUNTER_PERIOD;
	}

	last_count = count;
	const hrt_abstime abstime = base_time + count;
	vyr_leave_critical_section(flags);
	return abstime;
}

hrt_abstime hrt_elapsed_time(const hrt_abstime *then)
{
	const hrt_abstime now = hrt_absolute_time();
	const hrt_abstime t = *then;
	return now > t ? now - t : 0;
}

void hrt_store_absolute_time(volatile hrt_abstime *now)
{
	const irqstate_t flags = vyr_enter_critical_section();
	*now = hrt_absolute_time();
	vyr_leave_critical_section(flags);
}

void hrt_call_after(hrt_call *entry, hrt_abstime delay, hrt_callout callout, void *arg)
{
	hrt_call_internal(entry, delay, true, 0, callout, arg);
}

void hrt_call_at(hrt_call *entry, hrt_abstime calltime, hrt_callout callout, void *arg)
{
	hrt_call_internal(entry, calltime, false, 0, callout, arg);
}

void hrt_call_every(hrt_call *entry, hrt_abstime delay, hrt_abstime interval, hrt_callout callout,
		    void *arg)
{
	hrt_call_internal(entry, delay, true, interval, callout, arg);
}

bool hrt_called(const hrt_call *entry)
{
	const irqstate_t flags = vyr_enter_critical_section();
	const bool idle = entry->deadline == 0;
	vyr_leave_critical_section(flags);
	return idle;
}

void hrt_cancel(hrt_call *entry)
{
	const irqstate_t flags = vyr_enter_critical_section();
	queue_remove(entry);
	entry->deadline = 0;
	entry->period = 0;
	vyr_leave_critical_section(flags);
}

void hrt_init_timer(const vyr_tim_ops *timer)
{
	// Masked throughout, so a task reading the time meanwhile sees the old or the new timer,
	// never a half-initialised one.
	const irqstate_t flags = vyr_enter_critical_section();
	g_timer = timer;
	callout_queue = nullptr;
	base_time = 0;
	last_count = 0;
	latency_baseline = HRT_INITIAL_COMPARE;
	latency_actual = 0;

	timer->irq_attach(timer->ctx, hrt_tim_isr, nullptr);
	timer->clock_enable(timer->ctx);

	// Every control, mode, enable and DMA register to 0.
	timer_write(VYR_TIM_CR1, 0);
	timer_write(VYR_TIM_CR2, 0);
	timer_write(VYR_TIM_SMCR, 0);
	timer_write(VYR_TIM_DIER, 0);
	timer_write(VYR_TIM_CCMR1, 0);
	timer_write(VYR_TIM_CCMR2, 0);
	timer_write(VYR_TIM_CCER, 0);
	timer_write(VYR_TIM_DCR, 0);

	timer_write(VYR_TIM_PSC, HRT_PRESCALER);
	timer_write(VYR_TIM_ARR, HRT_COUNTER_MAX);
	timer_write(VYR_TIM_CCR1, HRT_INITIAL_COMPARE);
	timer_write(VYR_TIM_DIER, VYR_TIM_DIER_CC1IE);

	// The update event loads the prescaler and restarts the counter at 0.
	timer_write(VYR_TIM_EGR, VYR_TIM_EGR_UG);
	timer_write(VYR_TIM_CR1, VYR_TIM_CR1_CEN);

	timer->irq_enable(timer->ctx);
	vyr_leave_critical_section(flags);
}

void hrt_init(void)
{
	hrt_init_timer(vyr_tim2());
}
