/*
 * How the CAN interrupt reaches the DroneCAN node: the bus event, and the critical section the
 * driver's task-side code takes around state its interrupt handlers change.
 */
#pragma once

#include <lib/uavcan/time.hpp>
#include <vyr/irq.h>
#include <vyr/sem.h>

namespace uavcan_stm32h7
{

class Noncopyable
{
protected:
	Noncopyable() = default;
	~Noncopyable() = default;

public:
	Noncopyable(const Noncopyable &) = delete;
	Noncopyable &operator=(const Noncopyable &) = delete;
};

/* Interrupts masked for the lifetime of the object. */
class CriticalSectionLocker : Noncopyable
{
public:
	CriticalSectionLocker() : _state(vyr_enter_critical_section()) {}
	~CriticalSectionLocker() { vyr_leave_critical_section(_state); }

private:
	const irqstate_t _state;
};

/*
 * Signalled by the receive and transmit interrupts. A task waiting in wait() wakes; the callback
 * (the node's trampoline, which schedules its work item) runs in the interrupt.
 */
class BusEvent : Noncopyable
{
public:
	using SignalCallback = void (*)();

	BusEvent();
	~BusEvent();

	/* Set before the interrupts run (the node's start); may be null. */
	void registerSignalCallback(SignalCallback callback) { signal_cb_ = callback; }

	/* Waits until signalled or until duration has passed on the platform clock: true when
	 * signalled; false at once for a duration of 0 or less. Task context only. */
	bool wait(uavcan::MonotonicDuration duration);

	/* Posts at most one pending signal, then calls the callback. Interrupt context. */
	void signalFromInterrupt();

private:
	SignalCallback signal_cb_{nullptr};
	vyr_sem_t sem_;
};

} // namespace uavcan_stm32h7
