/*
 * Stands in for interrupt masking on the host with one process-wide mutex and a nesting depth per
 * thread. A handler runs on its caller's thread inside the critical section. Suspending releases
 * the mutex at whatever depth and returns that depth, which resuming needs to restore the nesting.
 */
#include <vyr/irq.h>

#include <vyr/host_mutex.h>

#include <stdio.h>
#include <stdlib.h>

vyr::HostMutex vyr::g_irq_mask;
__thread uint32_t vyr_irq_depth = 0;

namespace
{
thread_local bool t_in_interrupt = false;
} // namespace

void vyr_irq_misuse(void)
{
	const uint32_t depth = vyr_irq_depth;
	fprintf(stderr, "critical section misuse: %s\n", depth == 0 ? "leave without enter" : "leave out of order");
	abort();
}

void vyr_irq_misuse_after_leave(void)
{
	vyr_irq_depth += 1;
	vyr_irq_misuse();
}

bool vyr_in_interrupt(void)
{
	return t_in_interrupt;
}

bool vyr_in_critical_section(void)
{
	return vyr_irq_depth > 0;
}

void vyr_run_as_interrupt(void (*handler)(void *), void *arg)
{
	irqstate_t s = vyr_enter_critical_section();
	// Saved rather than cleared afterwards, so a nested handler leaves the outer one still marked
	// as in an interrupt.
	const bool was = t_in_interrupt;
	t_in_interrupt = true;
	handler(arg);
	t_in_interrupt = was;
	vyr_leave_critical_section(s);
}

uint32_t vyr_irq_suspend(void)
{
	const uint32_t depth = vyr_irq_depth;

	if (depth > 0) {
		vyr_irq_depth = 0;
		vyr::g_irq_mask.unlock();
	}

	return depth;
}

void vyr_irq_resume(uint32_t depth)
{
	if (depth > 0) {
		vyr::g_irq_mask.lock();
		vyr_irq_depth = depth;
	}
}
