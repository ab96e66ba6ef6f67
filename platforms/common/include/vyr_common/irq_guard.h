/* Scope guard for the critical section of vyr/irq.h (included by it on every platform). */
#pragma once

namespace vyr
{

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
