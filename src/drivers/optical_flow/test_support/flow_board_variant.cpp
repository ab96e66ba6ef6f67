/*
 * A variant of the board for the optical-flow tests: the board's SPI buses, with SPI4 leaving the
 * board (external) instead of carrying the IMU, with one chip select for the sensor plugged in.
 * Linked into a test program, it stands in for the board's SPI table.
 */
#include "flow_board_variant.hpp"

#include <lib/drivers/device/bus_tables.h>

namespace
{

constexpr uint32_t cs_pin(uint32_t port_pin)
{
	return VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_SET | VYR_GPIO_FLOAT | port_pin;
}

constexpr vyr_spi_bus_device_t device(uint32_t cs_gpio, uint32_t devid)
{
	return vyr_spi_bus_device_t{cs_gpio, 0, devid, static_cast<uint16_t>(devid & 0xffffu)};
}

using Pins = vyr_test::FlowPins;

} // namespace

const vyr_spi_bus_t vyr_spi_buses[VYR_SPI_BUS_ENTRIES] = {
	{
		{
			device(cs_pin(VYR_GPIO_PORTE | VYR_GPIO_PIN(2)), VYR_SPIDEV_SENSOR(0x37)),
			device(cs_pin(VYR_GPIO_PORTE | VYR_GPIO_PIN(2)), VYR_SPIDEV_SENSOR(0x28)),
			device(cs_pin(VYR_GPIO_PORTC | VYR_GPIO_PIN(13)), VYR_SPIDEV_SENSOR(0x6F)),
		},
		0, 1, false, false
	},
	{
		{device(cs_pin(VYR_GPIO_PORTB | VYR_GPIO_PIN(12)), VYR_SPIDEV_ID(2, 3))},
		0, 2, false, true
	},
	{
		{device(cs_pin(VYR_GPIO_PORTD | VYR_GPIO_PIN(4)), VYR_SPIDEV_ID(1, 0))},
		0, 3, false, true
	},
	{
		{device(cs_pin(Pins::external), VYR_SPIDEV_ID(3, 0))},
		0, 4, true, true
	},
	{{}, 0, -1, false, false},
	{{}, 0, -1, false, false},
};
