/*
 * Forwards LED commands on the /dev/led0 node to the board's LED functions, through the one device
 * object that drv_led_start() creates.
 */
#include "led.hpp"

#include "drv_led.h"

#include <errno.h>

#include <new>

LED::LED() : CDev(LED0_DEVICE_PATH)
{
}

int LED::init()
{
	const int ret = CDev::init();

	// The LED pins are configured only after the node is registered; if that fails, they stay
	// untouched and the base class's error is returned.
	if (ret == 0) {
		led_init();
	}

	return ret;
}

int LED::ioctl(cdev::file_t *filep, int cmd, unsigned long arg)
{
	const int led = static_cast<int>(arg);

	switch (cmd) {
	case LED_ON:
		led_on(led);
		return 0;

	case LED_OFF:
		led_off(led);
		return 0;

	case LED_TOGGLE:
		led_toggle(led);
		return 0;

	default:
		return CDev::ioctl(filep, cmd, arg);
	}
}

namespace
{
LED *g_led = nullptr;
} // namespace

void drv_led_start()
{
	// Called once from board start-up; the device lives as long as the program.
	if (g_led == nullptr) {
		g_led = new (std::nothrow) LED();

		if (g_led != nullptr) {
			g_led->init();
		}
	}
}
