/*
 * The general-purpose timers of the processor, at register level.
 *
 * Board-level code that drives a timer directly (the high-resolution timer on TIM2) reaches the
 * timer through a `vyr_tim_ops` table: register reads and writes by offset, the peripheral clock
 * and the timer's interrupt. On the host the table of TIM2 is backed by a register model whose
 * counter runs on the platform clock (vyr/clock.h); a test may hand the timer code its own table
 * instead to set the counter and the status flags by hand.
 *
 * Register rules the host model keeps as the chip does:
 * - the counter counts up at 240 MHz / (PSC + 1) and wraps to 0 after ARR (period ARR + 1);
 * - PSC is preloaded: a new value takes effect at the next update event (EGR.UG or overflow);
 * - EGR.UG resets the counter to 0, loads PSC and sets SR.UIF;
 * - SR flags are set by hardware and cleared by writing 0 to them (writing 1 leaves a flag as is);
 * - CC1IF is set when the counter reaches CCR1, UIF when it wraps; the interrupt is raised while
 *   a flag is set whose enable bit in DIER is set, once the handler is attached and enabled.
 * The model refuses (aborts with a message) modes it does not model: down or centre-aligned
 * counting, one-pulse mode, ARR or compare preload, slave modes, and any access before the
 * peripheral clock is enabled.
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
/* EGR */
#define VYR_TIM_EGR_UG    (1u << 0)
/* CCMR1: output compare 1 preload enable */
#define VYR_TIM_CCMR1_OC1PE (1u << 3)

/* Input clock of the timers (APB1 timer clock). */
#define VYR_TIM_CLOCK_HZ 240000000u
/* Interrupt number of TIM2. */
#define VYR_IRQ_TIM2 44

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

/* The board's TIM2 (the host model). */
const vyr_tim_ops *vyr_tim2(void);

/*
 * Tests only: returns the TIM2 model to its power-on state: stops the thread that delivers its
 * interrupt on the real clock, leaves the test clock's event sources, detaches the handler and
 * turns the peripheral clock off. Call it from a test thread (not from a callout) before
 * switching between the real and the test clock, then call hrt_init() again, e.g.
 *   SetUp:    vyr_tim2_reset(); vyr_test_clock_enable(0); hrt_init();
 *   TearDown: vyr_tim2_reset(); vyr_test_clock_disable(); hrt_init();
 * With the test clock, the compare interrupt runs inside vyr_test_clock_advance() in the
 * advancing thread, at the exact compare time.
 */
void vyr_tim2_reset(void);
