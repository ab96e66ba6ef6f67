/*
 * The LED device /dev/led0 and the board's LED functions behind it.
 *
 * ioctl commands on /dev/led0 take the LED number as the argument: LED_ON, LED_OFF,
 * LED_TOGGLE; other commands give -ENOTTY. A number the board has no LED for does nothing.
 */
#pragma once

#define LED0_DEVICE_PATH "/dev/led0"

#define _LED_BASE 0x2800

#define LED_ON (_LED_BASE + 0)
#define LED_OFF (_LED_BASE + 1)
#define LED_TOGGLE (_LED_BASE + 2)

/* Creates /dev/led0 once (later calls do nothing) and initialises the board's LEDs. */
void drv_led_start(void);

/* Provided by the board. led_init configures the LED pins (LEDs off). */
void led_init(void);
void led_on(int led);
void led_off(int led);
void led_toggle(int led);
