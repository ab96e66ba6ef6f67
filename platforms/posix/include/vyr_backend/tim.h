/*
 * The host's models of the processor's general-purpose timers (the register facts and the access
 * table: vyr/tim.h, vyr/chip/tim.h): what the models keep of them.
 *
 * TIM2 (the high-resolution timer, vyr_tim2()) is backed by a register model whose counter runs
 * on the platform clock (vyr/clock.h); a test may hand the timer code its own table instead to
 * set the counter and the status flags by hand.
 *
 * Register rules the host TIM2 model keeps as the chip does:
 * - the counter counts up at 240 MHz / (PSC + 1) and wraps to 0 after ARR (period ARR + 1);
 * - PSC is preloaded: a new value takes effect at the next update event (EGR.UG or overflow);
 * - EGR.UG resets the counter to 0, loads PSC and sets SR.UIF;
 * - SR flags are set by hardware and cleared by writing 0 to them (writing 1 leaves a flag as is);
 * - CC1IF is set when the counter reaches CCR1, UIF when it wraps; the interrupt is raised while
 *   a flag is set whose enable bit in DIER is set, once the handler is attached and enabled.
 * The TIM2 model refuses (aborts with a message) modes it does not model: down or centre-aligned
 * counting, one-pulse mode, ARR or compare preload, slave modes, and any access before the
 * peripheral clock is enabled.
 *
 * The models of the output timers keep their registers but do not run their counter on the
 * clock: tests look at what was programmed (vyr/tim_model.h). They abort with a message on a
 * register access while the peripheral clock is off (see vyr/rcc.h) or while the timer is not
 * claimed, and on a register the timer does not have.
 *
 * The model of the basic timer TIM7 counts on the platform clock like TIM2 (test clock included)
 * and delivers its update interrupt; a second overflow while the first one's interrupt is still
 * unserved (a stalled host) holds the counter before it instead of losing a wrap (see
 * timer_model.hpp).
 */
#pragma once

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
