/*
 * The optical-flow tests' board variant (flow_board_variant.cpp): where its chip selects are.
 */
#pragma once

#include <vyr/gpio.h>

#include <stdint.h>

namespace vyr_test
{

/* The chip select of the board variant's external SPI4 (the sensor a driver started with -S
 * finds there). */
struct FlowPins {
	static constexpr uint32_t external = VYR_GPIO_PORTH | VYR_GPIO_PIN(5);
};

} // namespace vyr_test
