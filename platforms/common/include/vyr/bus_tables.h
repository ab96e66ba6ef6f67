/*
 * The board's bus tables: which I2C and SPI buses the board has, which of them leave the board
 * (external), and which devices sit at which SPI chip select.
 *
 * The board defines vyr_i2c_buses and vyr_spi_buses (constant data). The bus-driver framework
 * picks buses and chip selects from them (its lookups: lib/drivers/device/bus_tables.h), the SPI
 * chip-select functions drive the pins they name, the bus device classes ask them whether a bus
 * is external or must be locked, and on the host the bus models are the buses they list.
 *
 * SPI device ids: the upper 16 bits name the kind of device; sensors have VYR_SPIDEV_TYPE_SENSOR
 * and the driver's device-type number in the lower 16 bits (equal to devtype_driver).
 */
#pragma once

#include <stdint.h>

/* Entries of the tables (empty entries have bus -1). */
#define VYR_I2C_BUS_ENTRIES 4
#define VYR_SPI_BUS_ENTRIES 6
/* Device slots of one SPI bus (empty slots have cs_gpio 0). */
#define VYR_SPI_BUS_MAX_DEVICES 6

/* Upper half of a sensor's SPI device id. */
#define VYR_SPIDEV_TYPE_SENSOR 0x1000u

static inline constexpr uint32_t VYR_SPIDEV_ID(uint16_t type, uint16_t index)
{
	return (static_cast<uint32_t>(type) << 16) | index;
}

/* The SPI device id of a sensor whose driver has device type devtype. */
static inline constexpr uint32_t VYR_SPIDEV_SENSOR(uint16_t devtype)
{
	return VYR_SPIDEV_ID(VYR_SPIDEV_TYPE_SENSOR, devtype);
}

static inline constexpr uint16_t VYR_SPIDEV_TYPE(uint32_t devid)
{
	return static_cast<uint16_t>(devid >> 16);
}

struct vyr_i2c_bus_t {
	int bus;          // 1-based bus number, -1 = empty entry
	bool is_external;
};

struct vyr_spi_bus_device_t {
	uint32_t cs_gpio;        // chip-select pin descriptor (vyr/gpio.h), 0 = empty slot
	uint32_t drdy_gpio;      // data-ready pin, 0 = none
	uint32_t devid;          // device id (see above)
	uint16_t devtype_driver; // lower half of devid
};

struct vyr_spi_bus_t {
	vyr_spi_bus_device_t devices[VYR_SPI_BUS_MAX_DEVICES];
	uint32_t power_enable_gpio; // 0 = none
	int8_t bus;                 // 1-based bus number, -1 = empty entry
	bool is_external;
	bool requires_locking;      // false: used by one work-queue thread only, no bus lock needed
};

/* Defined by the board. */
extern const vyr_i2c_bus_t vyr_i2c_buses[VYR_I2C_BUS_ENTRIES];
extern const vyr_spi_bus_t vyr_spi_buses[VYR_SPI_BUS_ENTRIES];
