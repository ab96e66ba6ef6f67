/*
 * LED: the character device /dev/led0 that switches the board's LEDs (drv_led.h).
 */
#pragma once

#include <lib/cdev/CDev.hpp>

class LED : public cdev::CDev
{
public:
	LED();
	~LED() override = default;

	/* Registers the node, then initialises the board's LEDs. */
	int init() override;

	int ioctl(cdev::file_t *filep, int cmd, unsigned long arg) override;
};
