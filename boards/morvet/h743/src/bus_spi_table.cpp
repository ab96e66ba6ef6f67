/*
 * SPI buses of the board and their chip selects.
 *
 * Bus 1 and bus 4 each carry one IMU; its chip select is listed once per driver that may run
 * the chip (device types 55 and 40 share the pin). Bus 1 also has the barometer. Bus 2 is the
 * on-board flash, bus 3 the SD card. Only buses 2 and 3 are shared between threads.
 *
 * The table stands alone in this file so that a test program can hold a board variant's table
 * instead (the chip-select functions in bus_spi.cpp use whichever table the program holds).
 */
#include <vyr/bus_tables.h>
#include <vyr/gpio.h>

namespace
{

// Chip selects are active low: outputs that start high (released).
constexpr uint32_t cs_pin(uint32_t port, uint32_t pin)
{
	return VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_SET | VYR_GPIO_FLOAT | port | VYR_GPIO_PIN(pin);
}

constexpr vyr_spi_bus_device_t device(uint32_t cs_gpio, uint32_t devid)
{
	return vyr_spi_bus_device_t{cs_gpio, 0, devid, static_cast<uint16_t>(devid & 0xffffu)};
}

} // namespace

const vyr_spi_bus_t vyr_spi_buses[VYR_SPI_BUS_ENTRIES] = {
	{
		{
			device(cs_pin(VYR_GPIO_PORTE, 2), VYR_SPIDEV_SENSOR(0x37)),
			device(cs_pin(VYR_GPIO_PORTE, 2), VYR_SPIDEV_SENSOR(0x28)),
			device(cs_pin(VYR_GPIO_PORTC, 13), VYR_SPIDEV_SENSOR(0x6F)),
		},
		0, 1, false, false
	},
	{
		{device(cs_pin(VYR_GPIO_PORTB, 12), VYR_SPIDEV_ID(2, 3))},
		0, 2, false, true
	},
	{
		{device(cs_pin(VYR_GPIO_PORTD, 4), VYR_SPIDEV_ID(1, 0))},
		0, 3, false, true
	},
	{
		{
			device(cs_pin(VYR_GPIO_PORTE, 11), VYR_SPIDEV_SENSOR(0x37)),
			device(cs_pin(VYR_GPIO_PORTE, 11), VYR_SPIDEV_SENSOR(0x28)),
		},
		0, 4, false, false
	},
	{{}, 0, -1, false, false},
	{{}, 0, -1, false, false},
};
