/*
 * InterfaceDriver<T, ...>: the base of the magnetometer drivers that talk to their chip through
 * a bus-interface object (HMC5883, LIS3MDL, MMC5983MA, RM3100, IIS2MDC): it owns the interface
 * and the publisher (with the interface's device id and the -R rotation).
 *
 * Instantiation of the drivers that talk to their chip through a bus-interface object: the
 * interface for the instance's bus type is created and started first (its identity check),
 * then the driver is built on it and started. Any failure deletes both and starts nothing;
 * running out of memory, or a bus type the chip cannot sit on, logs "alloc failed".
 *
 * The driver T takes (interface, config), owns the interface from then on, and has init().
 */
#pragma once

#include <lib/drivers/device/Device.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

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

template<class T, class I2CInterface, class SPIInterface>
class InterfaceDriver : public I2CSPIDriver<T>
{
public:
	static I2CSPIDriverBase *instantiate(const I2CSPIDriverConfig &config, int runtime_instance)
	{
		return instantiate_with_interface<T, I2CInterface, SPIInterface>(config, runtime_instance);
	}

protected:
	/* Takes the interface over. */
	InterfaceDriver(device::Device *interface, const I2CSPIDriverConfig &config) :
		I2CSPIDriver<T>(config),
		_interface(interface),
		_vyr_mag(interface->get_device_id(), config.rotation)
	{
	}

	~InterfaceDriver() override { delete _interface; }

	device::Device *const _interface;
	VyrMagnetometer _vyr_mag;
};
