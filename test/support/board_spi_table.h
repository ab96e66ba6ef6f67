/*
 * The board's SPI buses 1 to 3 as its table has them, for the test programs that link a variant
 * of the board's SPI table (another SPI4) in place of the board's own.
 */
#pragma once

#include <vyr/bus_tables.h>
#include <vyr/gpio.h>

#include <stdint.h>

namespace vyr_test
{

/* A chip-select pin descriptor for a port and pin: an output, high (deselected). */
constexpr uint32_t spi_cs_pin(uint32_t port_pin)
{
	return VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_SET | VYR_GPIO_FLOAT | port_pin;
}

/* A device slot without a data-ready pin. */
constexpr vyr_spi_bus_device_t spi_device(uint32_t cs_gpio, uint32_t devid)
{
	return vyr_spi_bus_device_t{cs_gpio, 0, devid, static_cast<uint16_t>(devid & 0xffffu)};
}

constexpr vyr_spi_bus_t kBoardSpi1{
	{
		spi_device(spi_cs_pin(VYR_GPIO_PORTE | VYR_GPIO_PIN(2)), VYR_SPIDEV_SENSOR(0x37)),
		spi_device(spi_cs_pin(VYR_GPIO_PORTE | VYR_GPIO_PIN(2)), VYR_SPIDEV_SENSOR(0x28)),
		spi_device(spi_cs_pin(VYR_GPIO_PORTC | VYR_GPIO_PIN(13)), VYR_SPIDEV_SENSOR(0x6F)),
	},
	0, 1, false, false
};

constexpr vyr_spi_bus_t kBoardSpi2{{spi_device(spi_cs_pin(VYR_GPIO_PORTB | VYR_GPIO_PIN(12)), VYR_SPIDEV_ID(2, 3))}, 0, 2, false, true};
constexpr vyr_spi_bus_t kBoardSpi3{{spi_device(spi_cs_pin(VYR_GPIO_PORTD | VYR_GPIO_PIN(4)), VYR_SPIDEV_ID(1, 0))}, 0, 3, false, true};
constexpr vyr_spi_bus_t kNoSpiBus{{}, 0, -1, false, false};

} // namespace vyr_test
