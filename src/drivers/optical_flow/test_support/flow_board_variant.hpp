/*
 * The optical-flow tests' board variant (flow_board_variant.cpp): where its chip selects are.
 */
#pragma once

#include <vyr/gpio.h>

#include <stdint.h>

namespace vyr_test
{

/* Chip selects of the board variant's external SPI4, one per flow sensor. */
struct FlowPins {
	static constexpr uint32_t paw3902 = VYR_GPIO_PORTH | VYR_GPIO_PIN(5);
	static constexpr uint32_t paa3905 = VYR_GPIO_PORTH | VYR_GPIO_PIN(6);
	static constexpr uint32_t pmw3901 = VYR_GPIO_PORTH | VYR_GPIO_PIN(7);
};

} // namespace vyr_test
