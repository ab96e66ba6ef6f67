/*
 * The general-purpose timers of the processor, at register level: the register offsets and
 * bits, base addresses, interrupt numbers, and the access table board-level code uses, as both
 * sides of the platform layer provide them (the board's registers are memory-mapped at these
 * addresses; the host maps the same names onto its timer models, vyr/tim.h there).
 *
 * Board-level code that drives a timer directly reaches it through a `vyr_tim_ops` table:
 * register reads and writes by offset, the peripheral clock and the timer's interrupt. TIM2 (the
 * high-resolution timer) has its own table, vyr_tim2().
 *
 * The output timers (TIM3, TIM4, TIM5, TIM15) and the basic timer TIM7 are shared resources of
 * the board: the output timers drive actuator outputs, and the board data gives one timer the
 * map leaves free (TIM7) to the CAN clock. A user claims a timer by its base address before
 * touching it (vyr_tim_claim) and gets its register table; a claim by a second user is refused
 * with a message naming both, so two drivers can never program one timer behind each other's
 * back (a board whose CAN clock named an output timer would fail there, not wreck pulses).
 * 16-bit timers (TIM3, TIM4, TIM15, TIM7) keep 16 bits of ARR, CCRx and CNT; TIM15 has two
 * channels and a break unit whose main output enable (BDTR.MOE) gates its outputs; TIM7 is a
 * basic timer: CR1, CR2, DIER (UIE, UDE), SR (UIF), EGR (UG), CNT, PSC and ARR only.
 */
#pragma once

#include <stdint.h>

/* Register offsets of a general-purpose timer. */
enum vyr_tim_reg : uint32_t {
	VYR_TIM_CR1 = 0x00,
	VYR_TIM_CR2 = 0x04,
	VYR_TIM_SMCR = 0x08,
	VYR_TIM_DIER = 0x0c,
	VYR_TIM_SR = 0x10,
	VYR_TIM_EGR = 0x14,
	VYR_TIM_CCMR1 = 0x18,
	VYR_TIM_CCMR2 = 0x1c,
	VYR_TIM_CCER = 0x20,
	VYR_TIM_CNT = 0x24,
	VYR_TIM_PSC = 0x28,
	VYR_TIM_ARR = 0x2c,
	VYR_TIM_CCR1 = 0x34,
	VYR_TIM_CCR2 = 0x38,
	VYR_TIM_CCR3 = 0x3c,
	VYR_TIM_CCR4 = 0x40,
	VYR_TIM_BDTR = 0x44, /* timers with a break unit only (TIM15) */
	VYR_TIM_DCR = 0x48,
	VYR_TIM_DMAR = 0x4c,
};

/* CR1 */
#define VYR_TIM_CR1_CEN   (1u << 0)
#define VYR_TIM_CR1_UDIS  (1u << 1)
#define VYR_TIM_CR1_URS   (1u << 2)
#define VYR_TIM_CR1_OPM   (1u << 3)
#define VYR_TIM_CR1_DIR   (1u << 4)
#define VYR_TIM_CR1_CMS   (3u << 5)
#define VYR_TIM_CR1_ARPE  (1u << 7)
/* DIER (interrupt enables) and SR (flags) share bit positions. */
#define VYR_TIM_DIER_UIE   (1u << 0)
#define VYR_TIM_DIER_CC1IE (1u << 1)
#define VYR_TIM_DIER_CC2IE (1u << 2)
#define VYR_TIM_DIER_CC3IE (1u << 3)
#define VYR_TIM_DIER_CC4IE (1u << 4)
#define VYR_TIM_SR_UIF     (1u << 0)
#define VYR_TIM_SR_CC1IF   (1u << 1)
#define VYR_TIM_SR_CC2IF   (1u << 2)
#define VYR_TIM_SR_CC3IF   (1u << 3)
#define VYR_TIM_SR_CC4IF   (1u << 4)
/* DIER: DMA requests on update and on compare/capture of channel ch (1-4). */
#define VYR_TIM_DIER_UDE        (1u << 8)
#define VYR_TIM_DIER_CCIE(ch)   (1u << (ch))
#define VYR_TIM_DIER_CCDE(ch)   (1u << (8 + (ch)))
/* SR: compare/capture flag and over-capture flag of channel ch (1-4). */
#define VYR_TIM_SR_CCIF(ch)     (1u << (ch))
#define VYR_TIM_SR_CCOF(ch)     (1u << (8 + (ch)))
/* EGR */
#define VYR_TIM_EGR_UG    (1u << 0)
/* CCMR1: output compare 1 preload enable */
#define VYR_TIM_CCMR1_OC1PE (1u << 3)
/* CCMR1 holds channels 1 and 2, CCMR2 channels 3 and 4; within a register the second channel's
 * field is shifted by 8 (bit 3 of the compare mode sits at bit 16, resp. 24). Field of one
 * channel: CCxS (bits 0-1: 0 output compare, 1 input capture of its own pin), OCxPE (bit 3,
 * compare preload), OCxM (bits 4-6 and 16). */
#define VYR_TIM_CCMR_REG(ch)     ((ch) <= 2 ? VYR_TIM_CCMR1 : VYR_TIM_CCMR2)
#define VYR_TIM_CCMR_SHIFT(ch)   (((ch) - 1u) % 2u * 8u)
#define VYR_TIM_CCMR_CCS_MASK    (3u << 0)
#define VYR_TIM_CCMR_CCS_INPUT   (1u << 0)
#define VYR_TIM_CCMR_OCPE        (1u << 3)
#define VYR_TIM_CCMR_OCM(mode)   ((((mode) & 7u) << 4) | ((((mode) >> 3) & 1u) << 16))
#define VYR_TIM_CCMR_CHANNEL_MASK 0x000100ffu
#define VYR_TIM_OCM_FROZEN 0u
#define VYR_TIM_OCM_PWM1   6u /* output active while the counter is below the compare value */
#define VYR_TIM_OCM_PWM2   7u /* output inactive while the counter is below the compare value */
/* CCER: four bits per channel: enable, polarity, complementary enable, complementary polarity.
 * For an input capture, CCxP and CCxNP both set select both edges. */
#define VYR_TIM_CCER_CCE(ch)   (1u << (4u * ((ch) - 1u)))
#define VYR_TIM_CCER_CCP(ch)   (2u << (4u * ((ch) - 1u)))
#define VYR_TIM_CCER_CCNP(ch)  (8u << (4u * ((ch) - 1u)))
#define VYR_TIM_CCER_CHANNEL_MASK(ch) (0xfu << (4u * ((ch) - 1u)))
/* DCR: DMA burst base (register offset / 4) and burst length (transfers - 1). */
#define VYR_TIM_DCR_DBA(offset)  (((offset) / 4u) & 0x1fu)
#define VYR_TIM_DCR_DBL(count)   ((((count) - 1u) & 0x1fu) << 8)
/* BDTR: main output enable of a timer with a break unit. */
#define VYR_TIM_BDTR_MOE (1u << 15)

/* Input clock of the timers (APB1 timer clock). */
#define VYR_TIM_CLOCK_HZ 240000000u
/* Base addresses. */
#define VYR_TIM2_BASE  0x40000000u
#define VYR_TIM3_BASE  0x40000400u
#define VYR_TIM4_BASE  0x40000800u
#define VYR_TIM5_BASE  0x40000c00u
#define VYR_TIM7_BASE  0x40001400u
#define VYR_TIM15_BASE 0x40014000u
/* Interrupt numbers. */
#define VYR_IRQ_TIM2 44
#define VYR_IRQ_TIM3 45
#define VYR_IRQ_TIM4 46
#define VYR_IRQ_TIM5 66
#define VYR_IRQ_TIM7 71
#define VYR_IRQ_TIM15 132

/* Access to one timer. Every function gets `ctx`. Calls may come from tasks and from the timer's
 * own interrupt handler; the caller serialises them (the timer code holds the critical section). */
struct vyr_tim_ops {
	void *ctx;
	uint32_t (*getreg)(void *ctx, uint32_t offset);
	void (*putreg)(void *ctx, uint32_t offset, uint32_t value);
	/* Turns the peripheral clock on (registers are accessible afterwards). */
	void (*clock_enable)(void *ctx);
	/* Installs the interrupt handler; it runs as an interrupt (vyr_run_as_interrupt). */
	void (*irq_attach)(void *ctx, void (*isr)(void *arg), void *arg);
	/* Unmasks the timer's interrupt. */
	void (*irq_enable)(void *ctx);
};

/* The board's TIM2 (the high-resolution timer). */
const vyr_tim_ops *vyr_tim2(void);

/*
 * Claims the timer at `base` (VYR_TIM3_BASE, VYR_TIM4_BASE, VYR_TIM5_BASE, VYR_TIM7_BASE,
 * VYR_TIM15_BASE) for `owner` (a name kept by reference, e.g. "io_timer" or "can_clock") and
 * sets *ops to its register table. Returns 0 (also when `owner` holds it already), -ENODEV for
 * another address, or -EBUSY when another owner holds the timer: the claim is refused, *ops is
 * left as it was and a message naming both owners goes to the console (the host's stderr).
 * Callable from tasks and interrupt handlers.
 */
int vyr_tim_claim(uint32_t base, const char *owner, const vyr_tim_ops **ops);

/* Gives the timer back; its registers keep their values. 0, -ENODEV, or -EPERM when `owner`
 * does not hold it. */
int vyr_tim_release(uint32_t base, const char *owner);
