/*
 * Host model of the pins: configuration and level per port and pin.
 */
#include "chip_models.hpp"

#include <vyr/gpio.h>
#include <vyr/tim_model.h>

#include <errno.h>

namespace vyr
{
namespace chip
{
namespace
{
vyr_gpio_view g_pins[VYR_GPIO_NPORTS][16];

vyr_gpio_view &pin_of(uint32_t pinset)
{
	const uint32_t port = (pinset & VYR_GPIO_PORT_MASK) >> VYR_GPIO_PORT_SHIFT;

	if (port >= VYR_GPIO_NPORTS) {
		fault("GPIO model: no port %u (pin descriptor 0x%08x)", static_cast<unsigned>(port),
		      static_cast<unsigned>(pinset));
	}

	return g_pins[port][(pinset & VYR_GPIO_PIN_MASK) >> VYR_GPIO_PIN_SHIFT];
}
} // namespace

void gpio_reset_locked()
{
	for (auto &port : g_pins) {
		for (vyr_gpio_view &p : port) {
			p = vyr_gpio_view{};
		}
	}
}

} // namespace chip
} // namespace vyr

using namespace vyr::chip;

int vyr_gpio_config(uint32_t pinset)
{
	const uint32_t port = (pinset & VYR_GPIO_PORT_MASK) >> VYR_GPIO_PORT_SHIFT;
	const uint32_t pull = pinset & VYR_GPIO_PULL_MASK;

	if (port >= VYR_GPIO_NPORTS || pull == VYR_GPIO_PULL_MASK) {
		return -EINVAL;
	}

	Lock lock;
	vyr_gpio_view &p = pin_of(pinset);
	p.configured = true;
	p.mode = pinset & VYR_GPIO_MODE_MASK;
	p.af = (pinset & VYR_GPIO_AF_MASK) >> VYR_GPIO_AF_SHIFT;
	p.pull = pull;

	if (p.mode == VYR_GPIO_OUTPUT) {
		p.level = (pinset & VYR_GPIO_OUTPUT_SET) != 0;

	} else if (p.mode == VYR_GPIO_INPUT) {
		p.level = pull == VYR_GPIO_PULLUP;
	}

	return 0;
}

void vyr_gpio_write(uint32_t pinset, bool value)
{
	Lock lock;
	vyr_gpio_view &p = pin_of(pinset);
	p.writes++;

	if (p.mode == VYR_GPIO_OUTPUT) {
		p.level = value;
	}
}

bool vyr_gpio_read(uint32_t pinset)
{
	Lock lock;
	return pin_of(pinset).level;
}

vyr_gpio_view vyr_gpio_model_pin(uint32_t pinset)
{
	Lock lock;
	return pin_of(pinset);
}

void vyr_gpio_model_set_input(uint32_t pinset, bool level)
{
	Lock lock;
	vyr_gpio_view &p = pin_of(pinset);

	if (p.mode != VYR_GPIO_OUTPUT) {
		p.level = level;
	}
}
