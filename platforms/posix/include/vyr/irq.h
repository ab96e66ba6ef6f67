/*
 * "Interrupts disabled" on the host.
 *
 * The board masks interrupts around short critical sections; on the host one process-wide
 * recursive lock stands for that mask. Emulated interrupt handlers (timer compare, device
 * models) run holding it with a thread-local in-interrupt flag set, so code that asks whether it
 * runs in an interrupt gets the same answer as on the chip.
 *
 * Cost: one uncontended lock/unlock pair. Nesting is allowed; every enter must be paired with a
 * leave on the same thread, in reverse order (checked: a mismatch aborts, since it would be a
 * lost interrupt mask on the chip).
 */
#pragma once

#include <stdint.h>

typedef uint32_t irqstate_t;

/* Masks "interrupts" for the calling thread; returns the state to hand back on leave. */
irqstate_t vyr_enter_critical_section(void);

/* Restores the state returned by the matching enter. */
void vyr_leave_critical_section(irqstate_t state);

/* True while the calling thread runs an emulated interrupt handler. */
bool vyr_in_interrupt(void);

/* True while the calling thread holds the critical section. */
bool vyr_in_critical_section(void);

/* Runs handler(arg) as an interrupt: inside the critical section with the in-interrupt flag set. */
void vyr_run_as_interrupt(void (*handler)(void *), void *arg);

/* Platform internals (the lockstep clock's waits): a task that blocks inside the critical section
 * lets go of it while it waits, as the board's scheduler does, and takes it back to the same
 * depth before it goes on. suspend returns the depth let go of (0: not inside); resume takes it
 * back on the same thread. */
uint32_t vyr_irq_suspend(void);
void vyr_irq_resume(uint32_t depth);

namespace vyr
{

/* Scope guard for the critical section. */
class IrqGuard
{
public:
	IrqGuard() : _state(vyr_enter_critical_section()) {}
	~IrqGuard() { vyr_leave_critical_section(_state); }
	IrqGuard(const IrqGuard &) = delete;
	IrqGuard &operator=(const IrqGuard &) = delete;
private:
	irqstate_t _state;
};

} // namespace vyr
