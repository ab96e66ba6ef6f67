/*
 * Interrupt vectors of the processor: attaching a handler to a peripheral's interrupt line and
 * enabling the line.
 *
 * Vector numbers are the processor's exception numbers (the first peripheral line is 16), as the
 * timer interrupt numbers of vyr/tim.h. A handler runs in interrupt context: on the host inside
 * the critical section with the in-interrupt flag set (vyr/irq.h), in the thread of the model
 * that raised the line, never while another thread holds the critical section.
 */
#pragma once

#include <stdint.h>

/* Interrupt handler: irq is the vector it runs for, context the saved registers (null on the
 * host), arg as attached. 0. */
typedef int (*vyr_xcpt_t)(int irq, void *context, void *arg);

/* Number of vectors (exceptions and peripheral lines). */
#define VYR_NVIC_VECTORS 166

/* Installs handler for vector irq (null detaches). 0, or -EINVAL for a vector out of range.
 * Tasks only. */
int vyr_irq_attach(int irq, vyr_xcpt_t handler, void *arg);

/* Unmasks / masks the line of vector irq at the interrupt controller. */
void vyr_up_enable_irq(int irq);
void vyr_up_disable_irq(int irq);

/* The backend's own: on the host the models' side of the interrupt controller. */
#include <vyr_backend/nvic.h>
