/*
 * Critical sections: "interrupts disabled". Enter returns the state to hand back on the matching
 * leave. The calls nest: every enter must be paired with a leave on the same thread, in reverse
 * order.
 *
 * The board masks interrupts on the processor around short critical sections. On the host one
 * process-wide lock stands for that mask, and emulated interrupt handlers (timer compare, device
 * models) run holding it with a thread-local in-interrupt flag set, so code that asks whether it
 * runs in an interrupt gets the same answer as on the chip (vyr_backend/irq.h).
 */
#pragma once

#include <stdint.h>

typedef uint32_t irqstate_t;

/* Masks interrupts for the calling thread; returns the state to hand back on leave. */
irqstate_t vyr_enter_critical_section(void);

/* Restores the state returned by the matching enter. */
void vyr_leave_critical_section(irqstate_t state);

/* True while the calling thread runs an interrupt handler (an emulated one on the host). */
bool vyr_in_interrupt(void);

/* True while the calling thread holds the critical section. */
bool vyr_in_critical_section(void);

/* The backend's own: on the host the inline enter and leave, and the emulated interrupts. */
#include <vyr_backend/irq.h>

namespace vyr
{

/* Holds the critical section for its scope: enters on construction, leaves on destruction. */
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
