/*
 * Timer outputs of the board: 12 actuator outputs on four timers, and the buzzer pin.
 *
 * The tables themselves (io_timers, timer_io_channels, io_timers_channel_mapping) are declared
 * in vyr_arch/io_timer.h and defined in timer_config.cpp.
 */
#pragma once

#include <vyr/gpio.h>

#define MAX_IO_TIMERS 4
#define MAX_TIMER_IO_CHANNELS 12
#define DIRECT_PWM_OUTPUT_CHANNELS 12

/* Buzzer: a self-oscillating buzzer, on while the pin is high. */
#define GPIO_TONE_ALARM_GPIO (VYR_GPIO_PORTA | VYR_GPIO_PIN(15) | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_CLEAR)
