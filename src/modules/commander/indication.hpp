/*
 * The commander's status indication: requests for the RGB status LED (led_control), for the
 * buzzer (tune_control) and switching of the board LEDs through /dev/led0. The drivers carry the
 * requests out; nothing here touches hardware.
 *
 * Tunes are throttled: a repeating tune is requested once, and a non-repeating one is not cut by
 * a repeating tune or by itself while it plays (its length comes from a table of the tunes the
 * commander uses). A short notification (home set, mission, positive, negative, neutral,
 * failsafe) flashes the RGB LED for 700 ms; the normal LED indication pauses meanwhile.
 *
 * One set of state for the system, used only from the commander's task.
 */
#pragma once

#include <stdint.h>

namespace indication
{

/* Fills the tune lengths and advertises tune_control; 0. */
int buzzer_init();
/* Ends the advertisement; 0, or -EINVAL when it was never advertised. */
int buzzer_deinit();

/* Publishes a tune unless it is suppressed (repeating tune already requested, or a
 * non-repeating one still playing that it must not cut). */
void set_tune(int tune);
/* Publishes a tune that interrupts whatever plays. */
void set_tune_override(int tune);

/* led_control's defaults, its advertisement and /dev/led0: 0, -errno when the device does not
 * open, -1 when the LED requests fail. */
int led_init();
void led_deinit();
void led_toggle(int led);
void led_off(int led);

void rgbled_set_color_and_mode(uint8_t color, uint8_t mode, uint8_t blinks, uint8_t prio);
void rgbled_set_color_and_mode(uint8_t color, uint8_t mode);

/* 0 no flash, 1 a flash runs, 2 the flash just ended (reported once). */
int blink_msg_state();

void tune_home_set(bool use_buzzer);
void tune_mission_ok(bool use_buzzer);
void tune_mission_warn(bool use_buzzer);
void tune_mission_fail(bool use_buzzer);
void tune_positive(bool use_buzzer);
void tune_neutral(bool use_buzzer);
void tune_negative(bool use_buzzer);
void tune_failsafe(bool use_buzzer);

} // namespace indication
