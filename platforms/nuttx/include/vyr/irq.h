/*
 * Critical sections of the board's OS: interrupts masked on the processor. Enter returns the state
 * to hand back on the matching leave; the calls nest.
 */
#pragma once

#include <stdint.h>

typedef uint32_t irqstate_t;

irqstate_t vyr_enter_critical_section(void);
void vyr_leave_critical_section(irqstate_t state);
/* True while the processor runs an interrupt handler. */
bool vyr_in_interrupt(void);
/* True while interrupts are masked by a critical section. */
bool vyr_in_critical_section(void);

#include <vyr_common/irq_guard.h>
