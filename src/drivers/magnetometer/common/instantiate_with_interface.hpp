/*
 * Instantiation of the drivers that talk to their chip through a bus-interface object: the
 * interface for the instance's bus type is created and started first (its identity check),
 * then the driver is built on it and started. Any failure deletes both and starts nothing;
 * running out of memory, or a bus type the chip cannot sit on, logs "alloc failed".
 *
 * The driver T takes (interface, config), owns the interface from then on, and has init().
 */
#pragma once

#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>

#include <new>
#include <type_traits>

template<class T, class I2CInterface, class SPIInterface>
I2CSPIDriverBase *instantiate_with_interface(const I2CSPIDriverConfig &config, int runtime_instance)
{
	device::Device *interface = nullptr;

	if (config.bus_type == BOARD_I2C_BUS) {
		interface = new (std::nothrow) I2CInterface(config);

	} else if constexpr (!std::is_void<SPIInterface>::value) {
		if (config.bus_type == BOARD_SPI_BUS) {
			interface = new (std::nothrow) SPIInterface(config);
		}
	}

	if (interface == nullptr) {
		i2c_spi_report_alloc_failure();
		return nullptr;
	}

	if (interface->init() != 0) {
		delete interface;
		return nullptr;
	}

	T *driver = new (std::nothrow) T(interface, config);

	if (driver == nullptr) {
		delete interface;
		i2c_spi_report_alloc_failure();
		return nullptr;
	}

	if (driver->init() != 0) {
		delete driver;
		return nullptr;
	}

	return driver;
}
