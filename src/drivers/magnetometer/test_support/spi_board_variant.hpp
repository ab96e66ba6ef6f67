/*
 * The magnetometer tests' board variant (spi_board_variant.cpp): where its chip selects are.
 */
#pragma once

#include <vyr/gpio.h>

#include <stdint.h>

namespace vyr_test
{

/* Chip selects of the board variant's SPI4, one per magnetometer that speaks SPI. */
struct MagnetometerPins {
	static constexpr uint32_t hmc5883 = VYR_GPIO_PORTH | VYR_GPIO_PIN(0);
	static constexpr uint32_t lis3mdl = VYR_GPIO_PORTH | VYR_GPIO_PIN(1);
	static constexpr uint32_t lsm303agr = VYR_GPIO_PORTH | VYR_GPIO_PIN(2);
	static constexpr uint32_t mmc5983ma = VYR_GPIO_PORTH | VYR_GPIO_PIN(3);
	static constexpr uint32_t rm3100 = VYR_GPIO_PORTH | VYR_GPIO_PIN(4);
};

} // namespace vyr_test
