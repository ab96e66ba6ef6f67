/*
 * PWM and OneShot pulses on the board's timer outputs, for the PWM output driver.
 *
 * Outputs are grouped by timer ("rate groups", numbered by timer index): all outputs of a group
 * share one rate. Pulse widths are in timer counts: microseconds at a PWM rate, 1/8 µs in
 * OneShot (rate 0), where a pulse starts only with up_pwm_update. Callable from tasks.
 */
#pragma once

#include <stdint.h>

/* Highest PWM rate of a group, Hz. */
#define PWM_HIGHEST_RATE_HZ 10000u

/* Frees every output in PWM or OneShot use, then sets up the outputs of the mask for PWM
 * (outputs used in another mode are skipped). Returns the mask of outputs set up, or the error
 * of the last requested output when it failed for another reason. */
int up_pwm_servo_init(uint32_t channel_mask);

/* Disables the mask's PWM and OneShot outputs. */
void up_pwm_servo_deinit(uint32_t channel_mask);

/* Enables (armed) or disables the mask's PWM and OneShot outputs. 0 or a negative errno. */
int up_pwm_servo_arm(bool armed, uint32_t channel_mask);

/* Sets the pulse width of an output in timer counts. 0, -EINVAL, or -EIO for an output not in a
 * pulse mode. */
int up_pwm_servo_set(unsigned channel, uint16_t value);

/* Sets the rate of a group: 0 for OneShot. -1 for a group above 3 or without a timer, -ERANGE
 * for rates above PWM_HIGHEST_RATE_HZ, else as io_timer_set_pwm_rate. */
int up_pwm_servo_set_rate_group_update(unsigned group, unsigned rate);

/* The group's outputs that are in PWM or OneShot use. */
uint32_t up_pwm_servo_get_rate_group(unsigned group);

/* Starts the OneShot pulses of the mask together. */
void up_pwm_update(unsigned channel_mask);
