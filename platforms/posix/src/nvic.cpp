/*
 * Host interrupt controller: the vector table and the enable bits.
 */
#include <vyr/irq.h>
#include <vyr/nvic.h>

#include <errno.h>
#include <pthread.h>

namespace
{
// Holds a handler, its argument and an enable bit for each interrupt number, in a table guarded by
// one lock. Attaching and enabling are independent and may come in either order, but a handler
// runs only once both are done. Dispatch copies the entry under the lock and calls the handler
// after releasing it, so a handler can itself change the table.
struct Vector {
	vyr_xcpt_t handler;
	void *arg;
	bool enabled;
};

pthread_mutex_t g_nvic_lock = PTHREAD_MUTEX_INITIALIZER;
Vector g_vectors[VYR_NVIC_VECTORS];

bool valid_irq(int irq)
{
	return irq >= 0 && irq < VYR_NVIC_VECTORS;
}

struct Call {
	vyr_xcpt_t handler;
	int irq;
	void *arg;
};

void run_call(void *arg)
{
	const Call *c = static_cast<const Call *>(arg);
	c->handler(c->irq, nullptr, c->arg);
}
} // namespace

int vyr_irq_attach(int irq, vyr_xcpt_t handler, void *arg)
{
	if (!valid_irq(irq)) {
		return -EINVAL;
	}

	// Both fields change under one lock, so dispatch cannot pair a new handler with the old
	// argument.
	pthread_mutex_lock(&g_nvic_lock);
	g_vectors[irq].handler = handler;
	g_vectors[irq].arg = arg;
	pthread_mutex_unlock(&g_nvic_lock);
	return 0;
}

void vyr_up_enable_irq(int irq)
{
	if (valid_irq(irq)) {
		pthread_mutex_lock(&g_nvic_lock);
		g_vectors[irq].enabled = true;
		pthread_mutex_unlock(&g_nvic_lock);
	}
}

void vyr_up_disable_irq(int irq)
{
	if (valid_irq(irq)) {
		pthread_mutex_lock(&g_nvic_lock);
		g_vectors[irq].enabled = false;
		pthread_mutex_unlock(&g_nvic_lock);
	}
}

bool vyr_nvic_is_live(int irq)
{
	if (!valid_irq(irq)) {
		return false;
	}

	pthread_mutex_lock(&g_nvic_lock);
	const bool live = g_vectors[irq].enabled && g_vectors[irq].handler != nullptr;
	pthread_mutex_unlock(&g_nvic_lock);
	return live;
}

bool vyr_nvic_dispatch(int irq)
{
	if (!valid_irq(irq)) {
		return false;
	}

	pthread_mutex_lock(&g_nvic_lock);
	// A disabled vector yields a null handler; that interrupt is dropped, not kept pending.
	Call call{g_vectors[irq].enabled ? g_vectors[irq].handler : nullptr, irq, g_vectors[irq].arg};
	pthread_mutex_unlock(&g_nvic_lock);

	if (call.handler == nullptr) {
		return false;
	}

	vyr_run_as_interrupt(run_call, &call);
	return true;
}

void vyr_nvic_reset(void)
{
	pthread_mutex_lock(&g_nvic_lock);

	for (Vector &v : g_vectors) {
		v = Vector{};
	}

	pthread_mutex_unlock(&g_nvic_lock);
}
