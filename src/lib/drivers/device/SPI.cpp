/*
 * Connects a driver to one chip select on an SPI bus. init() opens the bus, probes and registers;
 * transfer() picks a lock mode and leaves the clocking to exchange(). The bus handle in _dev stays
 * open even after a failed probe, so a later init() uses it again.
 */
#include "SPI.hpp"

#include "bus_tables.h"

#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <vyr/irq.h>
#include <vyr/print.h>

namespace device
{

SPI::SPI(uint8_t device_type, const char *name, int bus, uint32_t device, spi_mode_e mode, uint32_t frequency) :
	CDev(name, nullptr),
	_device(device),
	_mode(mode),
	_frequency(frequency)
{
	_device_id.devid = 0;
	set_device_bus_type(DeviceBusType_SPI);
	set_device_bus(static_cast<uint8_t>(bus));
	// For a chip-select id ending in 0x0305 the address is 3. The low byte does not reach the
	// device id, while _device keeps the whole value for selecting the chip.
	set_device_address(static_cast<int>((device >> 8) & 0xffu));
	set_device_type(device_type);

	_locking_mode = vyr_spi_bus_requires_locking(bus) ? LOCK_THREADS : LOCK_NONE;
}

SPI::SPI(const I2CSPIDriverConfig &config) :
	SPI(static_cast<uint8_t>(config.devid_driver_index), config.module_name, config.bus, config.spi_devid,
	    config.spi_mode, static_cast<uint32_t>(config.bus_frequency))
{
}

int SPI::init()
{
	if (_dev == nullptr) {
		_dev = vyr_spibus_initialize(get_device_bus());
	}

	if (_dev == nullptr) {
		if (_debug_enabled) {
			vyr_printf("%s failed to init SPI\n", _name);
		}

		return -ENOENT;
	}

	// The chip has to be deselected before the probe, so that the first select is a real edge.
	vyr_spi_select(_dev, _device, false);

	int ret = probe();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s probe failed\n", _name);
		}

		return ret;
	}

	ret = CDev::init();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s cdev init failed\n", _name);
		}

		return ret;
	}

	if (_debug_enabled) {
		vyr_printf("%s on SPI bus %d at %ld (%ld KHz)\n", _name, get_device_bus(),
			   static_cast<long>(_device & 0xffffu), static_cast<long>(_frequency / 1000));
	}

	return 0;
}

bool SPI::external() const
{
	const vyr_spi_bus_t *bus = vyr_spi_bus_find(get_device_bus());
	return bus == nullptr || vyr_spi_bus_external(*bus);
}

int SPI::exchange(const uint8_t *send, uint8_t *recv, unsigned len)
{
	// Set on each exchange because another device on the bus may have left its own settings, and
	// before the select so that they do not change under a selected chip.
	vyr_spi_setfrequency(_dev, _frequency);
	vyr_spi_setmode(_dev, _mode);
	vyr_spi_setbits(_dev, 8);
	vyr_spi_select(_dev, _device, true);
	const int ret = vyr_spi_exchange(_dev, send, recv, len);
	vyr_spi_select(_dev, _device, false);
	return ret;
}

int SPI::transfer(const uint8_t *send, uint8_t *recv, unsigned len)
{
	if (send == nullptr && recv == nullptr) {
		return -EINVAL;
	}

	if (_dev == nullptr) {
		// Not initialised: there is no bus to talk to (the chip would fault on the null handle).
		return -ENODEV;
	}

	// An interrupt handler can't wait for a lock, so this overrides the chosen mode,
	// LOCK_PREEMPTION included.
	const LockMode mode = vyr_in_interrupt() ? LOCK_NONE : _locking_mode;
	int ret;

	switch (mode) {
	case LOCK_PREEMPTION: {
			// Its scope ends with the case, after exchange() has released the chip select.
			vyr::IrqGuard guard;
			ret = exchange(send, recv, len);
			break;
		}

	case LOCK_THREADS:
		vyr_spi_lock(_dev, true);
		ret = exchange(send, recv, len);
		vyr_spi_lock(_dev, false);
		break;

	case LOCK_NONE:
	default:
		ret = exchange(send, recv, len);
		break;
	}

	return ret;
}

} // namespace device
