/*
 * device::Device: identity and default register access of every driver.
 *
 * The 32-bit device id names a sensor in every record, calibration slot and log:
 *   bits 0-2 bus type, 3-7 bus number, 8-15 address, 16-23 device type, 24-31 zero.
 * For I2C the address is the 7-bit bus address; for SPI it is bits 8-15 of the board's
 * chip-select device id; other buses use it as their creator sets it.
 *
 * The register operations answer -ENODEV (read_reg: 237, the low byte of -ENODEV) until a bus
 * class or driver provides them.
 */
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>

namespace device
{

class Device
{
public:
	enum DeviceBusType : uint8_t {
		DeviceBusType_UNKNOWN = 0,
		DeviceBusType_I2C = 1,
		DeviceBusType_SPI = 2,
		DeviceBusType_UAVCAN = 3,
		DeviceBusType_SIMULATION = 4,
		DeviceBusType_SERIAL = 5,
		DeviceBusType_MAVLINK = 6,
	};

	struct DeviceStructure {
		uint8_t bus_type : 3; // DeviceBusType
		uint8_t bus : 5;
		uint8_t address;
		uint8_t devtype;
	};

	/* Bits 24-31 (beyond the structure) stay 0: every id starts from devid = 0. */
	union DeviceId {
		DeviceStructure devid_s;
		uint32_t devid;
	};

	static_assert(sizeof(DeviceId) == 4, "the device id is one 32-bit word");

	/* A device without bus identity yet (id 0). */
	explicit Device(const char *name) : _name(name)
	{
		_device_id.devid = 0;
	}

	Device(uint8_t devtype, const char *name, DeviceBusType bus_type, uint8_t bus, uint8_t address) :
		_name(name)
	{
		_device_id.devid = 0;
		set_device_bus_type(bus_type);
		set_device_bus(bus);
		set_device_address(address);
		set_device_type(devtype);
	}

	virtual ~Device() = default;

	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	/* 0 in the base. */
	virtual int init() { return 0; }

	/* Reads or writes count bytes starting at a register address. -ENODEV in the base. */
	virtual int read(unsigned address, void *data, unsigned count) { return -ENODEV; }
	virtual int write(unsigned address, void *data, unsigned count) { return -ENODEV; }

	/* One 8-bit register. The base reads 237 (the low byte of -ENODEV) from every register. */
	virtual uint8_t read_reg(unsigned reg) { return static_cast<uint8_t>(-ENODEV); }
	virtual int write_reg(unsigned reg, uint8_t value) { return -ENODEV; }

	/* Driver-specific operation on the device. -ENODEV in the base. */
	virtual int ioctl(unsigned operation, unsigned &arg) { return -ENODEV; }

	/* True for a device on an external bus. */
	virtual bool external() const { return false; }

	uint32_t get_device_id() const { return _device_id.devid; }
	DeviceBusType get_device_bus_type() const { return static_cast<DeviceBusType>(_device_id.devid_s.bus_type); }
	uint8_t get_device_bus() const { return _device_id.devid_s.bus; }
	uint8_t get_device_address() const { return _device_id.devid_s.address; }
	uint8_t get_device_type() const { return _device_id.devid_s.devtype; }

	/* Each setter replaces one field and leaves the others. */
	void set_device_bus_type(DeviceBusType bus_type) { _device_id.devid_s.bus_type = bus_type & 0x7u; }
	void set_device_bus(uint8_t bus) { _device_id.devid_s.bus = bus & 0x1Fu; }
	void set_device_address(int address) { _device_id.devid_s.address = static_cast<uint8_t>(address); }
	void set_device_type(uint8_t devtype) { _device_id.devid_s.devtype = devtype; }

	/* Printable name of a bus type: "I2C", "SPI", ... and "UNKNOWN" for 0 and 7. */
	static const char *get_device_bus_string(DeviceBusType bus);

	/* Formats id as "Type: 0x%02X, %s:%d (0x%02X)" (device type, bus name, bus, address) into
	 * buffer; returns what snprintf returns. A null buffer or length <= 0 writes nothing and
	 * gives the length the text would need. */
	static int device_id_print_buffer(char *buffer, int length, uint32_t id);

protected:
	DeviceId _device_id{};
	const char *_name; // driver name used in messages
	bool _debug_enabled{false};
};

} // namespace device
