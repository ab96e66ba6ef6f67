/*
 * Host glue of the output timer models: claims, register tables, peripheral clock and the timer
 * interrupt, and the test view (vyr/tim_model.h).
 *
 * The interrupt of an output timer is delivered only when a test raises a capture event
 * (vyr_tim_model_capture), in the test's thread; register writes that set a flag do not run the
 * handler (the output code enables no other interrupt).
 */
#include "chip_models.hpp"
#include "output_timer_model.hpp"

#include <vyr/irq.h>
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

// One output timer: its register model, where its clock and reset bits lie, and who uses it. The
// slot's address is the ctx of its register table, so slots must not move.
struct TimerSlot {
	OutputTimerModel model;
	uint32_t enable_reg;
	uint32_t reset_reg;
	uint32_t clock_bit;
	vyr_tim_ops ops;
	// Holds the caller's pointer, not a copy, so the name must outlive the claim.
	const char *owner;
	void (*isr)(void *);
	void *isr_arg;
	bool irq_on;
};

uint32_t op_getreg(void *ctx, uint32_t offset);
void op_putreg(void *ctx, uint32_t offset, uint32_t value);
void op_clock_enable(void *ctx);
void op_irq_attach(void *ctx, void (*isr)(void *), void *arg);
void op_irq_enable(void *ctx);

// The register tables start empty and are filled by find_slot. TIM15 has its enable and reset bits
// in the APB2 registers, the other three in APB1L.
TimerSlot g_timers[] = {
	{{"TIM3", VYR_TIM3_BASE, 4, false, false}, VYR_RCC_APB1LENR, VYR_RCC_APB1LRSTR, VYR_RCC_APB1L_TIM3, {}, nullptr, nullptr, nullptr, false},
	{{"TIM4", VYR_TIM4_BASE, 4, false, false}, VYR_RCC_APB1LENR, VYR_RCC_APB1LRSTR, VYR_RCC_APB1L_TIM4, {}, nullptr, nullptr, nullptr, false},
	{{"TIM5", VYR_TIM5_BASE, 4, false, true}, VYR_RCC_APB1LENR, VYR_RCC_APB1LRSTR, VYR_RCC_APB1L_TIM5, {}, nullptr, nullptr, nullptr, false},
	{{"TIM15", VYR_TIM15_BASE, 2, true, false}, VYR_RCC_APB2ENR, VYR_RCC_APB2RSTR, VYR_RCC_APB2_TIM15, {}, nullptr, nullptr, nullptr, false},
};

// Call with the lock held, because the first lookup of a timer fills in its register table. The
// result is null for TIM7 as well, which the claim, release and view calls then pass to the basic
// timer.
TimerSlot *find_slot(uint32_t base)
{
	for (TimerSlot &t : g_timers) {
		if (t.model.base() == base) {
			if (t.ops.getreg == nullptr) {
				t.ops = vyr_tim_ops{&t, op_getreg, op_putreg, op_clock_enable, op_irq_attach, op_irq_enable};
			}

			return &t;
		}
	}

	return nullptr;
}

// Register access needs both the clock and a claim. Either one missing ends in a fault, so a
// driver that skips a step is noticed at its first access.
void check_access(const TimerSlot &t)
{
	if (!rcc_bit_set_locked(t.enable_reg, t.clock_bit)) {
		fault("%s model: register access with the peripheral clock off", t.model.name());
	}

	if (t.owner == nullptr) {
		fault("%s model: register access without a claim (vyr_tim_claim)", t.model.name());
	}
}

uint32_t op_getreg(void *ctx, uint32_t offset)
{
	Lock lock;
	TimerSlot &t = *static_cast<TimerSlot *>(ctx);
	check_access(t);
	return t.model.read(offset);
}

void op_putreg(void *ctx, uint32_t offset, uint32_t value)
{
	Lock lock;
	TimerSlot &t = *static_cast<TimerSlot *>(ctx);
	check_access(t);
	t.model.write(offset, value);
}

void op_clock_enable(void *ctx)
{
	// Takes no lock here: the clock control call takes the chip lock itself, and the two fields
	// read are not changed after initialisation.
	const TimerSlot &t = *static_cast<TimerSlot *>(ctx);
	vyr_rcc_modify(t.enable_reg, 0, t.clock_bit);
}

void op_irq_attach(void *ctx, void (*isr)(void *), void *arg)
{
	Lock lock;
	TimerSlot &t = *static_cast<TimerSlot *>(ctx);
	t.isr = isr;
	t.isr_arg = arg;
}

void op_irq_enable(void *ctx)
{
	Lock lock;
	// Delivers nothing by itself. The flag is looked at when vyr_tim_model_capture raises an
	// event.
	static_cast<TimerSlot *>(ctx)->irq_on = true;
}

// Back to power-on, including the claim. A reset pulse from the clock control, in contrast, resets
// only the registers.
void reset_slot(TimerSlot &t)
{
	t.model.reset();
	t.owner = nullptr;
	t.isr = nullptr;
	t.isr_arg = nullptr;
	t.irq_on = false;
}

} // namespace

void timers_peripheral_reset_locked(uint32_t rstr_reg, uint32_t bits)
{
	for (TimerSlot &t : g_timers) {
		// The register is compared as well as the bit, since equal bits in different reset
		// registers mean different timers. One pulse can reset several timers; owner, handler and
		// interrupt enable stay as they were.
		if (t.reset_reg == rstr_reg && (bits & t.clock_bit) != 0) {
			t.model.reset();
		}
	}

	// The basic timer makes the same check for its own register and bit.
	basic_timer_peripheral_reset_locked(rstr_reg, bits);
}

void timers_reset_locked()
{
	for (TimerSlot &t : g_timers) {
		reset_slot(t);
	}

	basic_timer_reset_locked();
}

} // namespace chip
} // namespace vyr

int vyr_tim_claim(uint32_t base, const char *owner, const vyr_tim_ops **ops)
{
	vyr::chip::Lock lock;
	vyr::chip::TimerSlot *t = vyr::chip::find_slot(base);

	if (t == nullptr) {
		// An address that belongs to no timer ends here too and gets -ENODEV.
		return vyr::chip::basic_timer_claim_locked(base, owner, ops);
	}

	// Names are compared by text, so the current owner can claim again and gets the same table,
	// with its handler still attached.
	if (t->owner != nullptr && strcmp(t->owner, owner) != 0) {
		fprintf(stderr, "%s: claim by \"%s\" refused: the timer is in use by \"%s\"\n", t->model.name(),
			owner, t->owner);
		return -EBUSY;
	}

	t->owner = owner;
	*ops = &t->ops;
	return 0;
}

int vyr_tim_release(uint32_t base, const char *owner)
{
	vyr::chip::Lock lock;
	vyr::chip::TimerSlot *t = vyr::chip::find_slot(base);

	if (t == nullptr) {
		return vyr::chip::basic_timer_release_locked(base, owner);
	}

	// Releasing a free timer is refused just like releasing someone else's.
	if (t->owner == nullptr || strcmp(t->owner, owner) != 0) {
		return -EPERM;
	}

	// The owner's interrupt handler goes with it; the next owner attaches its own.
	t->owner = nullptr;
	t->isr = nullptr;
	t->isr_arg = nullptr;
	// The registers and the peripheral clock are left alone, so the next owner finds the timer as
	// the last one left it.
	t->irq_on = false;
	return 0;
}

int vyr_tim_model_view(uint32_t base, vyr_tim_view *view)
{
	vyr::chip::Lock lock;
	const vyr::chip::TimerSlot *t = vyr::chip::find_slot(base);

	if (t == nullptr) {
		return vyr::chip::basic_timer_view_locked(base, view);
	}

	// The model fills in what its registers tell; the lines below add what only the slot and the
	// clock control know.
	t->model.view(view);
	view->clock_on = vyr::chip::rcc_bit_set_locked(t->enable_reg, t->clock_bit);
	view->owner = t->owner;
	view->irq_attached = t->isr != nullptr;
	view->irq_enabled = t->irq_on;
	return 0;
}

// Raises a capture event on a channel, numbered from 1, and runs the timer's handler in the
// calling thread if one is due. TIM7 gets -ENODEV, as it is not in the slot table.
int vyr_tim_model_capture(uint32_t base, unsigned channel, uint32_t count)
{
	void (*isr)(void *) = nullptr;
	void *arg = nullptr;

	{
		vyr::chip::Lock lock;
		vyr::chip::TimerSlot *t = vyr::chip::find_slot(base);

		if (t == nullptr) {
			return -ENODEV;
		}

		if (channel < 1 || channel > t->model.channels()) {
			return -EINVAL;
		}

		if (!t->model.capture(channel, count)) {
			return -EAGAIN;
		}

		// The capture has already happened at this point. Without an attached and enabled handler
		// the call still returns 0, and the driver can find the result in the registers.
		if (t->irq_on && t->isr != nullptr && t->model.irq_pending()) {
			isr = t->isr;
			arg = t->isr_arg;
		}
	}

	// Runs after the lock is released, because the handler reads and writes registers through
	// op_getreg and op_putreg, which take it.
	if (isr != nullptr) {
		vyr_run_as_interrupt(isr, arg);
	}

	return 0;
}

// Shows the words a driver has queued for the timer's burst register. The pointer leads into the
// driver's own buffer, so it is good only while the driver leaves that buffer in place.
int vyr_tim_model_burst(uint32_t base, const uint32_t **words, uint32_t *count)
{
	vyr::chip::Lock lock;
	vyr::chip::TimerSlot *t = vyr::chip::find_slot(base);

	if (t == nullptr) {
		return -ENODEV;
	}

	vyr_dma_config config{};

	// A burst counts as queued only if the timer requests DMA on update and a running stream feeds
	// the burst register from memory in 32-bit units. That width is what makes ndata a count of
	// words.
	if (!t->model.dier(VYR_TIM_DIER_UDE) || !vyr::chip::dma_running_locked(base + VYR_TIM_DMAR, &config) ||
	    (config.flags & VYR_DMA_MEM_TO_PERIPH) == 0 || (config.flags & VYR_DMA_SIZE_32) == 0) {
		return -ENODATA;
	}

	*words = static_cast<const uint32_t *>(config.maddr);
	*count = config.ndata;
	return 0;
}

// Plays the part of the DMA in a capture: writes counts into the buffer the driver set up for the
// channel. The stream stays running; vyr_dma_model_complete ends it.
int vyr_tim_model_esc_reply(uint32_t base, unsigned channel, const uint16_t *counts, size_t n)
{
	vyr::chip::Lock lock;
	vyr::chip::TimerSlot *t = vyr::chip::find_slot(base);

	if (t == nullptr) {
		return -ENODEV;
	}

	if (channel < 1 || channel > t->model.channels()) {
		return -EINVAL;
	}

	// The capture registers lie 4 bytes apart, so channel 3 is at CCR1 + 8. Added to the base,
	// this is the peripheral address by which the stream is found.
	const uint32_t ccr = VYR_TIM_CCR1 + 4 * (channel - 1);
	vyr_dma_config config{};

	// All parts of the receive path must be ready: the channel capturing, its DMA request enabled,
	// and a running stream that goes from peripheral to memory.
	if (!t->model.channel_is_enabled_capture(channel) || !t->model.dier(VYR_TIM_DIER_CCDE(channel)) ||
	    !vyr::chip::dma_running_locked(base + ccr, &config) || (config.flags & VYR_DMA_MEM_TO_PERIPH) != 0) {
		return -ENODATA;
	}

	// Keeps the loop inside the driver's buffer. Fewer counts than ndata are fine; the remaining
	// elements keep their old contents.
	if (n > config.ndata) {
		return -EINVAL;
	}

	for (size_t i = 0; i < n; i++) {
		// The element width follows the driver's setup, which accepts only 16 or 32 bits. Writing
		// with the wrong width would put the counts at wrong offsets.
		if (config.flags & VYR_DMA_SIZE_32) {
			static_cast<uint32_t *>(config.maddr)[i] = counts[i];

		} else {
			static_cast<uint16_t *>(config.maddr)[i] = counts[i];
		}
	}

	return 0;
}

// Returns all models to power-on under one hold of the lock, so no other thread sees some reset
// and others not. Claims, handlers and DMA streams are dropped, and drivers have to acquire them
// again.
void vyr_tim_model_reset(void)
{
	vyr::chip::Lock lock;
	vyr::chip::timers_reset_locked();
	vyr::chip::rcc_reset_locked();
	vyr::chip::dma_reset_locked();
	vyr::chip::gpio_reset_locked();
}
