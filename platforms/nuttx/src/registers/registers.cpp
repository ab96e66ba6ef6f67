/*
 * The processor's peripheral registers on the board: 32-bit volatile accesses at the addresses of
 * the shared register declarations (vyr/chip/tim.h, vyr/rcc.h, vyr/adc.h, vyr/chip_id.h).
 *
 * Timers: one access table per timer, its register block at its base address; the peripheral
 * clock is its enable bit in the clock control, the interrupt goes through the OS's vector
 * table. The output timers and TIM7 are claimed by name before use, as on the host.
 */

#include <vyr/adc.h>
#include <vyr/chip_id.h>
#include <vyr/irq.h>
#include <vyr/mmio.h>
#include <vyr/nvic.h>
#include <vyr/print.h>
#include <vyr/rcc.h>
#include <vyr/tim.h>

#include <errno.h>
#include <string.h>

namespace
{

struct BoardTimer {
	const char *name;
	uint32_t base;
	uint32_t rcc_enable_reg;
	uint32_t rcc_enable_bit;
	int irq;
	const char *owner;          // null while free; TIM2 belongs to the high-resolution timer
	void (*isr)(void *arg);
	void *isr_arg;
	vyr_tim_ops ops;
};

uint32_t tim_getreg(void *ctx, uint32_t offset)
{
	return vyr_getreg32(static_cast<BoardTimer *>(ctx)->base + offset);
}

void tim_putreg(void *ctx, uint32_t offset, uint32_t value)
{
	vyr_putreg32(static_cast<BoardTimer *>(ctx)->base + offset, value);
}

void tim_clock_enable(void *ctx)
{
	const BoardTimer *t = static_cast<BoardTimer *>(ctx);
	const irqstate_t state = vyr_enter_critical_section();
	vyr_rcc_modify(t->rcc_enable_reg, 0, t->rcc_enable_bit);
	vyr_leave_critical_section(state);
}

int tim_interrupt(int, void *, void *arg)
{
	const BoardTimer *t = static_cast<BoardTimer *>(arg);

	if (t->isr != nullptr) {
		t->isr(t->isr_arg);
	}

	return 0;
}

void tim_irq_attach(void *ctx, void (*isr)(void *), void *arg)
{
	BoardTimer *t = static_cast<BoardTimer *>(ctx);
	vyr_up_disable_irq(t->irq);
	t->isr = isr;
	t->isr_arg = arg;
	vyr_irq_attach(t->irq, isr != nullptr ? tim_interrupt : nullptr, t);
}

void tim_irq_enable(void *ctx)
{
	vyr_up_enable_irq(static_cast<BoardTimer *>(ctx)->irq);
}

#define BOARD_TIMER(index, name, reg, bit) \
	{#name, VYR_##name##_BASE, reg, bit, VYR_IRQ_##name, nullptr, nullptr, nullptr, \
	 {&g_timers[index], tim_getreg, tim_putreg, tim_clock_enable, tim_irq_attach, tim_irq_enable}}

BoardTimer g_timers[] = {
	BOARD_TIMER(0, TIM2, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM2),
	BOARD_TIMER(1, TIM3, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM3),
	BOARD_TIMER(2, TIM4, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM4),
	BOARD_TIMER(3, TIM5, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM5),
	BOARD_TIMER(4, TIM7, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM7),
	BOARD_TIMER(5, TIM15, VYR_RCC_APB2ENR, VYR_RCC_APB2_TIM15),
};

#undef BOARD_TIMER

// The claimable timers: every one but TIM2.
BoardTimer *find_claimable(uint32_t base)
{
	for (BoardTimer &t : g_timers) {
		if (t.base == base && t.base != VYR_TIM2_BASE) {
			return &t;
		}
	}

	return nullptr;
}

} // namespace

const vyr_tim_ops *vyr_tim2(void)
{
	return &g_timers[0].ops;
}

int vyr_tim_claim(uint32_t base, const char *owner, const vyr_tim_ops **ops)
{
	BoardTimer *t = find_claimable(base);

	if (t == nullptr) {
		return -ENODEV;
	}

	const irqstate_t state = vyr_enter_critical_section();
	const char *holder = t->owner;
	const bool refused = holder != nullptr && strcmp(holder, owner) != 0;

	if (!refused) {
		t->owner = owner;
		*ops = &t->ops;
	}

	vyr_leave_critical_section(state);

	if (refused) {
		vyr_eprintf("%s: claim by \"%s\" refused: the timer is in use by \"%s\"\n", t->name, owner, holder);
		return -EBUSY;
	}

	return 0;
}

int vyr_tim_release(uint32_t base, const char *owner)
{
	BoardTimer *t = find_claimable(base);

	if (t == nullptr) {
		return -ENODEV;
	}

	const irqstate_t state = vyr_enter_critical_section();
	int ret = -EPERM;

	if (t->owner != nullptr && strcmp(t->owner, owner) == 0) {
		// The owner's interrupt handler goes with it; the next owner attaches its own.
		vyr_up_disable_irq(t->irq);
		t->owner = nullptr;
		t->isr = nullptr;
		t->isr_arg = nullptr;
		ret = 0;
	}

	vyr_leave_critical_section(state);
	return ret;
}

void vyr_rcc_modify(uint32_t reg, uint32_t clear, uint32_t set)
{
	vyr_modifyreg32(reg, clear, set);
}

uint32_t vyr_rcc_read(uint32_t reg)
{
	return vyr_getreg32(reg);
}

uint32_t vyr_adc_reg_read(uint32_t address)
{
	return vyr_getreg32(address);
}

void vyr_adc_reg_write(uint32_t address, uint32_t value)
{
	vyr_putreg32(address, value);
}

// The identification registers: the unique device id and the debug id code.
static constexpr uint32_t CHIP_UID_BASE = 0x1FF1E800u;
static constexpr uint32_t CHIP_IDCODE = 0x5C001000u;

void vyr_chip_uid_read(uint32_t words[VYR_CHIP_UID_WORDS])
{
	for (unsigned i = 0; i < VYR_CHIP_UID_WORDS; i++) {
		words[i] = vyr_getreg32(CHIP_UID_BASE + 4u * i);
	}
}

uint32_t vyr_chip_idcode_read(void)
{
	return vyr_getreg32(CHIP_IDCODE);
}

void vyr_cpu_jump(uint32_t msp, uint32_t pc)
{
	// The new image's stack, then a branch that never comes back. The branch address keeps its
	// Thumb bit (word 1 of a vector table has it set).
	__asm__ volatile(
		"msr msp, %0\n"
		"bx %1\n"
		:
		: "r"(msp), "r"(pc)
		: "memory");
	__builtin_unreachable();
}
