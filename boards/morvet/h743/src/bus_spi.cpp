/*
 * SPI buses of the board, their chip selects and the chip-select functions of the bus driver.
 *
 * Bus 1 and bus 4 each carry one IMU; its chip select is listed once per driver that may run
 * the chip (device types 55 and 40 share the pin). Bus 1 also has the barometer. Bus 2 is the
 * on-board flash, bus 3 the SD card. Only buses 2 and 3 are shared between threads.
 */
#include <lib/drivers/device/bus_tables.h>
#include <vyr/gpio.h>
#include <vyr/spi.h>
#include <vyr_common/log.h>

#include <stdlib.h>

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

namespace
{

// Table entries of buses 1-4, bound by stm32_spiinitialize.
const vyr_spi_bus_t *g_bound[4] {};

void select_on(int bus, uint32_t devid, bool selected)
{
	const vyr_spi_bus_t *entry = g_bound[bus - 1];

	if (entry == nullptr) {
		// On the chip this would dereference an unbound entry.
		VYR_PANIC("SPI%d chip select used before stm32_spiinitialize", bus);
		abort();
	}

	for (const vyr_spi_bus_device_t &slot : entry->devices) {
		if (slot.cs_gpio == 0) {
			break;
		}

		if (slot.devid == devid) {
			vyr_gpio_write(slot.cs_gpio, !selected);
		}
	}
}

} // namespace

void stm32_spi1select(spi_dev_s *dev, uint32_t devid, bool selected) { select_on(1, devid, selected); }
void stm32_spi2select(spi_dev_s *dev, uint32_t devid, bool selected) { select_on(2, devid, selected); }
void stm32_spi3select(spi_dev_s *dev, uint32_t devid, bool selected) { select_on(3, devid, selected); }
void stm32_spi4select(spi_dev_s *dev, uint32_t devid, bool selected) { select_on(4, devid, selected); }

uint8_t stm32_spi1status(spi_dev_s *dev, uint32_t devid) { return 1; }
uint8_t stm32_spi2status(spi_dev_s *dev, uint32_t devid) { return 1; }
uint8_t stm32_spi3status(spi_dev_s *dev, uint32_t devid) { return 1; }
uint8_t stm32_spi4status(spi_dev_s *dev, uint32_t devid) { return 1; }

void board_control_spi_sensors_power(bool enable, int bus_mask)
{
	for (const vyr_spi_bus_t &entry : vyr_spi_buses) {
		if (entry.bus == -1 || entry.power_enable_gpio == 0) {
			continue;
		}

		if (bus_mask & (1 << (entry.bus - 1))) {
			vyr_gpio_write(entry.power_enable_gpio, enable);
		}
	}
}

void stm32_spiinitialize()
{
	for (const vyr_spi_bus_t &entry : vyr_spi_buses) {
		if (entry.bus != -1 && entry.power_enable_gpio != 0) {
			vyr_gpio_config(entry.power_enable_gpio);
		}
	}

	board_control_spi_sensors_power(true, 0xffff);

	for (int bus = 1; bus <= 4; bus++) {
		g_bound[bus - 1] = vyr_spi_bus_find(bus);

		if (g_bound[bus - 1] == nullptr) {
			VYR_PANIC("SPI%d missing from the board's SPI table", bus);
			abort();
		}
	}

	for (const vyr_spi_bus_t &entry : vyr_spi_buses) {
		if (entry.bus == -1) {
			continue;
		}

		for (const vyr_spi_bus_device_t &slot : entry.devices) {
			if (slot.cs_gpio != 0) {
				vyr_gpio_config(slot.cs_gpio);
			}
		}
	}
}
