/*
 * Checks how device::Device packs bus type, bus, address and device type into one 32-bit id and
 * unpacks it again, how an id is printed, and what the base class answers when a driver overrides
 * nothing. From the low end the word holds 3 bits of bus type, 5 of bus, 8 of address and 8 of
 * device type. The table-driven tests name the current row with SCOPED_TRACE, so a failure tells
 * which row broke.
 */
#include <lib/drivers/device/Device.hpp>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

using device::Device;

TEST(DeviceId, FieldsLandInTheirBits)
{
	struct Case {
		const char *name;
		uint8_t devtype;
		Device::DeviceBusType bus_type;
		uint8_t bus;
		uint8_t address;
		uint32_t expected;
	};

	// The low byte is bus type + bus * 8: I2C (1) on bus 2 gives 1 + 16 = 0x11, SPI (2) on bus 1
	// gives 2 + 8 = 0x0A. Bus 33 keeps its low five bits, 1, which gives 0x08.
	const std::vector<Case> cases = {
		{"SPI device on bus 1, chip-select id bits 8-15 zero, type 0x37", 0x37, Device::DeviceBusType_SPI, 1, 0x00, 0x0037000Au},
		{"I2C device at 0x68 on bus 2", 0x24, Device::DeviceBusType_I2C, 2, 0x68, 0x00246811u},
		{"simulated device", 0xAB, Device::DeviceBusType_SIMULATION, 0, 0x01, 0x00AB0104u},
		{"every field at its widest", 0xFF, static_cast<Device::DeviceBusType>(7), 31, 0xFF, 0x00FFFFFFu},
		{"bus wider than 5 bits is cut and spills nowhere", 0x00, Device::DeviceBusType_UNKNOWN, 33, 0x00, 0x00000008u},
		{"nothing", 0, Device::DeviceBusType_UNKNOWN, 0, 0, 0u},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Device dev(c.devtype, "test", c.bus_type, c.bus, c.address);
		EXPECT_EQ(dev.get_device_id(), c.expected);
		EXPECT_EQ(dev.get_device_bus_type(), c.bus_type);
		// The getter returns the bus as stored, so the row with bus 33 expects 1 here.
		EXPECT_EQ(dev.get_device_bus(), c.bus & 0x1F);
		EXPECT_EQ(dev.get_device_address(), c.address);
		EXPECT_EQ(dev.get_device_type(), c.devtype);
	}
}

TEST(DeviceId, SpiExampleIsStoredAsTheseBytes)
{
	Device dev(0x37, "spi", Device::DeviceBusType_SPI, 1, 0);
	const uint32_t id = dev.get_device_id();
	uint8_t bytes[4];
	memcpy(bytes, &id, sizeof(bytes));
	// Least significant first, as records carry the word on this little-endian target.
	EXPECT_EQ(bytes[0], 0x0A);
	EXPECT_EQ(bytes[1], 0x00);
	EXPECT_EQ(bytes[2], 0x37);
	EXPECT_EQ(bytes[3], 0x00);

	// The structure view of a word gives the same fields.
	Device::DeviceId view{};
	view.devid = 0x0037000Au;
	EXPECT_EQ(view.devid_s.bus_type, Device::DeviceBusType_SPI);
	EXPECT_EQ(view.devid_s.bus, 1);
	EXPECT_EQ(view.devid_s.address, 0);
	EXPECT_EQ(view.devid_s.devtype, 0x37);
}

TEST(DeviceId, EachSetterReplacesOnlyItsField)
{
	struct Case {
		const char *name;
		void (*change)(Device &);
		uint32_t expected;
	};

	// Start from 0x00246811: type 0x24, address 0x68, bus 2, I2C.
	const std::vector<Case> cases = {
		{"bus type", [](Device &d) { d.set_device_bus_type(Device::DeviceBusType_MAVLINK); }, 0x00246816u},
		{"bus", [](Device &d) { d.set_device_bus(31); }, 0x002468F9u},
		{"address", [](Device &d) { d.set_device_address(0x1E); }, 0x00241E11u},
		{"device type", [](Device &d) { d.set_device_type(0xC3); }, 0x00C36811u},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh device per row keeps one setter's change out of the next. For bus 31 the low
		// byte goes from 0x11 to 31 * 8 + 1 = 0xF9 and the rest stays.
		Device dev(0x24, "test", Device::DeviceBusType_I2C, 2, 0x68);
		c.change(dev);
		EXPECT_EQ(dev.get_device_id(), c.expected);
	}

	Device named("named");
	EXPECT_EQ(named.get_device_id(), 0u);
}

TEST(DeviceId, BusNamesAndPrintedForm)
{
	// Indexed by the bus type value; 7 fits the three bits but has no name, so it prints like 0.
	const char *names[] = {"UNKNOWN", "I2C", "SPI", "UAVCAN", "SIMULATION", "SERIAL", "MAVLINK", "UNKNOWN"};

	for (unsigned t = 0; t < 8; t++) {
		SCOPED_TRACE(t);
		EXPECT_STREQ(Device::get_device_bus_string(static_cast<Device::DeviceBusType>(t)), names[t]);
	}

	struct Case {
		const char *name;
		uint32_t id;
		const char *expected;
	};

	const std::vector<Case> cases = {
		{"SPI example", 0x0037000Au, "Type: 0x37, SPI:1 (0x00)"},
		{"I2C device", 0x00246811u, "Type: 0x24, I2C:2 (0x68)"},
		{"widest fields, bus type 7", 0x00FFFFFFu, "Type: 0xFF, UNKNOWN:31 (0xFF)"},
		{"zero", 0u, "Type: 0x00, UNKNOWN:0 (0x00)"},
		{"serial", 0x00011215u, "Type: 0x01, SERIAL:2 (0x12)"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		char buf[80];
		// Filled with non-zero bytes so that the terminator can only come from the call under
		// test.
		memset(buf, 'x', sizeof(buf));
		const int n = Device::device_id_print_buffer(buf, sizeof(buf), c.id);
		EXPECT_STREQ(buf, c.expected);
		EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
	}

	// A short buffer holds a terminated prefix; the result still tells the full length.
	char small[8];
	// The full text has 24 characters; 8 bytes leave room for 7 of them and the terminator.
	EXPECT_EQ(Device::device_id_print_buffer(small, sizeof(small), 0x0037000Au), 24);
	EXPECT_STREQ(small, "Type: 0");
	// No buffer, or a length that is not positive, writes nothing.
	EXPECT_EQ(Device::device_id_print_buffer(nullptr, 16, 0x0037000Au), 24);
	char guard[4] = {'g', 'g', 'g', 'g'};
	EXPECT_EQ(Device::device_id_print_buffer(guard, -5, 0x0037000Au), 24);
	EXPECT_EQ(guard[0], 'g');
}

TEST(DeviceBase, OperationsNotOverriddenGiveTheBaseResults)
{
	// A driver that provides none of the register operations.
	class Bare : public Device
	{
	public:
		Bare() : Device("bare") {}
	} dev;

	for (unsigned reg : {0u, 0x75u, 0xFFu, 0x1234u}) {
		SCOPED_TRACE(reg);
		// read_reg() returns a uint8_t with no room for a negative error, so a caller can't tell
		// this 237 from a register value; write_reg() can return -ENODEV.
		EXPECT_EQ(dev.read_reg(reg), 237);
		EXPECT_EQ(dev.write_reg(reg, 0x5A), -ENODEV);
	}

	uint8_t data[4] {};
	unsigned arg = 7;
	EXPECT_EQ(dev.init(), 0);
	EXPECT_EQ(dev.read(0, data, sizeof(data)), -ENODEV);
	EXPECT_EQ(dev.write(0, data, sizeof(data)), -ENODEV);
	EXPECT_EQ(dev.ioctl(1, arg), -ENODEV);
	EXPECT_EQ(arg, 7u);
	EXPECT_FALSE(dev.external());
}
