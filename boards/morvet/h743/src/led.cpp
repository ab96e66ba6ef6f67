/*
 * The board's two LEDs (board_config.h): active low, so an output that starts high is off.
 */
#include "board_config.h"

#include <lib/drivers/led/drv_led.h>
#include <vyr/gpio.h>

namespace
{

constexpr uint32_t kLedPins[] = {BOARD_LED0_GPIO, BOARD_LED1_GPIO};

constexpr int kLedCount = sizeof(kLedPins) / sizeof(kLedPins[0]);

bool valid(int led)
{
	return led >= 0 && led < kLedCount;
}

} // namespace

void led_init()
{
	for (uint32_t pin : kLedPins) {
		vyr_gpio_config(pin); // starts high: off
	}
}

void led_on(int led)
{
	if (valid(led)) {
		vyr_gpio_write(kLedPins[led], false);
	}
}

void led_off(int led)
{
	if (valid(led)) {
		vyr_gpio_write(kLedPins[led], true);
	}
}

void led_toggle(int led)
{
	if (valid(led)) {
		vyr_gpio_write(kLedPins[led], !vyr_gpio_read(kLedPins[led]));
	}
}
