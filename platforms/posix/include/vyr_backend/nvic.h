/*
 * The host's interrupt controller (vyr/nvic.h): the side the peripheral models raise lines on.
 */
#pragma once

/*
 * Host models only: runs the handler of vector irq as an interrupt in the calling thread when it
 * is attached and its line enabled; true when it ran. Call with no model lock held (the handler
 * reads the model's registers).
 */
bool vyr_nvic_dispatch(int irq);

/* Host models and tests only: whether the line is enabled with a handler attached. */
bool vyr_nvic_is_live(int irq);

/* Tests only: detaches and disables every vector. */
void vyr_nvic_reset(void);
