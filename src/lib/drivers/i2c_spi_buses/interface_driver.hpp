/*
 * The common half of instantiate() for a driver that owns a bus-interface object (one class per
 * bus type behind one interface): the caller creates the interface for the configured bus, this
 * sets it up, makes the driver on it and starts it. On any failure whatever was made is freed
 * and null returned; once made, the driver owns (and frees) the interface.
 */
#pragma once

#include "i2c_spi_buses.h"

#include <vyr_common/log.h>

#include <new>

template<class Driver, class Interface, class... Extra>
I2CSPIDriverBase *instantiate_on_interface(const I2CSPIDriverConfig &config, Interface *interface, Extra... extra)
{
	if (interface == nullptr) {
		VYR_ERR("failed creating interface for bus %i (devid 0x%lx)", config.bus,
			static_cast<unsigned long>(config.spi_devid));
		return nullptr;
	}

	if (interface->init() != 0) {
		delete interface;
		return nullptr;
	}

	Driver *dev = new (std::nothrow) Driver(config, interface, extra...);

	if (dev == nullptr) {
		delete interface;
		return nullptr;
	}

	if (dev->init() != 0) {
		delete dev;
		return nullptr;
	}

	return dev;
}
