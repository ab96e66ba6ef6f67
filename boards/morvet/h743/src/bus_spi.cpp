/*
 * The chip-select functions of the board's SPI buses (the table is in bus_spi_table.cpp).
 */
#include <lib/drivers/device/bus_tables.h>
#include <vyr/gpio.h>
#include <vyr/spi.h>
#include <vyr_common/log.h>

#include <stdlib.h>

namespace
{

// Table entries of buses 1-4, bound by stm32_spiinitialize.
const vyr_spi_bus_t *g_bound[4] {};

// Drives the chip select of devid on one bus, which must be 1 to 4 because it indexes g_bound. The
// search does not stop at a match, so every slot carrying that devid is driven.
void select_on(int bus, uint32_t devid, bool selected)
{
	const vyr_spi_bus_t *entry = g_bound[bus - 1];

	if (entry == nullptr) {
		// On the chip this would dereference an unbound entry.
		VYR_PANIC("SPI%d chip select used before stm32_spiinitialize", bus);
		abort();
	}

	for (const vyr_spi_bus_device_t &slot : entry->devices) {
		// The first slot without a pin ends the list, so a bus's devices must fill its slots from
		// the front.
		if (slot.cs_gpio == 0) {
			break;
		}

		if (slot.devid == devid) {
			// Chip selects are active low: selected true writes 0.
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

		// Bit 0 stands for bus 1, so a mask of 0x5 switches buses 1 and 3.
		if (bus_mask & (1 << (entry.bus - 1))) {
			vyr_gpio_write(entry.power_enable_gpio, enable);
		}
	}
}

// Must run before any chip select is used. The power pins are configured before they are written,
// and a bus from 1 to 4 missing from the table stops the start here instead of at its first
// transfer.
void stm32_spiinitialize()
{
	for (const vyr_spi_bus_t &entry : vyr_spi_buses) {
		if (entry.bus != -1 && entry.power_enable_gpio != 0) {
			vyr_gpio_config(entry.power_enable_gpio);
		}
	}

	// 0xffff covers buses 1 to 16, so every rail with a power pin goes on.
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
