/*
 * The host's critical section (the calls: vyr/irq.h).
 *
 * One process-wide lock (vyr/host_mutex.h), taken by a thread's outermost enter, stands for the
 * board's interrupt mask. Enter and leave are inline: the board's mask is an instruction or two,
 * and the message bus and the timer take it at every record and clock read.
 *
 * Cost: an atomic compare-exchange to take it and a decrement to give it back, no system call
 * unless another thread holds it (the taker spins a moment, then sleeps in the kernel). Nesting is
 * a thread-local count. A mismatch of enter and leave aborts, since it would be a lost interrupt
 * mask on the chip: in the test build (assertions on) at the leave that breaks the order; in every
 * build at the outermost leave, which must find the depth back at one (a leave without an enter
 * included). The nested leaves of an optimised build check nothing: the clock read and the message
 * bus take the mask at every record, and the check cost a few instructions each.
 */
#pragma once

#include <stdint.h>

#include <vyr/host_mutex.h>

/* The mask and the calling thread's nesting depth, for the inline calls below only. */
namespace vyr
{
extern HostMutex g_irq_mask;
}
// Where the platform is linked into the program itself (every build but the tests', whose
// platform is a shared library), the depth sits at an offset from the thread pointer that the
// linker fixes: one instruction to reach instead of two.
#if defined(VYR_PLATFORM_STATIC)
extern __thread uint32_t vyr_irq_depth __attribute__((tls_model("local-exec")));
#else
extern __thread uint32_t vyr_irq_depth;
#endif
// Reports the calling thread's misuse of the mask (its depth tells which) and aborts. It reads
// the depth itself, so a leave's check is one comparison against memory.
[[noreturn]] __attribute__((cold)) void vyr_irq_misuse(void);
// The same from an outermost leave that has already taken one off the depth.
[[noreturn]] __attribute__((cold)) void vyr_irq_misuse_after_leave(void);

inline irqstate_t vyr_enter_critical_section(void)
{
	const uint32_t depth = vyr_irq_depth;

	if (depth == 0) {
		vyr::g_irq_mask.lock();
	}

	vyr_irq_depth = depth + 1;
	return depth;
}

inline void vyr_leave_critical_section(irqstate_t state)
{
#ifndef NDEBUG
	if (state + 1 != vyr_irq_depth) {
		vyr_irq_misuse();
	}
#endif

	if (state != 0) {
		vyr_irq_depth = state;
		return;
	}

	// The outermost leave: the depth must come back to 0 from 1, which also catches a leave
	// without an enter (depth 0). One decrement both gives the depth back and tests it.
	if (--vyr_irq_depth != 0) {
		vyr_irq_misuse_after_leave();
	}

	vyr::g_irq_mask.unlock();
}

/* Runs handler(arg) as an interrupt: inside the critical section with the in-interrupt flag set. */
void vyr_run_as_interrupt(void (*handler)(void *), void *arg);

/* Platform internals (the lockstep clock's waits): a task that blocks inside the critical section
 * lets go of it while it waits, as the board's scheduler does, and takes it back to the same
 * depth before it goes on. suspend returns the depth let go of (0: not inside); resume takes it
 * back on the same thread. */
uint32_t vyr_irq_suspend(void);
void vyr_irq_resume(uint32_t depth);
