// Connects a driver to one address on an I2C bus: the constructors fill the device id, init()
// opens the bus, checks its clock, probes the chip and registers the device, and transfer() moves
// bytes with retries. The bus number and address are read back from the device id, so the id
// decides where traffic goes. _bus_clocks is shared by all I2C objects, while _dev belongs to one
// object and is null while that object has no bus open.
#define MODULE_NAME "drivers__device"

#include "I2C.hpp"

#include "bus_tables.h"

#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <vyr/print.h>
#include <vyr_common/log.h>

namespace device
{

uint32_t I2C::_bus_clocks[kBusCount] = {100000, 100000, 100000, 100000};

I2C::I2C(uint8_t device_type, const char *name, int bus, uint16_t address, uint32_t frequency) :
	CDev(name, nullptr),
	_frequency(frequency)
{
	// Cleared first because each setter replaces its own field and keeps the other bits.
	_device_id.devid = 0;
	set_device_bus_type(DeviceBusType_I2C);
	set_device_bus(static_cast<uint8_t>(bus));
	set_device_address(address);
	set_device_type(device_type);
}

I2C::I2C(const I2CSPIDriverConfig &config) :
	I2C(static_cast<uint8_t>(config.devid_driver_index), config.module_name, config.bus, config.i2c_address,
	    static_cast<uint32_t>(config.bus_frequency))
{
}

I2C::~I2C()
{
	// init() nulls _dev on its failure paths, so the bus is not released a second time here.
	if (_dev != nullptr) {
		vyr_i2cbus_uninitialize(_dev);
		_dev = nullptr;
	}
}

int I2C::init()
{
	const int bus = get_device_bus();
	_dev = vyr_i2cbus_initialize(bus);

	if (_dev == nullptr) {
		if (_debug_enabled) {
			vyr_printf("%s failed to init I2C\n", _name);
		}

		return -ENOENT;
	}

	// Buses beyond the kept clocks have no clock to check against (the board has none).
	uint32_t *bus_clock = (bus >= 1 && bus <= kBusCount) ? &_bus_clocks[bus - 1] : nullptr;

	if (bus_clock != nullptr) {
		// Checked before the probe, so a device that is too slow sends nothing on the bus. With
		// the bus at 100000, a 50000 device is refused while a 400000 one passes and runs at
		// 100000. A clock of 0 is unset and takes this device's frequency below.
		if (*bus_clock > 0 && _frequency < *bus_clock) {
			vyr_i2cbus_uninitialize(_dev);
			_dev = nullptr;
			vyr_printf("%s FAIL: too slow for bus #%u: %u KHz, device max: %lu KHz)\n", _name,
				   static_cast<unsigned>(bus), static_cast<unsigned>(*bus_clock / 1000),
				   static_cast<unsigned long>(_frequency / 1000));
			return -EINVAL;
		}

		if (*bus_clock == 0) {
			*bus_clock = _frequency;
		}
	}

	// The probe may call transfer(), which needs _dev open. Registering comes after it, so a chip
	// that fails the probe is not registered.
	int ret = probe();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s probe failed\n", _name);
		}

		vyr_i2cbus_uninitialize(_dev);
		_dev = nullptr;
		return ret;
	}

	ret = CDev::init();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s cdev init failed\n", _name);
		}

		vyr_i2cbus_uninitialize(_dev);
		_dev = nullptr;
		return ret;
	}

	if (_debug_enabled) {
		vyr_printf("%s on I2C bus %d at 0x%02x (bus: %u KHz, max: %lu KHz)\n", _name, bus,
			   get_device_address(), bus_clock ? static_cast<unsigned>(*bus_clock / 1000) : 0u,
			   static_cast<unsigned long>(_frequency / 1000));
	}

	return 0;
}

int I2C::transfer(const uint8_t *send, unsigned send_len, uint8_t *recv, unsigned recv_len)
{
	if (_dev == nullptr) {
		VYR_ERR("I2C device not opened");
		return -1;
	}

	if (send_len == 0 && recv_len == 0) {
		return -EINVAL;
	}

	if (_debug_enabled) {
		vyr_printf("%s transfer out %p/%u  in %p/%u\n", _name, static_cast<const void *>(send), send_len,
			   static_cast<void *>(recv), recv_len);
	}

	const int bus = get_device_bus();
	const uint32_t clock = (bus >= 1 && bus <= kBusCount) ? _bus_clocks[bus - 1] : 100000;
	unsigned retry_count = 0;

	for (;;) {
		i2c_msg_s msgv[2];
		int msgs = 0;

		if (send_len > 0) {
			// The bus only reads from a write message's buffer.
			msgv[msgs++] = i2c_msg_s{clock, get_device_address(), 0, const_cast<uint8_t *>(send),
						 static_cast<int>(send_len)};
		}

		// With both lengths set, the write and the read go to the bus as two messages of one call.
		if (recv_len > 0) {
			msgv[msgs++] = i2c_msg_s{clock, get_device_address(), I2C_M_READ, recv, static_cast<int>(recv_len)};
		}

		const int ret = vyr_i2c_transfer(_dev, msgv, msgs);

		if (ret == 0) {
			return 0;
		}

		if (_debug_enabled) {
			vyr_printf("%s I2C transfer failed, result %d\n", _name, ret);
		}

		// Tested before counting, so the last failure returns without a reset: _retries of 2 gives
		// 3 attempts and 2 resets.
		if (retry_count >= _retries) {
			return -1;
		}

		retry_count++;

		if (_debug_enabled) {
			vyr_printf("%s I2C bus: %d, Addr: %X, I2C_RESET %d/%d\n", _name, bus, get_device_address(),
				   static_cast<int>(retry_count), static_cast<int>(_retries));
		}

		vyr_i2c_reset(_dev);
	}
}

bool I2C::external() const
{
	return vyr_i2c_bus_external(get_device_bus());
}

} // namespace device
