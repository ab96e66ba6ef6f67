/*
 * Host glue of the basic timer TIM7: its claim, its register table on the clock control's enable
 * bit, the counter on the platform clock and the delivery of its update interrupt (a ModelPump:
 * a host thread on the real clock, the test clock's advances otherwise).
 *
 * Guarded by the chip lock with the output timers and the clock control, so a reset pulse from
 * the clock control reaches it as well. The handler runs with the lock released, entered with
 * interrupts masked from the moment its flag is seen.
 */
#include "chip_models.hpp"
#include "timer_model.hpp"

#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/model_pump.h>
#include <vyr/rcc.h>
#include <vyr/tim.h>
#include <vyr/tim_model.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace chip
{
namespace
{

struct BasicTimer {
	TimerModel model{TimerModel::kTim7};
	const char *owner{nullptr};
	void (*isr)(void *) {nullptr};
	void *isr_arg{nullptr};
	bool irq_on{false};
	bool masked{false}; // tests: the line held back
};

BasicTimer g_tim7; // guarded by g_lock

bool irq_live_locked()
{
	return g_tim7.irq_on && g_tim7.isr != nullptr && !g_tim7.masked;
}

uint64_t next_irq_locked(uint64_t now)
{
	if (!irq_live_locked()) {
		return UINT64_MAX;
	}

	g_tim7.model.irq_pending(now);
	return g_tim7.model.next_irq_us();
}

uint64_t tim7_next_event_us(void *)
{
	Lock lock;
	return next_irq_locked(vyr_clock_us());
}

void tim7_fire(void *, uint64_t now_us)
{
	// As on the chip, taking the pending interrupt and entering its handler are one step with
	// interrupts masked: a second delivery finds the flag the handler cleared, and a driver that
	// releases the timer with interrupts masked never has its handler run after that.
	const irqstate_t flags = vyr_enter_critical_section();
	void (*isr)(void *) = nullptr;
	void *arg = nullptr;

	{
		Lock lock;

		if (irq_live_locked() && g_tim7.model.irq_pending(now_us)) {
			isr = g_tim7.isr;
			arg = g_tim7.isr_arg;
		}
	}

	if (isr != nullptr) {
		vyr_run_as_interrupt(isr, arg);
	}

	vyr_leave_critical_section(flags);
}

ModelPump &tim7_pump()
{
	static ModelPump p({tim7_next_event_us, tim7_fire, nullptr, "tim7"});
	return p;
}

void check_access_locked()
{
	if (!rcc_bit_set_locked(VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM7)) {
		fault("TIM7 model: register access with the peripheral clock off");
	}

	if (g_tim7.owner == nullptr) {
		fault("TIM7 model: register access without a claim (vyr_tim_claim)");
	}
}

uint32_t tim7_getreg(void *, uint32_t offset)
{
	Lock lock;
	check_access_locked();
	return g_tim7.model.read(offset, vyr_clock_us());
}

void tim7_putreg(void *, uint32_t offset, uint32_t value)
{
	uint64_t next;

	{
		Lock lock;
		check_access_locked();
		const uint64_t now = vyr_clock_us();
		g_tim7.model.write(offset, value, now);
		next = next_irq_locked(now);
	}

	tim7_pump().kick_if_before(next);
}

void tim7_clock_enable(void *)
{
	vyr_rcc_modify(VYR_RCC_APB1LENR, 0, VYR_RCC_APB1L_TIM7);
}

void tim7_irq_attach(void *, void (*isr)(void *), void *arg)
{
	Lock lock;
	g_tim7.isr = isr;
	g_tim7.isr_arg = arg;
}

void tim7_irq_enable(void *)
{
	{
		Lock lock;
		g_tim7.irq_on = true;
	}

	tim7_pump().start();
	tim7_pump().kick();
}

const vyr_tim_ops g_tim7_ops{nullptr, tim7_getreg, tim7_putreg, tim7_clock_enable, tim7_irq_attach, tim7_irq_enable};

} // namespace

int basic_timer_claim_locked(uint32_t base, const char *owner, const vyr_tim_ops **ops)
{
	if (base != VYR_TIM7_BASE) {
		return -ENODEV;
	}

	if (g_tim7.owner != nullptr && strcmp(g_tim7.owner, owner) != 0) {
		fprintf(stderr, "TIM7: claim by \"%s\" refused: the timer is in use by \"%s\"\n", owner, g_tim7.owner);
		return -EBUSY;
	}

	g_tim7.owner = owner;
	*ops = &g_tim7_ops;
	return 0;
}

int basic_timer_release_locked(uint32_t base, const char *owner)
{
	if (base != VYR_TIM7_BASE) {
		return -ENODEV;
	}

	if (g_tim7.owner == nullptr || strcmp(g_tim7.owner, owner) != 0) {
		return -EPERM;
	}

	g_tim7.owner = nullptr;
	g_tim7.isr = nullptr;
	g_tim7.isr_arg = nullptr;
	g_tim7.irq_on = false;
	return 0;
}

void basic_timer_peripheral_reset_locked(uint32_t rstr_reg, uint32_t bits)
{
	if (rstr_reg == VYR_RCC_APB1LRSTR && (bits & VYR_RCC_APB1L_TIM7) != 0) {
		g_tim7.model.reset();
	}
}

void basic_timer_reset_locked()
{
	g_tim7.model.reset();
	g_tim7.owner = nullptr;
	g_tim7.isr = nullptr;
	g_tim7.isr_arg = nullptr;
	g_tim7.irq_on = false;
	g_tim7.masked = false;
}

int basic_timer_view_locked(uint32_t base, vyr_tim_view *view)
{
	if (base != VYR_TIM7_BASE) {
		return -ENODEV;
	}

	TimerModel &m = g_tim7.model;
	const uint64_t now = vyr_clock_us();
	*view = vyr_tim_view{};
	view->clock_on = rcc_bit_set_locked(VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM7);
	view->owner = g_tim7.owner;
	view->running = (m.read(VYR_TIM_CR1, now) & VYR_TIM_CR1_CEN) != 0;
	view->psc = m.read(VYR_TIM_PSC, now);
	view->arr = m.read(VYR_TIM_ARR, now);
	view->count_hz = double(VYR_TIM_CLOCK_HZ) / (double(view->psc) + 1.0);
	view->rate_hz = view->running ? view->count_hz / (double(view->arr) + 1.0) : 0.0;
	view->irq_attached = g_tim7.isr != nullptr;
	view->irq_enabled = g_tim7.irq_on;
	view->channels = 0;
	return 0;
}

} // namespace chip
} // namespace vyr

int vyr_tim_model_mask_irq(uint32_t base, bool masked)
{
	{
		vyr::chip::Lock lock;

		if (base != VYR_TIM7_BASE) {
			return -ENODEV;
		}

		vyr::chip::g_tim7.masked = masked;
	}

	vyr::chip::tim7_pump().kick();
	return 0;
}
