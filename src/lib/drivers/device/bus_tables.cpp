/*
 * Answers questions about the board's I2C and SPI buses by searching its tables for a bus number,
 * skipping entries marked -1. An unknown bus gets the cautious answer: external for I2C, locking
 * required for SPI.
 */
#include "bus_tables.h"

#include "Device.hpp"

bool vyr_i2c_bus_exists(int bus)
{
	for (const vyr_i2c_bus_t &entry : vyr_i2c_buses) {
		if (entry.bus != -1 && entry.bus == bus) {
			return true;
		}
	}

	return false;
}

bool vyr_i2c_bus_external(int bus)
{
	for (const vyr_i2c_bus_t &entry : vyr_i2c_buses) {
		if (entry.bus != -1 && entry.bus == bus) {
			return entry.is_external;
		}
	}

	// Unknown buses are treated as external: an external sensor is the safer assumption for
	// calibration priorities and start-up messages.
	return true;
}

bool vyr_i2c_device_external(uint32_t device_id)
{
	device::Device::DeviceId id{};
	id.devid = device_id;
	return vyr_i2c_bus_external(id.devid_s.bus);
}

bool vyr_spi_bus_external(const vyr_spi_bus_t &bus)
{
	return bus.is_external;
}

const vyr_spi_bus_t *vyr_spi_bus_find(int bus)
{
	for (const vyr_spi_bus_t &entry : vyr_spi_buses) {
		// Without the -1 test, asking for bus -1 would match a marked entry.
		if (entry.bus != -1 && entry.bus == bus) {
			return &entry;
		}
	}

	return nullptr;
}

bool vyr_spi_bus_requires_locking(int bus)
{
	const vyr_spi_bus_t *entry = vyr_spi_bus_find(bus);
	return entry == nullptr || entry->requires_locking;
}
