/*
 * Starting the high-resolution timer on a given timer.
 *
 * hrt_init() runs the timer on the board's TIM2. Tests hand in their own register table instead
 * (a counter they set by hand, flags they raise) to reach the 16-bit wrap and late interrupts.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vyr/tim.h>

/* As hrt_init(), on `timer`, which must stay valid until the next init. */
void hrt_init_timer(const vyr_tim_ops *timer);
