// The LED device /dev/led0 switching the board's two active-low LED pins.

#include "drv_led.h"

#include <vyr/fs.h>
#include <vyr/gpio.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

namespace
{

constexpr uint32_t kLed0 = VYR_GPIO_PORTE | VYR_GPIO_PIN(3);
constexpr uint32_t kLed1 = VYR_GPIO_PORTE | VYR_GPIO_PIN(4);

bool lit(uint32_t pin)
{
	return !vyr_gpio_read(pin); // active low
}

TEST(LedDevice, IoctlsSwitchTheBoardsLedPins)
{
	vyr_tim_model_reset();
	drv_led_start();
	drv_led_start(); // a second start does nothing

	for (uint32_t pin : {kLed0, kLed1}) {
		const vyr_gpio_view view = vyr_gpio_model_pin(pin);
		EXPECT_TRUE(view.configured);
		EXPECT_EQ(view.mode, VYR_GPIO_OUTPUT);
		EXPECT_FALSE(lit(pin)) << "off after start";
	}

	const int fd = vyr_open(LED0_DEVICE_PATH, O_RDWR);
	ASSERT_GE(fd, 0);

	// The steps run in order on the same pins, so led0 and led1 give the state of both LEDs
	// including what earlier steps left: "LED 1 toggled off" expects both dark because LED 0 was
	// put out one step before. LED_ON + 3 is one past LED_TOGGLE, so it reaches the driver's
	// default branch.
	struct Step {
		const char *name;
		int cmd;
		int led;
		int result;
		bool led0;
		bool led1;
	} const steps[] = {
		{"LED 0 on", LED_ON, 0, 0, true, false},
		{"LED 1 on", LED_ON, 1, 0, true, true},
		{"LED 0 off", LED_OFF, 0, 0, false, true},
		{"LED 1 toggled off", LED_TOGGLE, 1, 0, false, false},
		{"LED 1 toggled on", LED_TOGGLE, 1, 0, false, true},
		{"a LED the board lacks", LED_ON, 2, 0, false, true},
		{"a negative LED number", LED_TOGGLE, -1, 0, false, true},
		{"another command", LED_ON + 3, 0, -ENOTTY, false, true},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.name);
		// LED number -1 becomes a huge unsigned long here, and the driver's cast to int turns it
		// back into -1 for the board's function.
		EXPECT_EQ(vyr_ioctl(fd, s.cmd, static_cast<unsigned long>(s.led)), s.result);
		EXPECT_EQ(lit(kLed0), s.led0);
		EXPECT_EQ(lit(kLed1), s.led1);
	}

	EXPECT_EQ(vyr_close(fd), 0);
}

} // namespace
