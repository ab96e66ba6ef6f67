/*
 * Lookups in the board's bus tables (vyr/bus_tables.h) for the bus-driver framework, the bus
 * device classes and the calibration.
 */
#pragma once

#include <vyr/bus_tables.h>

#include <stdint.h>

/* Whether I2C bus `bus` is external; a bus not in the table counts as external. */
bool vyr_i2c_bus_external(int bus);

/* The same for the bus field of a device id. */
bool vyr_i2c_device_external(uint32_t device_id);

/* The external flag of an SPI table entry. */
bool vyr_spi_bus_external(const vyr_spi_bus_t &bus);

/* Whether SPI bus `bus` must be locked around transfers; a bus not in the table must be. */
bool vyr_spi_bus_requires_locking(int bus);

/* The table entry of SPI bus `bus`, or null. */
const vyr_spi_bus_t *vyr_spi_bus_find(int bus);

/* Whether I2C bus `bus` is in the table. */
bool vyr_i2c_bus_exists(int bus);
