/*
 * The host's model of the processor core (the registers and the jump: vyr/core.h).
 *
 * The model answers VYR_SYST_* and VYR_SCB_VTOR / VYR_SCB_CPACR (other registers of the system
 * control block are not modelled).
 *
 * SysTick: a 24-bit down counter clocked by the processor clock (VYR_CPU_CLOCK_HZ, CLKSOURCE 1) or
 * by the processor clock / 8 (CLKSOURCE 0). While ENABLE is set it wraps every RVR + 1 counts, as
 * on the chip; with TICKINT set each wrap raises the SysTick exception (vector VYR_IRQ_SYSTICK,
 * vyr/nvic.h), whose handler runs as an interrupt in a model thread (real clock) or in the thread
 * that advances the test clock. Interrupts that a late host thread would have raised meanwhile
 * collapse into one, as a pending exception does. A new reload value or a write to CVR starts a
 * fresh period at once (the chip loads the reload value at the next wrap).
 *
 * The jump: vyr_cpu_jump() is the processor loading its main stack pointer and branching. On the
 * host the image jumped to is another program, so the process ends with VYR_EXIT_START_APP
 * (vyr/reset.h) after the model has recorded the stack pointer, the branch address and VTOR; with
 * a reset hook installed (tests) the hook runs instead and the call returns.
 *
 * Calls are thread-safe.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Tests: what the core shows. */
struct vyr_core_view {
	uint32_t vtor;
	uint32_t cpacr;
	uint32_t syst_csr;       /* as written (COUNTFLAG not included) */
	uint32_t syst_rvr;
	uint32_t systick_interrupts; /* SysTick exceptions raised since the last reset */
	bool jumped;             /* vyr_cpu_jump was called */
	uint32_t jump_msp;
	uint32_t jump_pc;
	uint32_t jump_vtor;      /* VTOR at the jump */
};

struct vyr_core_view vyr_core_model_view(void);

/* Tests: stops the SysTick model's thread and returns the core to its reset values (from a test
 * thread, while no code uses the core). */
void vyr_core_model_reset(void);
