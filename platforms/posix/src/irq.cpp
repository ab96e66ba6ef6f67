#include <vyr/irq.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{
pthread_mutex_t g_irq_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
thread_local uint32_t t_depth = 0;
thread_local bool t_in_interrupt = false;

[[noreturn]] void irq_fault(const char *what)
{
	fprintf(stderr, "critical section misuse: %s\n", what);
	abort();
}
} // namespace

irqstate_t vyr_enter_critical_section(void)
{
	pthread_mutex_lock(&g_irq_lock);
	return t_depth++;
}

void vyr_leave_critical_section(irqstate_t state)
{
	if (t_depth == 0) {
		irq_fault("leave without enter");
	}

	if (state != t_depth - 1) {
		irq_fault("leave out of order");
	}

	t_depth--;
	pthread_mutex_unlock(&g_irq_lock);
}

bool vyr_in_interrupt(void)
{
	return t_in_interrupt;
}

bool vyr_in_critical_section(void)
{
	return t_depth > 0;
}

void vyr_run_as_interrupt(void (*handler)(void *), void *arg)
{
	irqstate_t s = vyr_enter_critical_section();
	const bool was = t_in_interrupt;
	t_in_interrupt = true;
	handler(arg);
	t_in_interrupt = was;
	vyr_leave_critical_section(s);
}

uint32_t vyr_irq_suspend(void)
{
	const uint32_t depth = t_depth;

	for (uint32_t i = 0; i < depth; i++) {
		pthread_mutex_unlock(&g_irq_lock);
	}

	t_depth = 0;
	return depth;
}

void vyr_irq_resume(uint32_t depth)
{
	for (uint32_t i = 0; i < depth; i++) {
		pthread_mutex_lock(&g_irq_lock);
	}

	t_depth = depth;
}
