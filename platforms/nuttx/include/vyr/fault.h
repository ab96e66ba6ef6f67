/*
 * What the board's OS tells its fault hook (board_crashdump, vyr_platform/hardfault.h) about
 * the crash being handled. Every call is usable in the fault handler: no locks, no allocation.
 */
#pragma once

#include <stdint.h>

/* The registers the OS saved at the exception being handled (XCPTCONTEXT_REGS words in the
 * frame layout of vyr_platform/hardfault.h); null outside an exception (an assertion). */
const uint32_t *vyr_fault_frame(void);

/* The top of the idle task's stack and of the interrupt stack. */
uintptr_t vyr_idle_stack_top(void);
uintptr_t vyr_irq_stack_top(void);

/* Writes text to the console's serial line directly (polled, past every buffer). */
void vyr_lowputs(const char *text);
